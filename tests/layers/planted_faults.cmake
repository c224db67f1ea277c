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
# of them through "../"), and the stream the public headers and its own.
set(clean_files
    "lists/registry.cpp|#include \"lists/registry.h\"\n#include \"buffers/custody.h\"\n#include \"../platform/mutex.h\"\nint kzRegistry() { return kz::buffers::custody() }\n"
    "lists/registry.h|#include <vector>\n"
    "buffers/custody.h|#include \"common/records.h\"\n#include \"kzmem32.h\"\n"
    "common/records.h|#include \"../memory/memory.h\"\n"
    "memory/memory.h|#include <memory>\n#include \"platform/mutex.h\"\n"
    "platform/mutex.h|#include <mutex>\n"
    "platform/posix/mutex.cpp|#include \"../mutex.h\"\n#include \"platform/mutex.h\"\n"
    "stream/stream.cpp|#include \"stream_state.h\"\n#include \"kzmem32_stream.h\"\n#include \"../../include/kzmem32.h\"\n#include <memory>\nstd::unique_ptr<int> kzStreamState\n"
    "stream/stream_state.h|#include <atomic>\n")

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
if(NOT out MATCHES "src/ \\(lists, buffers, common, memory, platform, stream\\): [1-9][0-9]* includes, none upward or across")
  fail("the clean tree's pass does not say what was read")
endif()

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
    "share/planted.cpp|#include \"kzmem32.h\"\n|src/share/ is neither a layer nor a component")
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

# A component added beside the stream is checked once its folder is named in
# the check's list of components: against the layers and against the stream.
file(READ "${CHECK}" check_text)
string(REPLACE "set(components stream)" "set(components stream share)" share_text "${check_text}")
if(share_text STREQUAL check_text)
  fail("the check has no line \"set(components stream)\" to add a component to")
endif()
file(WRITE "${WORK}/check_with_share.cmake" "${share_text}")
set(share_cases
    "#include \"kzmem32.h\"\n#include \"share_state.h\"\n|"
    "#include \"lists/registry.h\"\n|src/share/planted.cpp:1: includes a header of src/lists/"
    "#include \"../stream/stream_state.h\"\n|src/share/planted.cpp:1: includes a header of src/stream/")
foreach(case IN LISTS share_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 content)
  list(GET parts 1 expected)
  make_tree("${WORK}/planted")
  file(WRITE "${WORK}/planted/src/share/planted.cpp" "${content}")
  file(WRITE "${WORK}/planted/src/share/share_state.h" "#include <atomic>\n")
  run_check("${WORK}/check_with_share.cmake" "${WORK}/planted")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      fail("a clean src/share/ fails the check once it is named a component")
    endif()
  else()
    if(rc EQUAL 0)
      fail("src/share/planted.cpp with \"${content}\" passes the check")
    endif()
    string(FIND "${err}" "${expected}" found)
    if(found EQUAL -1)
      fail("src/share/planted.cpp: the check does not say \"${expected}\"")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
