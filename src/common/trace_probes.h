// Static trace probes of the library, provider kzmem32, for tracers that
// read the system's probe notes (bpftrace, perf, SystemTap): each is one
// no-op instruction and a note in the library until a tracer attaches, and
// nothing at all where the build found no sys/sdt.h.
//
// The probes and their arguments (handles as addresses, side 0 for the
// application and 1 for the driver, count the list's count after the step):
//   buffer_alloc   (buffer, bytes)          buffer_free  (buffer)
//   list_create    (list)                   list_free    (list)
//   append         (list, buffer, side, count)
//   take           (list, buffer, side, count)
//   found_empty    (list, side)
//   wait_begin     (list, side)             wait_end     (list, buffer, side)
// wait_end's buffer is null when the time ran out or the list was released.
#ifndef KZMEM32_SRC_COMMON_TRACE_PROBES_H
#define KZMEM32_SRC_COMMON_TRACE_PROBES_H

#if defined(KZMEM32_TRACE_PROBES)
#include <sys/sdt.h>
#define KZ_PROBE1(name, a) STAP_PROBE1(kzmem32, name, a)
#define KZ_PROBE2(name, a, b) STAP_PROBE2(kzmem32, name, a, b)
#define KZ_PROBE3(name, a, b, c) STAP_PROBE3(kzmem32, name, a, b, c)
#define KZ_PROBE4(name, a, b, c, d) STAP_PROBE4(kzmem32, name, a, b, c, d)
#else
// The arguments are named, so that what is kept only for a probe is no
// unused variable; they are plain values, and the compiler drops them.
#define KZ_PROBE1(name, a) static_cast<void>(a)
#define KZ_PROBE2(name, a, b) (static_cast<void>(a), static_cast<void>(b))
#define KZ_PROBE3(name, a, b, c) (static_cast<void>(a), static_cast<void>(b), static_cast<void>(c))
#define KZ_PROBE4(name, a, b, c, d) \
  (static_cast<void>(a), static_cast<void>(b), static_cast<void>(c), static_cast<void>(d))
#endif

#endif  // KZMEM32_SRC_COMMON_TRACE_PROBES_H
