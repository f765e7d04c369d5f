#!/usr/bin/env bash
# The server's CPU per request beside the two reference servers': `GET /files/1k.txt` over 64
# keep-alive connections (wrk -t1 on CPU 1), each server alone on CPU 0, in interleaved rounds.
# Writes bench/results/reference.md (and reference-raw.tsv).
#
# Usage: bench/reference/per_request.sh    (RUNS=6 DURATION=5 by default)
# Environment: RUNS, DURATION (seconds per run), SERVERS (a subset of "ours ours_readiness ref_epoll ref_uring ref_uring16"),
#              OUT (directory for the results, default bench/results/)
set -euo pipefail
ref=$(cd "$(dirname "$0")" && pwd)
bench=$(dirname "$ref")
repo=$(dirname "$bench")
. "$bench/serving.sh"
RUNS=${RUNS:-6}
DURATION=${DURATION:-5}
SERVERS=${SERVERS:-ours ours_readiness ref_epoll ref_uring ref_uring16}
OUT=${OUT:-$bench/results}
port=55123

if [ "${BENCH_INNER:-}" != 1 ]; then
    "$repo/scripts/setup.sh" wrk curl python3 iproute2 util-linux
    cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
    nice cmake --build "$repo/build-bench" --target server ring_filter -j"$(nproc)" >/dev/null
    cmake -S "$ref" -B "$repo/build-reference" >/dev/null
    nice cmake --build "$repo/build-reference" -j"$(nproc)" >/dev/null
    # One namespace for all: each server takes the fixed port in turn, and no one else's can.
    exec unshare -n env BENCH_INNER=1 RUNS="$RUNS" DURATION="$DURATION" SERVERS="$SERVERS" OUT="$OUT" "$0" "$@"
fi

ip link set lo up
if [ "$(nproc --all)" -lt 2 ]; then echo "needs at least 2 CPUs (server on 0, client on 1)" >&2; exit 1; fi
work=$(mktemp -d /tmp/bench-reference.XXXXXX)
chmod 755 "$work"
"$bench/fixture.sh" "$work"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$OUT"
raw="$OUT/reference-raw.tsv"
printf 'server\trun\trequests\tduration_us\tuser_ticks\tsystem_ticks\twakeups\n' >"$raw"
read -ra servers <<<"$SERVERS"

