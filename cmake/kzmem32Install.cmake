# What `cmake --install` puts under the prefix: the public headers, the shared
# library with its soname links, a CMake package (kzmem32::kzmem32) and a
# pkg-config file. The core object library and the test programs stay in the
# build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KZMEM32_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kzmem32)

# The run path of an installed program: the library folder as seen from the
# program's own folder, so that programs and library installed together
# under any prefix (and moved together) find each other with no variable
# set. Where the system's loader already looks (a packaged /usr), a packager
# drops it with -DCMAKE_SKIP_INSTALL_RPATH=ON.
set(KZMEM32_PROGRAM_INSTALL_RPATH)
if(NOT WIN32 AND NOT APPLE)
  file(RELATIVE_PATH KZMEM32_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(KZMEM32_PROGRAM_INSTALL_RPATH "$ORIGIN/${KZMEM32_BIN_TO_LIB}")
endif()

install(TARGETS kzmem32 EXPORT kzmem32Targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kzmem32.h ${PROJECT_SOURCE_DIR}/include/kzmem32.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The stream library, when it is built, joins the same CMake package as
# kzmem32::stream, in a targets file of its own (kzmem32Config.cmake reads it
# when it is there, so that the core's package stands without it), with its
# header and a .pc file of its own.
if(KZMEM32_STREAM)
  install(TARGETS kzmem32_stream EXPORT kzmem32StreamTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/kzmem32_stream.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The share library likewise, as kzmem32::share.
if(KZMEM32_SHARE)
  install(TARGETS kzmem32_share EXPORT kzmem32ShareTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/kzmem32_share.h ${PROJECT_SOURCE_DIR}/include/kzmem32_share.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

install(EXPORT kzmem32Targets NAMESPACE kzmem32:: DESTINATION ${KZMEM32_CMAKE_DIR})
if(KZMEM32_STREAM)
  install(EXPORT kzmem32StreamTargets NAMESPACE kzmem32:: DESTINATION ${KZMEM32_CMAKE_DIR})
endif()
if(KZMEM32_SHARE)
  install(EXPORT kzmem32ShareTargets NAMESPACE kzmem32:: DESTINATION ${KZMEM32_CMAKE_DIR})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kzmem32Config.cmake.in
                              ${PROJECT_BINARY_DIR}/kzmem32Config.cmake
                              INSTALL_DESTINATION ${KZMEM32_CMAKE_DIR})
# Generation 2 of the interface is the soname's 2: any 2.x serves a caller
# built against 2.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kzmem32ConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kzmem32Config.cmake
              ${PROJECT_BINARY_DIR}/kzmem32ConfigVersion.cmake
        DESTINATION ${KZMEM32_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so the tree stays valid
# when installed with --prefix or moved as a whole.
set(KZMEM32_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KZMEM32_PC_DIR}")
  set(KZMEM32_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KZMEM32_PC_UP /kzmem32-prefix/${KZMEM32_PC_DIR} /kzmem32-prefix)
  string(REGEX REPLACE "/$" "" KZMEM32_PC_UP "${KZMEM32_PC_UP}")
  set(KZMEM32_PC_PREFIX "\${pcfiledir}/${KZMEM32_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KZMEM32_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KZMEM32_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kzmem32.pc.in ${PROJECT_BINARY_DIR}/kzmem32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kzmem32.pc DESTINATION ${KZMEM32_PC_DIR})
if(KZMEM32_STREAM)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kzmem32-stream.pc.in ${PROJECT_BINARY_DIR}/kzmem32-stream.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kzmem32-stream.pc DESTINATION ${KZMEM32_PC_DIR})
endif()
if(KZMEM32_SHARE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kzmem32-share.pc.in ${PROJECT_BINARY_DIR}/kzmem32-share.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kzmem32-share.pc DESTINATION ${KZMEM32_PC_DIR})
endif()
