#!/usr/bin/env bash
# A bounded session of the API-sequence fuzzer and one of the stream's
# header decoder (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# over the library core, the decoder and the harnesses), each
# started from the stored corpus, then the stored corpus replayed by the
# same build. A difference from the harness's model, a sanitizer report or
# a leak fails the step; libFuzzer leaves the input in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${KZMEM32_FUZZ_SECONDS:-60}
rm -rf build/fuzz
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKZMEM32_SANITIZE=address,undefined -DKZMEM32_FUZZ=ON -DKZMEM32_BUILD_TESTS=OFF -DKZMEM32_WERROR=ON \
      -DKZMEM32_BUILD_STREAM=ON
cmake --build build/fuzz -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kzmem32_api_sequence_fuzzer kzmem32_fuzz_replay \
      kzmem32_stream_header_fuzzer kzmem32_stream_header_replay

# The session grows a copy of the corpus; the stored one changes only by hand.
work=build/fuzz/corpus
mkdir -p "$work"
cp fuzz/corpus/* "$work"/
build/fuzz/fuzz/kzmem32_api_sequence_fuzzer -max_total_time="$seconds" -max_len=1024 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/ "$work"
build/fuzz/fuzz/kzmem32_fuzz_replay fuzz/corpus

# The stream's header decoder: a shorter session from its own corpus, then
# the stored corpus replayed.
stream_work=build/fuzz/stream_corpus
mkdir -p "$stream_work"
cp fuzz/stream_corpus/* "$stream_work"/
build/fuzz/fuzz/kzmem32_stream_header_fuzzer -max_total_time="${KZMEM32_STREAM_FUZZ_SECONDS:-20}" \
    -max_len=256 -print_final_stats=1 -artifact_prefix=build/fuzz/stream- "$stream_work"
build/fuzz/fuzz/kzmem32_stream_header_replay fuzz/stream_corpus
