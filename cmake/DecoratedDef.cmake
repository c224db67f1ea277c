# For 32-bit Windows, where a __stdcall function's symbol carries the bytes
# of its arguments (_name@N): writes the export list DEF with each name in
# that form (OUT), found in the library's objects (OBJECTS, a list separated
# by "|") with the target's nm (NM). Linked with --kill-at, the DLL exports
# the plain names at the listed ordinals, and an import library made from the
# same list (dlltool -k) gives callers the decorated symbols they look for.
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} -g --defined-only ${objects} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the library's objects")
endif()
file(STRINGS ${DEF} lines)
set(body "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+(@[0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_2})
    if(NOT symbols MATCHES "[ \t]T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "no __stdcall symbol _${name}@N among the library's objects")
    endif()
    string(APPEND body "    ${name}@${CMAKE_MATCH_1} ${ordinal}\n")
  endif()
endforeach()
if(body STREQUAL "")
  message(FATAL_ERROR "no exports found in ${DEF}")
endif()
file(WRITE ${OUT}.tmp "LIBRARY kzmem32.dll\nEXPORTS\n${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
