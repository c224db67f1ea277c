# Run by `cmake --install` (python/CMakeLists.txt): writes the installed
# package's _installed.py, which tells it where the libraries (the core and
# the stream's, in one folder) were installed with it, as a path relative to
# the package's own folder. Given
# kzmem32_package_dir and kzmem32_library_dir, each absolute or relative to
# the prefix of this install.
foreach(kind package library)
  if(NOT IS_ABSOLUTE "${kzmem32_${kind}_dir}")
    set(kzmem32_${kind}_dir "${CMAKE_INSTALL_PREFIX}/${kzmem32_${kind}_dir}")
  endif()
endforeach()
file(RELATIVE_PATH kzmem32_relative "${kzmem32_package_dir}" "${kzmem32_library_dir}")
string(REGEX REPLACE "/$" "" kzmem32_relative "${kzmem32_relative}")
if(kzmem32_relative STREQUAL "")
  set(kzmem32_relative .)
endif()
set(kzmem32_record "$ENV{DESTDIR}${kzmem32_package_dir}/_installed.py")
message(STATUS "Installing: ${kzmem32_record}")
file(WRITE "${kzmem32_record}"
     "\"\"\"Where the library was installed with this package (written by cmake --install).\"\"\"\n"
     "\n"
     "# The library's folder, relative to this package's folder.\n"
     "LIBRARY_DIR = \"${kzmem32_relative}\"\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kzmem32_record}")
