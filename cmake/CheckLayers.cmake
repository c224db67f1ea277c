# Checks the direction of the includes and names of src/.
#
# The layers of the library, from the top: lists, buffers, common, memory and
# platform. A source of one layer may include the headers of its own layer and
# of those below it (and the public headers of include/), and may name the
# namespaces of those layers only.
#
# The components beside the library (the stream library) are built on its
# public headers alone: a source of one may include include/ and its own
# folder, nothing else of src/, and names no layer's or other component's
# namespace. No layer includes or names a component either.
#
# Every folder of src/ must be a layer or a component, so that a folder added
# later is checked from its first file: a new component is one more name in
# the components list below.
#
# An include is taken where the compiler could find it: beside the including
# file and below src/ (the core's include folder), with any "../" resolved,
# so that "../lists/registry.h" counts as src/lists/ as "lists/registry.h"
# does. A fault names the file and the line.
#
#   cmake -DSOURCE_DIR=<the tree's src folder> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()
get_filename_component(root "${SOURCE_DIR}" ABSOLUTE)
cmake_path(SET root NORMALIZE "${root}")
string(REGEX REPLACE "/$" "" root "${root}")

set(layers lists buffers common memory platform)
set(components stream)

set(faults "")
set(includes_seen 0)
set(every_folder ${layers} ${components})

file(GLOB entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${root}/${entry}" AND NOT entry IN_LIST every_folder)
    list(APPEND faults "src/${entry}/ is neither a layer nor a component: add it to one list of "
                       "cmake/CheckLayers.cmake")
  endif()
endforeach()

# The folder of src/ that an include of a file in folder reaches, or "" when
# it reaches none (a standard header, include/, a file beside the source).
function(folders_reached target folder result)
  set(reached "")
  foreach(base "${folder}" "${root}")
    cmake_path(SET candidate NORMALIZE "${base}/${target}")
    string(LENGTH "${root}/" prefix_length)
    string(SUBSTRING "${candidate}/" 0 ${prefix_length} prefix)
    if(NOT prefix STREQUAL "${root}/")
      continue()
    endif()
    file(RELATIVE_PATH inside "${root}" "${candidate}")
    # A header in a folder of src/ has at least "folder/name"; a bare name
    # below src/ itself (<memory>) is a standard header.
    if(inside MATCHES "^([^/]+)/")
      list(APPEND reached "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${result} "${reached}" PARENT_SCOPE)
endfunction()

foreach(folder IN LISTS every_folder)
  list(FIND layers "${folder}" layer_index)
  if(layer_index GREATER_EQUAL 0)
    list(SUBLIST layers ${layer_index} -1 allowed)
  else()
    set(allowed "${folder}")
  endif()
  set(forbidden ${every_folder})
  list(REMOVE_ITEM forbidden ${allowed})

  file(GLOB_RECURSE sources "${root}/${folder}/*.h" "${root}/${folder}/*.hpp"
       "${root}/${folder}/*.c" "${root}/${folder}/*.cpp" "${root}/${folder}/*.inc")
  if(NOT sources)
    # A folder that is missing or empty would pass without being looked at.
    list(APPEND faults "src/${folder}/ holds no source")
    continue()
  endif()
  list(JOIN forbidden "|" names)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH shown "${root}/.." "${source}")
    get_filename_component(source_folder "${source}" DIRECTORY)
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
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
        math(EXPR includes_seen "${includes_seen} + 1")
        folders_reached("${CMAKE_MATCH_1}" "${source_folder}" reached)
        list(REMOVE_DUPLICATES reached)
        foreach(target_folder IN LISTS reached)
          if(target_folder IN_LIST forbidden)
            list(APPEND faults "${shown}:${number}: includes a header of src/${target_folder}/")
          endif()
        endforeach()
      elseif(names AND line MATCHES "(^|[^A-Za-z0-9_:]|kz::)(${names})::")
        list(APPEND faults "${shown}:${number}: names kz::${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(includes_seen EQUAL 0)
  list(APPEND faults "no #include line was read below src/")
endif()
if(faults)
  list(JOIN faults "\n  " shown_faults)
  message(FATAL_ERROR "A source of src/ reaches a folder it may not use:\n  ${shown_faults}")
endif()
list(JOIN every_folder ", " checked)
message(STATUS "src/ (${checked}): ${includes_seen} includes, none upward or across")
