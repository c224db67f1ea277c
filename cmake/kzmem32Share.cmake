# Whether libkzmem32-share is built: KZMEM32_BUILD_SHARE is AUTO (on Linux),
# ON (the configure fails elsewhere) or OFF. Sets KZMEM32_SHARE.
set(KZMEM32_BUILD_SHARE AUTO CACHE STRING "Build libkzmem32-share (Linux only): AUTO, ON or OFF")
set_property(CACHE KZMEM32_BUILD_SHARE PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${KZMEM32_BUILD_SHARE}" kzmem32_share_mode)
if(NOT kzmem32_share_mode MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "KZMEM32_BUILD_SHARE is AUTO, ON or OFF, not '${KZMEM32_BUILD_SHARE}'")
endif()

set(KZMEM32_SHARE OFF)
if(kzmem32_share_mode STREQUAL "OFF")
  message(STATUS "kzmem32-share: not built (KZMEM32_BUILD_SHARE=OFF)")
  return()
endif()
# It needs what Linux alone gives together: futexes on shared memory, pidfds
# to watch other processes, open-file-description locks and /proc.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KZMEM32_SHARE ON)
  message(STATUS "kzmem32-share: built (Linux)")
elseif(kzmem32_share_mode STREQUAL "ON")
  message(FATAL_ERROR "kzmem32-share: KZMEM32_BUILD_SHARE=ON but the share library is built for "
                      "Linux only, not ${CMAKE_SYSTEM_NAME}")
else()
  message(STATUS "kzmem32-share: not built: Linux only, not ${CMAKE_SYSTEM_NAME} "
                 "(KZMEM32_BUILD_SHARE=AUTO)")
endif()
