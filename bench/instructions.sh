#!/usr/bin/env bash
# User-space instructions per request under callgrind, the server beside nginx, h2o and lighttpd, for four scenarios; writes bench/results/instructions.md.
#
# Usage: bench/instructions.sh
# Environment: SECONDS_LOAD (seconds of wrk per run, default 10), SERVERS (a subset of "ours nginx h2o lighttpd"),
#              SCENARIOS (a subset of "get 304 range listing"), OUT (the Markdown file, default
#              bench/results/instructions.md), KEEP=1 to keep the temporary tree with the callgrind output.
#
# Instruction counts hardly depend on the machine's load, so on a shared machine they are the figure to
# steer by. Each server is started afresh under callgrind for every scenario: once for the load (64
# keep-alive connections from wrk -t1) and once idle (started, one request, stopped). The idle run's
# instructions are subtracted from the loaded run's and the rest divided by the requests wrk completed:
# start-up and shutdown drop out, the connections' set-up stays in.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
. "$bench/serving.sh"
SECONDS_LOAD=${SECONDS_LOAD:-10}
SERVERS=${SERVERS:-ours nginx h2o lighttpd}
SCENARIOS=${SCENARIOS:-get 304 range listing}
OUT=${OUT:-$bench/results/instructions.md}

run_under_callgrind_in_own_network "$@"
# What was built: the commit, and whether the tree differed from it.
built="$(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- . 2>/dev/null || echo ' with changes')"
work=$(mktemp -d /tmp/bench-instructions.XXXXXX)
chmod 755 "$work"
"$bench/fixture.sh" "$work"
server_bin="$repo/build-bench-profile/server"
declare -A port=([ours]=55123 [nginx]=55124 [lighttpd]=55125 [h2o]=55126)
declare -A path=([get]=/files/1k.txt [304]=/files/1k.txt [range]=/files/64k.txt [listing]=/files/list100/)
declare -A header=([304]='If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT' [range]='Range: bytes=1000-1999')
declare -A title=([get]='GET 1 KiB file' [304]='If-Modified-Since -> 304' [range]='Range bytes=1000-1999 of 64 KiB -> 206'
    [listing]='listing of 100 entries')
declare -A expected_status=([get]=200 [304]=304 [range]=206 [listing]=200)
read -r -a servers <<<"$SERVERS"
read -r -a scenarios <<<"$SCENARIOS"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; fi
    if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$(dirname "$OUT")"

# Starts `server` under callgrind, each process of it writing its counts into `dumps`.
start_counted() {
    local s=$1 dumps=$2
    # Processes that drop privileges (h2o runs as nobody) write their counts there too.
    mkdir -p "$dumps"
    chmod 777 "$dumps"
    local valgrind=(valgrind --tool=callgrind --callgrind-out-file="$dumps/callgrind.%p")
    if [ "$s" = ours ]; then
        # Valgrind runs one thread at a time and keeps its turn while a thread waits in
        # io_uring_enter: under it, the loop waits for readiness, as bench/profile.sh runs it.
        start_serving ours "$work/ours" "$work" "${port[ours]}" "$repo/build-bench-profile/tests/ring_filter" \
            no-completions "${valgrind[@]}"
    else
        start_serving "$s" "$work/$s" "$work" "${port[$s]}" "${valgrind[@]}"
    fi
    # Callgrind creates its file at start, writable by its owner only, and writes it at exit: a
    # process that has switched to nobody by then can still write it.
    chown nobody "$dumps"/callgrind.*
}

# All instructions the processes of one run executed (every thread, every forked worker).
instructions() {
    local f total=0 n
    for f in "$1"/callgrind.*; do
        n=$(awk '/^totals:/ {t = $2} /^summary:/ {s = $2} END {print t ? t : s}' "$f")
        total=$((total + ${n:-0}))
    done
    echo "$total"
}

