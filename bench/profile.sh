#!/usr/bin/env bash
# Profiles the server beside its peers: CPU split and syscalls per request, and callgrind's instructions per request; writes bench/results/profile.md.
#
# Usage: bench/profile.sh
# Environment: SCENARIOS (a subset of "a e f g c d", as in bench/compare.sh), SECONDS_PLAIN (default 5), SECONDS_STRACE (default 5), SECONDS_CALLGRIND (default 10), TOP (default 15),
#              KEEP=1 to keep the temporary tree with the raw strace and callgrind output.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
. "$bench/serving.sh"
SECONDS_PLAIN=${SECONDS_PLAIN:-5}
SECONDS_STRACE=${SECONDS_STRACE:-5}
SECONDS_CALLGRIND=${SECONDS_CALLGRIND:-10}
TOP=${TOP:-15}
SCENARIOS=${SCENARIOS:-a e f g c d}

run_under_callgrind_in_own_network "$@"
work=$(mktemp -d /tmp/bench-profile.XXXXXX)
chmod 755 "$work"
"$bench/fixture.sh" "$work"
server_bin="$repo/build-bench-profile/server"
declare -A port=([ours]=55123 [nginx]=55124 [lighttpd]=55125 [h2o]=55126)
# The scenarios of bench/compare.sh that are profiled, and the peers each is compared with.
read -r -a scenario_ids <<<"$SCENARIOS"
declare -A path=([a]=/files/1k.txt [c]=/files/64k.txt [d]=/files/10m.bin [e]=/files/1k.txt [f]=/files/64k.txt
    [g]=/files/list100/)
declare -A header=([e]='If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT' [f]='Range: bytes=100-20099')
declare -A conns=([a]=64 [c]=64 [d]=8 [e]=64 [f]=64 [g]=64)
declare -A peers=([a]=nginx [c]="nginx lighttpd" [d]=nginx [e]=nginx [f]=nginx [g]="nginx h2o")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; fi
    if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
out="$bench/results/profile.md"
mkdir -p "$bench/results"

# Starts a server on CPU 0; any further arguments are a command that runs it (valgrind).
start() {
    local s=$1
    shift
    start_serving "$s" "$work/$s" "$work" "${port[$s]}" "$@"
}

# Completed requests of one wrk run, one thread on CPU 1.
load() {
    local s=$1 id=$2 seconds=$3 args=()
    [ -n "${header[$id]:-}" ] && args=(-H "${header[$id]}")
    taskset -c 1 wrk -t1 -c"${conns[$id]}" -d"${seconds}s" --timeout 30s -s "$bench/wrk_report.lua" "${args[@]}" \
        "http://127.0.0.1:${port[$s]}${path[$id]}" | sed -n 's/^WRK requests=\([0-9]*\).*/\1/p'
}

# User and system clock ticks of a process and its children, as "user system".
ticks() {
    local p u=0 k=0 f
    for p in "$1" $(pgrep -P "$1"); do
        [ -r "/proc/$p/stat" ] || continue
        read -r -a f < <(sed 's/.*) //' "/proc/$p/stat")
        u=$((u + ${f[11]:-0}))
        k=$((k + ${f[12]:-0}))
    done
    echo "$u $k"
}

# Without a tracer: how the server's CPU time splits between user space and the kernel.
split_table() {
    local id=$1 s requests
    echo "| server | requests/s | req/CPU-s | user | system |"
    echo "|---|---:|---:|---:|---:|"
    for s in ours ${peers[$id]}; do
        start "$s"
        local t0 t1
        read -r -a t0 < <(ticks "$server_pid")
        requests=$(load "$s" "$id" "$SECONDS_PLAIN")
        read -r -a t1 < <(ticks "$server_pid")
        stop_server
        awk -v r="$requests" -v d="$SECONDS_PLAIN" -v u=$((t1[0] - t0[0])) -v k=$((t1[1] - t0[1])) \
            -v hz="$(getconf CLK_TCK)" -v s="$s" 'BEGIN {
                printf "| %s | %.0f | %.0f | %.0f %% | %.0f %% |\n", s, r / d, r / ((u + k) / hz), 100 * u / (u + k), 100 * k / (u + k) }'
    done
}