start() {
    case $1 in
    ours) (cd "$work/files" && exec taskset -c 0 "$repo/build-bench/server" files) >/dev/null 2>&1 & ;;
    # The same server where input cannot arrive as completions: it waits for readiness.
    ours_readiness) (cd "$work/files" && exec taskset -c 0 "$repo/build-bench/tests/ring_filter" no-completions \
        "$repo/build-bench/server" files) >/dev/null 2>&1 & ;;
    ref_epoll) taskset -c 0 "$repo/build-reference/ref_epoll" "$port" >/dev/null 2>&1 & ;;
    ref_uring) taskset -c 0 "$repo/build-reference/ref_uring" "$port" 1 >/dev/null 2>&1 & ;;
    ref_uring16) taskset -c 0 "$repo/build-reference/ref_uring" "$port" 16 >/dev/null 2>&1 & ;;
    esac
    server_pid=$!
    wait_until_serving "$1" "$port"
}
# User and system clock ticks of the server so far.
ticks() { sed 's/.*) //' "/proc/$server_pid/stat" | awk '{print $12, $13}'; }
# How often its threads have slept and been woken so far (voluntary context switches).
wakeups() { cat /proc/"$server_pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "$cpu, $(nproc --all) CPUs, kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
n=${#servers[@]}
for run in $(seq "$RUNS"); do
    # Each round starts with a different server.
    for k in $(seq 0 $((n - 1))); do
        s=${servers[$(((k + run - 1) % n))]}
        start "$s"
        taskset -c 1 wrk -t1 -c64 -d1s "http://127.0.0.1:$port/files/1k.txt" >/dev/null 2>&1 || true
        read -r u0 s0 < <(ticks)
        w0=$(wakeups)
        line=$(taskset -c 1 wrk -t1 -c64 -d"${DURATION}s" -s "$bench/wrk_report.lua" \
            "http://127.0.0.1:$port/files/1k.txt" 2>&1 | grep '^WRK ' || true)
        read -r u1 s1 < <(ticks)
        w1=$(wakeups)
        stop_server
        [ -n "$line" ] || { echo "wrk failed on $s" >&2; exit 1; }
        declare -A v=()
        for kv in ${line#WRK }; do v[${kv%%=*}]=${kv#*=}; done
        errors=$((v[connect] + v[read] + v[write] + v[status] + v[timeout]))
        [ "$errors" = 0 ] || echo "  $s run $run: $errors errors" >&2
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$run" "${v[requests]}" "${v[duration_us]}" $((u1 - u0)) $((s1 - s0)) \
            $((w1 - w0)) >>"$raw"
        echo "  run $run $s: $((v[requests] * 1000000 / v[duration_us])) req/s"
    done
done

python3 - "$raw" "$OUT/reference.md" "$cpu" "$(uname -r)" "$RUNS" "$DURATION" <<'EOF'
import csv, os, statistics, sys
raw, out, cpu, kernel, runs, duration = sys.argv[1:]
hz = os.sysconf('SC_CLK_TCK')
rows = list(csv.DictReader(open(raw), delimiter='\t'))
per = {}  # server -> run -> (user us, system us) per request
wake = {}  # server -> run -> wake-ups per request
for r in rows:
    n = int(r['requests'])
    per.setdefault(r['server'], {})[r['run']] = (int(r['user_ticks']) * 1e6 / hz / n, int(r['system_ticks']) * 1e6 / hz / n)
    wake.setdefault(r['server'], {})[r['run']] = int(r['wakeups']) / n
servers = list(per)
lines = [f'<!-- The server\'s CPU per request beside the reference servers\', written by bench/reference/per_request.sh. -->',
         f'## CPU per request beside the reference servers', '',
         f'{cpu}, kernel {kernel}; {runs} interleaved rounds of {duration} s of `GET /files/1k.txt` over 64 connections',
         '(wrk -t1 on CPU 1), each server alone on CPU 0. Microseconds of CPU per request, user + system; the',
         'clock ticks are 10 ms, so each figure is good to about 1 %.', '',
         '| server | ' + ' | '.join(f'run {k}' for k in sorted(per[servers[0]], key=int)) + ' | median (user + system) |',
         '|---|' + '---:|' * (len(per[servers[0]]) + 1)]
for s in servers:
    cells = [f'{u + y:.2f}' for _, (u, y) in sorted(per[s].items(), key=lambda kv: int(kv[0]))]
    mu = statistics.median(u for u, _ in per[s].values())
    my = statistics.median(y for _, y in per[s].values())
    lines.append(f'| {s} | ' + ' | '.join(cells) + f' | {mu + my:.2f} ({mu:.2f} + {my:.2f}) |')
lines += ['', 'Wake-ups per request (voluntary context switches of all the server\'s threads), median of the rounds:', '']
for s in servers:
    lines.append(f'- {s}: {statistics.median(wake[s].values()):.3f}')
if 'ref_epoll' in per:
    lines += ['', 'Each server ÷ ref_epoll within each round (CPU per request; below 1 is cheaper):', '']
    for s in servers:
        if s == 'ref_epoll':
            continue
        ratios = [sum(per[s][k]) / sum(per['ref_epoll'][k]) for k in sorted(per[s], key=int) if k in per['ref_epoll']]
        lines.append(f'- {s}: ' + ', '.join(f'{x:.2f}' for x in ratios) + f' (median {statistics.median(ratios):.2f})')
open(out, 'w').write('\n'.join(lines) + '\n')
print('\n'.join(lines))
EOF
