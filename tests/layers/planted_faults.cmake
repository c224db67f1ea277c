# The layer check against small trees made here: a clean tree, with includes
# downward written both ways, must pass; each case plants one file with one
# fault into a fresh copy of it, and the check must fail naming that file,
# its line and the folder it reached.
#   -DCHECK=<CheckLayers.cmake> -DWORK=<an empty folder under the build>
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "${message}\n--- the check said:\n${out}${err}")
endfunction()

# The clean tree: each layer includes its own layer and the ones below (one
# of them through "../"), and the components the public headers and their own.
set(clean_files
    "lists/registry.cpp|#include \"lists/registry.h\"\n#include \"buffers/custody.h\"\n#include \"../platform/mutex.h\"\nint kzRegistry() { return kz::buffers::custody() }\n"
    "lists/registry.h|#include <vector>\n"
    "buffers/custody.h|#include \"common/records.h\"\n#include \"kzmem32.h\"\n"
    "common/records.h|#include \"../memory/memory.h\"\n"
    "memory/memory.h|#include <memory>\n#include \"platform/mutex.h\"\n"
    "platform/mutex.h|// #include \"lists/registry.h\" is not made here\n#include <mutex>\r\n#define KZ_TWO 1 \\\n  + 1\r\n/* a note */ #include <atomic>\n"
    "platform/posix/mutex.cpp|#include \"../mutex.h\"\n#include \"platform/mutex.h\"\n"
    "stream/stream.cpp|#include \"stream_state.h\"\n#include \"kzmem32_stream.h\"\n#include \"../../include/kzmem32.h\"\n#include <memory>\nstd::unique_ptr<int> kzStreamState\n"
    "stream/stream_state.h|#include <atomic>\n"
    "share/segment.cpp|#include \"kzmem32_share.h\"\n#include \"segment.h\"\n"
    "share/segment.h|#include <cstdint>\n")

function(make_tree tree)
  file(REMOVE_RECURSE "${tree}")
  foreach(entry IN LISTS clean_files)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${entry}" ${start} -1 content)
    file(WRITE "${tree}/src/${path}" "${content}")
  endforeach()
endfunction()

function(run_check check tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree}/src -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

make_tree("${WORK}/clean")
run_check("${CHECK}" "${WORK}/clean")
if(NOT rc EQUAL 0)
  fail("the clean tree fails the check")
endif()
if(NOT out MATCHES "src/ \\(lists, buffers, common, memory, platform, stream, share\\): [1-9][0-9]* includes, none upward or across")
  fail("the clean tree's pass does not say what was read")
endif()

