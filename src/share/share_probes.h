// Static trace probes of the share library, provider kzmem32_share, for
// tracers that read the system's probe notes (bpftrace, perf, SystemTap):
// each is one no-op instruction and a note in the library until a tracer
// attaches, and nothing at all where the build found no sys/sdt.h.
//
// The probes and their arguments (the segment handle and local buffer
// handles as addresses, index a buffer's number in the segment, count a
// ring's count just after the step):
//   alloc    (segment, index, buffer)      free     (segment, index)
//   put      (segment, index, list, count)
//   take     (segment, index, list, buffer)
//   reclaim  (segment, index, ring, count)  a buffer given back marked
//            reclaimed (a dead holder's, one whose state or facts were
//            spoilt); ring is a list index, or the list count for the
//            free set
//   attach   (segment, entry, pid)         detach   (segment, entry)
// free fires once the buffer is back in the free set, also when the watching
// thread finished a return that a held lock had put off.
#ifndef KZMEM32_SRC_SHARE_SHARE_PROBES_H
#define KZMEM32_SRC_SHARE_SHARE_PROBES_H

#if defined(KZMEM32_TRACE_PROBES)
#include <sys/sdt.h>
#define KZ_SHARE_PROBE2(name, a, b) STAP_PROBE2(kzmem32_share, name, a, b)
#define KZ_SHARE_PROBE3(name, a, b, c) STAP_PROBE3(kzmem32_share, name, a, b, c)
#define KZ_SHARE_PROBE4(name, a, b, c, d) STAP_PROBE4(kzmem32_share, name, a, b, c, d)
#else
// The arguments are named, so that what is kept only for a probe is no
// unused variable; they are plain values, and the compiler drops them.
#define KZ_SHARE_PROBE2(name, a, b) (static_cast<void>(a), static_cast<void>(b))
#define KZ_SHARE_PROBE3(name, a, b, c) \
  (static_cast<void>(a), static_cast<void>(b), static_cast<void>(c))
#define KZ_SHARE_PROBE4(name, a, b, c, d) \
  (static_cast<void>(a), static_cast<void>(b), static_cast<void>(c), static_cast<void>(d))
#endif

#endif  // KZMEM32_SRC_SHARE_SHARE_PROBES_H
