# Checks that the floors of src/ call only downward. From the top they are
# lists, buffers, frame, memory and platform: a source of one floor may
# include the headers of its own floor and of those below it (and the public
# header), and may name the namespaces of those floors only. A floor that
# includes or names one above it fails the check, with the file and the line.
#
#   cmake -DSOURCE_DIR=<the tree's src folder> -P CheckLayers.cmake
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

set(floors lists buffers frame memory platform)
set(above "")
set(faults "")
set(includes_seen 0)
foreach(floor IN LISTS floors)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${floor}/*.h" "${SOURCE_DIR}/${floor}/*.cpp"
       "${SOURCE_DIR}/${floor}/*.inc")
  if(NOT sources)
    # A floor that is missing or empty would pass without being looked at.
    list(APPEND faults "src/${floor}/ holds no source")
  endif()
  if(above)
    list(JOIN above "|" names)
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH shown "${SOURCE_DIR}/.." "${source}")
      # One list element per line: the characters that a CMake list treats
      # specially (; [ ] \) are first replaced by harmless ones.
      file(READ "${source}" text)
      string(REPLACE "\\" "/" text "${text}")
      string(REPLACE ";" "," text "${text}")
      string(REPLACE "[" "(" text "${text}")
      string(REPLACE "]" ")" text "${text}")
      string(REPLACE "\n" ";" lines "${text}")
      set(number 0)
      foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]")
          math(EXPR includes_seen "${includes_seen} + 1")
          if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<](${names})/")
            list(APPEND faults "${shown}:${number}: includes a header of src/${CMAKE_MATCH_1}/")
          endif()
        elseif(line MATCHES "(^|[^A-Za-z0-9_:]|kz::)(${names})::")
          list(APPEND faults "${shown}:${number}: names kz::${CMAKE_MATCH_2}")
        endif()
      endforeach()
    endforeach()
  endif()
  list(APPEND above ${floor})
endforeach()

if(includes_seen EQUAL 0)
  list(APPEND faults "no #include line was read below src/lists/")
endif()
if(faults)
  list(JOIN faults "\n  " shown_faults)
  message(FATAL_ERROR "A floor of src/ reaches one above it:\n  ${shown_faults}")
endif()
message(STATUS "src/: ${includes_seen} includes below the top floor, none upward")