# Instructions per request of one server in one scenario, as "per_request requests loaded idle".
measure() {
    local s=$1 id=$2 args=() requests loaded idle
    [ -n "${header[$id]:-}" ] && args=(-H "${header[$id]}")
    local status run="$work/$id.$s"

    start_counted "$s" "$run.idle"
    stop_server
    idle=$(instructions "$run.idle")

    start_counted "$s" "$run.load"
    status=$(curl -s -o /dev/null -w '%{http_code}' "${args[@]}" "http://127.0.0.1:${port[$s]}${path[$id]}")
    if [ "$status" != "${expected_status[$id]}" ]; then
        echo "$s answered $status to the $id scenario, not ${expected_status[$id]}" >&2
        exit 1
    fi
    requests=$(taskset -c 1 wrk -t1 -c64 -d"${SECONDS_LOAD}s" --timeout 60s -s "$bench/wrk_report.lua" "${args[@]}" \
        "http://127.0.0.1:${port[$s]}${path[$id]}" | sed -n 's/^WRK requests=\([0-9]*\).*/\1/p')
    stop_server
    loaded=$(instructions "$run.load")
    # The loaded run made one request more than wrk's (the check above) beside the idle run's one.
    awk -v l="$loaded" -v i="$idle" -v r="$requests" 'BEGIN {printf "%.0f %d %d %d\n", (l - i) / (r + 1), r, l, i}'
}

declare -A result
details=()
for id in "${scenarios[@]}"; do
    for s in "${servers[@]}"; do
        read -r per requests loaded idle < <(measure "$s" "$id")
        result[$id.$s]=$per
        details+=("| ${title[$id]} | $s | $requests | $loaded | $idle | $per |")
        echo "$id $s: $per instructions per request ($requests requests)" >&2
    done
done

version() {
    case $1 in
    ours) echo "this server" ;;
    nginx) echo "nginx $(nginx -v 2>&1 | sed -n 's|.*nginx/\([0-9]*\.[0-9]*\).*|\1|p')" ;;
    h2o) echo "h2o $(h2o --version | sed -n 's|^h2o version \([0-9]*\.[0-9]*\).*|\1|p')" ;;
    lighttpd) echo "lighttpd $(lighttpd -v | sed -n 's|^lighttpd/\([0-9]*\.[0-9]*\).*|\1|p')" ;;
    esac
}
# 1234567 -> 1,234,567
commas() { echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'; }
peers=()
for s in "${servers[@]}"; do [ "$s" = ours ] || peers+=("$s"); done
{
    echo "<!-- Generated by bench/instructions.sh: user-space instructions per request under callgrind. -->"
    echo "# Instructions per request"
    echo
    echo "Generated by \`bench/instructions.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') for" \
        "$built:" \
        "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(valgrind --version)." \
        "User-space instructions (callgrind Ir, every thread and process) per request; each server started" \
        "afresh under callgrind for each scenario, ${SECONDS_LOAD} s of wrk -t1 with 64 keep-alive connections," \
        "an idle run (start, one request, stop) subtracted. This server waits for readiness (callgrind" \
        "cannot wait on its completion ring); the peers run as configured in \`bench/peers/\`."
    echo
    line="| scenario |"
    rule="|---|"
    for s in "${servers[@]}"; do
        line+=" $(version "$s") |"
        rule+="---:|"
    done
    if [ ${#peers[@]} -gt 0 ] && [[ " ${servers[*]} " == *" ours "* ]]; then
        line+=" best peer | this ÷ best |"
        rule+="---:|---:|"
    fi
    echo "$line"
    echo "$rule"
    for id in "${scenarios[@]}"; do
        line="| ${title[$id]} |"
        for s in "${servers[@]}"; do line+=" $(commas "${result[$id.$s]}") |"; done
        if [ ${#peers[@]} -gt 0 ] && [[ " ${servers[*]} " == *" ours "* ]]; then
            best=""
            for s in "${peers[@]}"; do
                if [ -z "$best" ] || [ "${result[$id.$s]}" -lt "$best" ]; then best=${result[$id.$s]}; fi
            done
            line+=" $(commas "$best") | $(awk -v o="${result[$id.ours]}" -v b="$best" 'BEGIN {printf "%.2f", o / b}') |"
        fi
        echo "$line"
    done
    echo
    echo "Raw counts: the loaded run's and the idle run's instructions, and the requests wrk completed."
    echo
    echo "| scenario | server | requests | loaded Ir | idle Ir | Ir per request |"
    echo "|---|---|---:|---:|---:|---:|"
    printf '%s\n' "${details[@]}"
} >"$OUT"
echo "wrote $OUT"
