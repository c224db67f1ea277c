// The API-sequence harness shared by the fuzzer and the corpus replay: one
// input is read as a sequence of calls of the exported functions (the
// waiting takes with a timeout of 0, and the list's event descriptor, whose
// readiness is checked against the model after every call), with
// arguments drawn from pools of good and bad values (live handles of either
// kind, released handles, null, addresses inside records, forged records,
// random numbers, edge counts and widths, products that overflow, null or
// sentinel-filled caller storage, injected allocation failures, walk
// callbacks that create and release lists and move buffers, buffers over
// the harness's own fenced memory whose release functions call the library
// again). Each call is
// checked against a reference model; at the end every record is released
// and the library's live counts must be back where they started. Any
// difference aborts the process with the calls that led to it.
#ifndef KZMEM32_FUZZ_API_HARNESS_H
#define KZMEM32_FUZZ_API_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace kz::fuzz {

// Not reentrant: one sequence at a time per process.
void runApiSequence(const std::uint8_t *data, std::size_t size);

}  // namespace kz::fuzz

#endif  // KZMEM32_FUZZ_API_HARNESS_H
