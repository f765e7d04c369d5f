#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each one: briefly by default, or SECONDS each (`fuzz.sh 600 [NAME...]`).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build-fuzz"
"$repo/scripts/setup.sh" clang libclang-rt-14-dev

seconds=""
if (($#)); then
    [[ $1 =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS [NAME...]]" >&2; exit 2; }
    seconds=$1
    shift
fi
names=("$@")
((${#names[@]})) || names=(head path range date multipart connection loop)

# Runs that take each harness a few seconds; fixed seeds keep the short run the same every time.
declare -A runs=([head]=20000 [path]=20000 [range]=100000 [date]=100000 [multipart]=100000 [connection]=20000 [loop]=1000)

cmake -S "$repo/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$build/logs" "$build/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
for name in "${names[@]}"; do
    [ -x "$build/${name}_fuzz" ] || { echo "no harness named $name" >&2; exit 2; }
    # The fuzzer adds inputs to its corpus directory, so it gets a copy, never the committed seeds.
    if [ -n "$seconds" ]; then
        corpus="$build/corpus/$name"
        limit=(-max_total_time="$seconds")
    else
        corpus="$scratch/$name"
        limit=(-runs="${runs[$name]}" -seed=1)
    fi
    mkdir -p "$corpus"
    cp "$repo/fuzz/corpus/$name/"* "$corpus/"
    log="$build/logs/$name.log"
    if "$build/${name}_fuzz" "${limit[@]}" -timeout=25 -print_final_stats=1 -dict="$repo/fuzz/http.dict" \
        -artifact_prefix="$build/artifacts/$name-" "$corpus" >"$log" 2>&1; then
        echo "$name: ok, $(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') runs"
        passed=$((passed + 1))
    else
        echo "$name: FAILED (log $log, input saved under $build/artifacts/)"
        grep -E 'invariant broken|runtime error|ERROR: (AddressSanitizer|libFuzzer)|Test unit written' "$log" || tail -n 20 "$log"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