# Syscalls per request, from strace attached to every thread of the serving process.
strace_table() {
    local id=$1 s tracee requests
    declare -A count
    local names=() servers=(ours ${peers[$id]})
    for s in "${servers[@]}"; do
        start "$s"
        tracee=$server_pid
        [ "$s" = nginx ] && tracee=$(pgrep -P "$server_pid" | head -1)
        local tasks=()
        for t in /proc/"$tracee"/task/*; do tasks+=(-p "${t##*/}"); done
        strace -c -f -o "$work/strace.$id.$s" "${tasks[@]}" 2>/dev/null &
        local strace_pid=$!
        sleep 1
        requests=$(load "$s" "$id" "$SECONDS_STRACE")
        kill -INT "$strace_pid"
        wait "$strace_pid" || true
        stop_server
        count[$s.requests]=$requests
        while read -r calls name; do
            count[$s.$name]=$calls
            [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
        # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
        done < <(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {print $4, $NF}' "$work/strace.$id.$s")
    done
    local n line
    echo -n "Requests traced:"
    for s in "${servers[@]}"; do echo -n " $s ${count[$s.requests]}"; done
    echo .
    echo
    echo "| syscall |$(printf ' %s per request |' "${servers[@]}")"
    echo "|---|$(printf -- '---:|%.0s' "${servers[@]}")"
    for s in "${servers[@]}"; do
        count[$s.**all**]=0
        for n in "${names[@]}"; do count[$s.**all**]=$((count[$s.**all**] + ${count[$s.$n]:-0})); done
    done
    row() {
        line="| $1 |"
        for s in "${servers[@]}"; do
            line+=$(awk -v c="${count[$s.$1]:-0}" -v r="${count[$s.requests]}" 'BEGIN {printf " %.3f |", c / r}')
        done
        echo "$line"
    }
    for n in "${names[@]}"; do row "$n"; done | sort -t'|' -k3 -rn
    row "**all**"
}

# Instructions per request of the hottest functions, self and inclusive, under callgrind.
callgrind_table() {
    local id=$1 requests dump="$work/callgrind.$1.out"
    # Valgrind runs one thread at a time and keeps its turn while a thread waits in io_uring_enter,
    # so a loop waiting on its completion ring would starve the accept thread: under it, the loop
    # waits for readiness, as where the kernel has no provided buffers.
    start ours "$repo/build-bench-profile/tests/ring_filter" no-completions \
        valgrind --tool=callgrind --callgrind-out-file="$dump"
    # Start-up is left out: counting restarts just before the load.
    callgrind_control -z "$server_pid" >/dev/null
    requests=$(load ours "$id" "$SECONDS_CALLGRIND")
    stop_server
    echo "Requests under callgrind: $requests, the loop waiting for readiness (valgrind cannot wait on its" \
        "completion ring). Instructions (Ir) per request; *self* excludes callees," \
        "inlined code counts for the function it was inlined into."
    echo
    python3 "$bench/callgrind_top.py" "$dump" "$requests" "$TOP"
}

{
    echo "<!-- Generated by bench/profile.sh: where the server spends its time per request. -->"
    echo "# Profile of the server"
    echo
    echo "Generated by \`bench/profile.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'); load average at start" \
        "$(cut -d' ' -f1-3 /proc/loadavg). Server on CPU 0, wrk -t1 on CPU 1; counts are divided by the" \
        "requests wrk completed (the connections' set-up included)."
    for id in "${scenario_ids[@]}"; do
        echo
        echo "## Scenario ($id): GET ${path[$id]}${header[$id]:+ with ${header[$id]}}, ${conns[$id]} connections"
        echo
        echo "### CPU time, untraced (${SECONDS_PLAIN} s)"
        echo
        split_table "$id"
        echo
        echo "### System calls (strace -c -f, ${SECONDS_STRACE} s)"
        echo
        strace_table "$id"
        # The files' own bytes are kernel work; their instruction profile adds nothing to (a)'s.
        [ "$id" = c ] || [ "$id" = d ] && continue
        echo
        echo "### Instructions (valgrind --tool=callgrind, ${SECONDS_CALLGRIND} s)"
        echo
        callgrind_table "$id"
    done
} >"$out"
echo "wrote $out"
