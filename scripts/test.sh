#!/usr/bin/env bash
# Builds and runs every test: once as released, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# The real-client tests need curl, wget and Chromium; they run in a private network namespace.
"$repo/scripts/setup.sh" curl wget chromium iproute2
jobs=$(nproc)
for variant in release asan; do
    dir="$repo/build-test-$variant"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ "$variant" = asan ] && flags+=(-DSANITIZE=ON)
    echo "== $variant"
    cmake -S "$repo" -B "$dir" "${flags[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs"
    # The tests that bind the fixed port hold a resource lock, so they never overlap.
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
done
# The fuzz harnesses, each for a short fixed number of runs under AddressSanitizer and UBSan.
echo "== fuzz"
"$repo/scripts/fuzz.sh"
