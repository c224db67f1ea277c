#!/usr/bin/env bash
# The binary interfaces of libkzmem32.so.2, libkzmem32-stream.so.1 and libkzmem32-share.so.1
# against the descriptions kept in abi/ (one file each): the libraries are
# built with debug information and without identical-code folding (which
# would let one function's body stand for another's and hide it), described
# with abidw over the public headers, and compared with abidiff. A change for existing callers (a removed
# function, a changed record field or prototype) fails the step; an added
# function is shown and passes.
#
#   .ci/steps/70-abi.sh --update   writes the new descriptions (on purpose)
set -euo pipefail
cd "$(dirname "$0")/../.."

# The description is of the x86-64 library: type sizes and layouts differ
# on other processors.
if [ "$(uname -m)" != x86_64 ]; then
  echo "the kept description is of x86-64; nothing to compare on $(uname -m)"
  exit 0
fi

if ! command -v abidw >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends abigail-tools
fi

build=build/abi
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      "-DCMAKE_C_FLAGS=-fno-ipa-icf -ffile-prefix-map=$PWD=." \
      "-DCMAKE_CXX_FLAGS=-fno-ipa-icf -ffile-prefix-map=$PWD=." \
      -DKZMEM32_BUILD_TESTS=OFF -DKZMEM32_BUILD_BENCH=OFF -DKZMEM32_BUILD_TOOLS=OFF -DKZMEM32_WERROR=ON \
      -DKZMEM32_BUILD_STREAM=ON -DKZMEM32_BUILD_SHARE=ON >/dev/null
cmake --build "$build" -j"${KZMEM32_JOBS:-$(nproc)}" --target kzmem32 kzmem32_stream kzmem32_share

# Each library against its own kept description: the core, and the stream
# and share libraries beside it (whose interfaces include the core's header).
failed=0
for soname in libkzmem32.so.2 libkzmem32-stream.so.1 libkzmem32-share.so.1; do
  echo "=== $soname"
  baseline=abi/$soname.abi
  library=$(readlink -f "$(find "$build/src" -name "$soname" -print -quit)")
  current=$build/$soname.abi
  abidw --headers-dir include --drop-private-types --exported-interfaces-only --no-corpus-path \
        --no-comp-dir-path --no-show-locs --out-file "$current" "$library"

  if [ "${1:-}" = "--update" ]; then
    mkdir -p "$(dirname "$baseline")"
    cp "$current" "$baseline"
    echo "wrote $baseline"
    continue
  fi

  # abidiff's status is a bit set: 1 an error, 2 a usage error, 4 a change,
  # 8 a change it knows to be incompatible. A changed record field or
  # prototype is a change (4) that abidiff leaves to a person to judge, so any
  # change fails here but an added function, which --no-added-syms leaves out.
  status=0
  abidiff --no-added-syms --no-show-locs "$baseline" "$current" || status=$?
  if (( status & 3 )); then
    echo "abidiff could not compare the descriptions of $soname (status $status)" >&2
    exit 1
  fi
  if (( status & 12 )); then
    echo "the binary interface of $soname changed for existing callers: see above." >&2
    echo "A change meant to break it needs a new soname (see the README), then" \
         ".ci/steps/70-abi.sh --update." >&2
    failed=1
    continue
  fi
  status=0
  abidiff --no-show-locs "$baseline" "$current" || status=$?
  if (( status & 4 )); then
    echo "functions were added to $soname (shown above): a compatible change; to record" \
         "it, .ci/steps/70-abi.sh --update"
  else
    echo "binary interface of $soname unchanged"
  fi
done
exit "$failed"
