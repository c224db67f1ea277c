# Hardening of every target, as distributions build libraries: the stack
# protector on functions with arrays or address-taken locals, the C library's
# checked string and memory functions in optimised builds, relocations made
# read-only after start-up with every symbol bound at load (full RELRO), and
# no dependency on a library that nothing uses (clang's driver links libm).
option(KZMEM32_HARDEN "Build with the stack protector, _FORTIFY_SOURCE and full RELRO" ON)
if(NOT KZMEM32_HARDEN)
  return()
endif()

add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
# _FORTIFY_SOURCE needs the optimiser and warns without it (an error under
# -Werror). A sanitizer build checks more than it does and intercepts the
# plain functions, so it is left out there. Whatever level the toolchain or a
# packager's flags already set is replaced, so the two cannot clash.
if(NOT KZMEM32_SANITIZE)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
                      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()
if(WIN32)
  # A PE image has no relocations to make read-only; its counterparts are a
  # movable image base and memory that is never executable unless marked so.
  # MinGW-w64's stack protector and checked functions live in libssp, which
  # the driver links when the option is on the link line too.
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat -fstack-protector-strong)
else()
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:--as-needed)
endif()

# Programs as position-independent executables, where the toolchain can.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
