#!/usr/bin/env bash
# What one hostile client costs the others, and what bursts of unfinished 1 MiB requests leave in
# memory: bench/attack.py and bench/memory_burst.py, run by run, with input as completions, waiting
# for readiness beside a ring, and without io_uring; writes bench/results/availability.md.
#
# Usage: bench/availability.sh                       (RUNS=5 DURATION=10 by default, about 35 minutes)
#        RUNS=1 DURATION=3 MEMORY_RUNS=1 bench/availability.sh   for a quick look
#        SERVER=/path/to/server OUT=/tmp/x.md bench/availability.sh   measures another build of the server
# Environment: RUNS (fairness runs), DURATION (seconds the neighbours run per scenario), NEIGHBOURS
#              (default: four per usable CPU), SCENARIOS (a subset of "baseline crlf pipe-read pipe-hold
#              body-flood half-close"), FLOODERS (connections of the body flood, 1000), ALONE (seconds
#              the attack runs alone before the neighbours come, 2), MODES (a subset of "ring
#              no-completions no-ring"), MEMORY_RUNS (default RUNS; 0 skips memory), KINDS (a
#              subset of "head chunked"), CLIENTS (connections per burst, 300), BURSTS (3), SERVER (a
#              server binary; by default this tree's, built in Release into BUILD), BUILD (default
#              build-bench), LABEL (what the report calls the server measured), OUT (the report, default
#              bench/results/availability.md; the raw rows go beside it, as OUT less .md plus -fairness.tsv
#              and -memory.tsv, and -meta.txt: bench/availability_report.py makes the report again from them).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
RUNS=${RUNS:-5}
DURATION=${DURATION:-10}
NEIGHBOURS=${NEIGHBOURS:-0}
SCENARIOS=${SCENARIOS:-baseline crlf pipe-read pipe-hold body-flood half-close}
FLOODERS=${FLOODERS:-1000}
ALONE=${ALONE:-2}
MODES=${MODES:-ring no-completions no-ring}
MEMORY_RUNS=${MEMORY_RUNS:-$RUNS}
KINDS=${KINDS:-head chunked}
CLIENTS=${CLIENTS:-300}
BURSTS=${BURSTS:-3}
BUILD=${BUILD:-$repo/build-bench}
OUT=${OUT:-$bench/results/availability.md}

if [ "${BENCH_INNER:-}" != 1 ]; then
    "$repo/scripts/setup.sh" python3 iproute2 util-linux
    cmake -S "$repo" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
    # The launcher that refuses io_uring is built from this tree whatever server is measured.
    targets=(ring_filter)
    [ -n "${SERVER:-}" ] || targets+=(server)
    nice cmake --build "$BUILD" --target "${targets[@]}" -j"${JOBS:-2}" >/dev/null
    if [ -z "${SERVER:-}" ]; then
        SERVER=$BUILD/server
        LABEL=${LABEL:-"this tree, $(git -C "$repo" log -1 --format='%h (%s)')$(git -C "$repo" diff --quiet HEAD -- . ':!bench' || echo ', with changes not committed')"}
    fi
    SERVER=$(realpath "$SERVER")
    LABEL=${LABEL:-$SERVER}
    export SERVER LABEL
    mkdir -p "$(dirname "$OUT")"
    OUT=$(realpath "$OUT")
    export OUT
    # A network namespace of its own: the fixed port cannot collide with a teammate's server.
    if unshare -n true 2>/dev/null; then
        exec unshare -n env BENCH_INNER=1 BENCH_NETNS=1 "$0" "$@"
    fi
    echo "note: no private network namespace available; using the host's loopback" >&2
    exec env BENCH_INNER=1 "$0" "$@"
fi

[ "${BENCH_NETNS:-}" = 1 ] && ip link set lo up
ring_filter=$(find "$BUILD" -name ring_filter -type f -perm -u+x | head -1)
[ -n "$ring_filter" ] || { echo "no ring_filter under $BUILD" >&2; exit 1; }

work=$(mktemp -d /tmp/bench-availability.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bench/fixture.sh" "$work"
fairness=$work/fairness.tsv
memory=$work/memory.tsv
meta=$work/meta.txt
{
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc --all) CPUs"
    echo "kernel=$(uname -r)"
    echo "server=$LABEL"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "runs=$RUNS"
    echo "duration=$DURATION"
    echo "alone=$ALONE"
    echo "flooders=$FLOODERS"
    echo "memory_runs=$MEMORY_RUNS"
    echo "clients=$CLIENTS"
    echo "bursts=$BURSTS"
    echo "netns=${BENCH_NETNS:-0}"
} >"$meta"
echo "server: $LABEL; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The server with io_uring as the kernel offers it (input as completions), with a ring but no ring of
# provided buffers as before Linux 5.19 (input waited for as readiness), or with io_uring refused as
# under a container's default filter.
filter_args() { [ "$1" != ring ] && echo "--ring-filter $ring_filter --filter-mode $1"; true; }

read -ra modes <<<"$MODES"
for run in $(seq "$RUNS"); do
    echo "== fairness, run $run of $RUNS (load $(cut -d' ' -f1-3 /proc/loadavg))"
    # Each run starts with a different mode.
    for k in "${!modes[@]}"; do
        mode=${modes[$(((k + run - 1) % ${#modes[@]}))]}
        # shellcheck disable=SC2046
        python3 "$bench/attack.py" "$SERVER" "$work/files" $(filter_args "$mode") --duration "$DURATION" \
            --alone "$ALONE" --neighbours "$NEIGHBOURS" --flooders "$FLOODERS" --scenarios "$SCENARIOS" \
            --run "$run" --tsv "$fairness"
    done
done
for run in $(seq "$MEMORY_RUNS"); do
    echo "== memory, run $run of $MEMORY_RUNS"
    for k in "${!modes[@]}"; do
        mode=${modes[$(((k + run - 1) % ${#modes[@]}))]}
        # shellcheck disable=SC2046
        python3 "$bench/memory_burst.py" "$SERVER" "$work/files" $(filter_args "$mode") --kinds "$KINDS" \
            --clients "$CLIENTS" --bursts "$BURSTS" --run "$run" --tsv "$memory"
    done
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$meta"

stem=${OUT%.md}
[ -f "$fairness" ] && cp "$fairness" "$stem-fairness.tsv"
[ -f "$memory" ] && cp "$memory" "$stem-memory.tsv"
cp "$meta" "$stem-meta.txt"
# The report can be made again from those three: availability_report.py META FAIRNESS MEMORY OUT.
python3 "$bench/availability_report.py" "$meta" "$fairness" "$memory" "$OUT"
echo "wrote $OUT"
