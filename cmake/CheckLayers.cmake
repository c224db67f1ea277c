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
# namespace (not even in a using-directive or an alias). No layer includes or
# names a component either.
#
# Every folder of src/ must be a layer or a component, so that a folder added
# later is checked from its first file: a new component is one more name in
# the components list below.
#
# An include is taken where the compiler could find it: beside the including
# file and below src/ (the core's include folder), with any "../" resolved,
# so that "../lists/registry.h" counts as src/lists/ as "lists/registry.h"
# does. A line is read as the compiler reads it: CR LF, LF or a lone CR ends
# it, a backslash at its end joins the next one to it, comments may open it,
# and the directive may be written #include, %:include, #include_next or
# #import. An include whose name a macro makes cannot be followed, so it is a
# fault too. A fault names the file and the line.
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
set(components stream share)

# Every kind of file that the compiler takes as a source or a header.
set(source_extensions c cc cpp cxx h hh hpp hxx inc inl ipp tpp tcc)
# An include directive: after any comments that open the line, # or its
# digraph %:, then include, include_next or import; the rest of the line is
# CMAKE_MATCH_5.
set(directive "^[ \t]*(/\\*([^*]|\\*+[^*/])*\\*+/[ \t]*)*(#|%:)[ \t]*(include_next|include|import)(.*)$")
# Marks where a line was joined to the next.
string(ASCII 1 spliced)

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

  set(patterns "")
  foreach(extension IN LISTS source_extensions)
    list(APPEND patterns "${root}/${folder}/*.${extension}")
  endforeach()
  file(GLOB_RECURSE sources ${patterns})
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
    # Lines as the compiler sees them: a leading byte-order mark dropped,
    # any of CR LF, LF or a lone CR ending a line, and a backslash at the end
    # of a line joining it to the next (marked, so that the lines after it
    # keep their numbers).
    file(READ "${source}" head LIMIT 3 HEX)
    if(head STREQUAL "efbbbf")
      string(SUBSTRING "${text}" 3 -1 text)
    endif()
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\r" "\n" text "${text}")
    string(REPLACE "\\\n" "${spliced}" text "${text}")
    string(REPLACE "\\" "/" text "${text}")
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(next_number 1)
    foreach(line IN LISTS lines)
      set(number ${next_number})
      string(REGEX MATCHALL "${spliced}" joined "${line}")
      list(LENGTH joined joined_count)
      math(EXPR next_number "${number} + ${joined_count} + 1")
      string(REPLACE "${spliced}" "" line "${line}")
      if(line MATCHES "${directive}")
        set(named "${CMAKE_MATCH_5}")
        if(NOT named MATCHES "^[ \t]*[\"<]([^\">]*)[\">]")
          # A name made by a macro, or one this check cannot read: what it
          # reaches cannot be told, so it is refused rather than passed.
          list(APPEND faults
               "${shown}:${number}: includes a header whose name is not written in quotes or brackets")
          continue()
        endif()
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
      elseif(names AND line MATCHES "kz::(${names})([^A-Za-z0-9_]|$)")
        # using namespace kz::lists, an alias of it, or the namespace opened
        # again to declare its functions by hand.
        list(APPEND faults "${shown}:${number}: names kz::${CMAKE_MATCH_1}")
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