string(ASCII 239 187 191 byte_order_mark)
# file to plant | its text | what the check must say
set(cases
    "buffers/planted.cpp|#include \"../lists/registry.h\"\n|src/buffers/planted.cpp:1: includes a header of src/lists/"
    "platform/posix/planted.cpp|#include <cstdio>\n#include \"../../common/records.h\"\n|src/platform/posix/planted.cpp:2: includes a header of src/common/"
    "memory/planted.cpp|#include \"platform/../buffers/custody.h\"\n|src/memory/planted.cpp:1: includes a header of src/buffers/"
    "platform/planted.h|#include \"memory/memory.h\"\n|src/platform/planted.h:1: includes a header of src/memory/"
    "memory/planted.cpp|int f() { return kz::buffers::custody() }\n|src/memory/planted.cpp:1: names kz::buffers"
    "stream/planted.cpp|#include \"kzmem32.h\"\n#include \"lists/registry.h\"\n|src/stream/planted.cpp:2: includes a header of src/lists/"
    "stream/planted.cpp|#include \"../platform/mutex.h\"\n|src/stream/planted.cpp:1: includes a header of src/platform/"
    "stream/planted.cpp|#include \"../../src/memory/memory.h\"\n|src/stream/planted.cpp:1: includes a header of src/memory/"
    "stream/planted.cpp|void f() { kz::lists::registryLock() }\n|src/stream/planted.cpp:1: names kz::lists"
    "lists/planted.cpp|#include \"stream/stream_state.h\"\n|src/lists/planted.cpp:1: includes a header of src/stream/"
    "lists/planted.cpp|#include \"../stream/stream_state.h\"\n|src/lists/planted.cpp:1: includes a header of src/stream/"
    "extra/planted.cpp|#include \"kzmem32.h\"\n|src/extra/ is neither a layer nor a component"
    # Includes written in the other forms the compiler reads, and files of
    # the other extensions it compiles.
    "buffers/planted.cpp|#define UPPER \"lists/registry.h\"\n#include UPPER\n|src/buffers/planted.cpp:2: includes a header whose name is not written in quotes or brackets"
    "buffers/planted.cpp|/* registry */ #include \"lists/registry.h\"\n|src/buffers/planted.cpp:1: includes a header of src/lists/"
    "buffers/planted.cpp|%:include \"lists/registry.h\"\n|src/buffers/planted.cpp:1: includes a header of src/lists/"
    "buffers/planted.cpp|#include_next \"lists/registry.h\"\n|src/buffers/planted.cpp:1: includes a header of src/lists/"
    "buffers/planted.cpp|#define TWO 1 \\\n  + 1\n#include \\\n  \"lists/registry.h\"\n|src/buffers/planted.cpp:3: includes a header of src/lists/"
    "buffers/planted.cpp|#include <vector>\r#include \"lists/registry.h\"\r|src/buffers/planted.cpp:2: includes a header of src/lists/"
    "buffers/planted.cpp|#include <vector>\r\n#include \"lists/registry.h\"\r\n|src/buffers/planted.cpp:2: includes a header of src/lists/"
    "buffers/planted.cpp|${byte_order_mark}#include \"lists/registry.h\"\n|src/buffers/planted.cpp:1: includes a header of src/lists/"
    "buffers/planted.cc|#include \"lists/registry.h\"\n|src/buffers/planted.cc:1: includes a header of src/lists/"
    "common/planted.ipp|#include \"buffers/custody.h\"\n|src/common/planted.ipp:1: includes a header of src/buffers/"
    "stream/planted.cpp|using namespace kz::lists\n|src/stream/planted.cpp:1: names kz::lists"
    "memory/planted.cpp|namespace kz::buffers { int custody() }\n|src/memory/planted.cpp:1: names kz::buffers")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 path)
  list(GET parts 1 content)
  list(GET parts 2 expected)
  make_tree("${WORK}/planted")
  file(WRITE "${WORK}/planted/src/${path}" "${content}")
  run_check("${CHECK}" "${WORK}/planted")
  if(rc EQUAL 0)
    fail("src/${path} planted with \"${content}\" passes the check")
  endif()
  string(FIND "${err}" "${expected}" found)
  if(found EQUAL -1)
    fail("src/${path}: the check does not say \"${expected}\"")
  endif()
endforeach()

# A component added beside the others is checked once its folder is named in
# the check's list of components: against the layers and against the stream.
file(READ "${CHECK}" check_text)
string(REGEX REPLACE "set\\(components ([^)]*)\\)" "set(components \\1 added)" share_text "${check_text}")
if(share_text STREQUAL check_text)
  fail("the check has no line \"set(components ...)\" to add a component to")
endif()
file(WRITE "${WORK}/check_with_added.cmake" "${share_text}")
set(share_cases
    "#include \"kzmem32.h\"\n#include \"added_state.h\"\n|"
    "#include \"lists/registry.h\"\n|src/added/planted.cpp:1: includes a header of src/lists/"
    "#include \"../stream/stream_state.h\"\n|src/added/planted.cpp:1: includes a header of src/stream/")
foreach(case IN LISTS share_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 content)
  list(GET parts 1 expected)
  make_tree("${WORK}/planted")
  file(WRITE "${WORK}/planted/src/added/planted.cpp" "${content}")
  file(WRITE "${WORK}/planted/src/added/added_state.h" "#include <atomic>\n")
  run_check("${WORK}/check_with_added.cmake" "${WORK}/planted")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      fail("a clean src/added/ fails the check once it is named a component")
    endif()
  else()
    if(rc EQUAL 0)
      fail("src/added/planted.cpp with \"${content}\" passes the check")
    endif()
    string(FIND "${err}" "${expected}" found)
    if(found EQUAL -1)
      fail("src/added/planted.cpp: the check does not say \"${expected}\"")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
