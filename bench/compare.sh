#!/usr/bin/env bash
# Benchmarks the server against nginx, lighttpd and h2o on one fixed file tree; writes bench/results/.
#
# Usage: bench/compare.sh          (RUNS=3 DURATION=10 by default)
#        RUNS=1 DURATION=3 bench/compare.sh   for a quick look
# Environment: RUNS, DURATION (seconds per run), WARMUP (seconds, 0 for none), IDLE_CONNECTIONS (0 skips that part),
#              SERVERS (a subset of "ours before nginx lighttpd h2o"), SCENARIOS (a subset of "a b c d D e f g"), OUT (directory for the results, default
#              bench/results/), KEEP=1 to keep the temporary tree,
#              BEFORE (a git revision: its server runs as "before" beside ours, by default among SERVERS).
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench")
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-1}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
SERVERS=${SERVERS:-ours ${BEFORE:+before }nginx lighttpd h2o}
SCENARIOS=${SCENARIOS:-a b c d D e f g}
OUT=${OUT:-$bench/results}
mkdir -p "$OUT"
before_build=$repo/build-bench-before

if [ "${BENCH_INNER:-}" != 1 ]; then
    "$repo/scripts/setup.sh" wrk nginx-light lighttpd h2o curl python3 iproute2 util-linux
    cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
    nice cmake --build "$repo/build-bench" --target server -j"$(nproc)" >/dev/null
    if [[ " $SERVERS " == *" before "* ]]; then
        if [ -z "${BEFORE:-}" ]; then echo "SERVERS names before, but BEFORE (a git revision) is not set" >&2; exit 1; fi
        BEFORE=$(git -C "$repo" rev-parse --verify "$BEFORE^{commit}")
        export BEFORE
        # The revision's tree lives only while its server builds; the build stays beside build-bench.
        before_src=$(mktemp -d /tmp/bench-before.XXXXXX)
        trap 'git -C "$repo" worktree remove --force "$before_src"' EXIT
        git -C "$repo" worktree add --quiet --detach "$before_src" "$BEFORE"
        rm -rf "$before_build"
        cmake -S "$before_src" -B "$before_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        nice cmake --build "$before_build" --target server -j"$(nproc)" >/dev/null
        git -C "$repo" worktree remove --force "$before_src"
        trap - EXIT
        c++ -std=c++20 -O2 -Wall -Wextra -shared -fPIC -o "$before_build/bind_port.so" "$bench/bind_port.cpp" -ldl
    fi
    # A network namespace of its own: the fixed port cannot collide with a teammate's server.
    if unshare -n true 2>/dev/null; then
        exec unshare -n env BENCH_INNER=1 BENCH_NETNS=1 "$0" "$@"
    fi
    echo "note: no private network namespace available; using the host's loopback" >&2
    exec env BENCH_INNER=1 "$0" "$@"
fi

[ "${BENCH_NETNS:-}" = 1 ] && ip link set lo up
# The server, the peers and the clients all inherit this; 10,000 idle connections need it.
hard=$(ulimit -Hn)
ulimit -n "$([ "$hard" = unlimited ] && echo 65536 || echo "$hard")"
if [ "$(nproc --all)" -lt 2 ]; then echo "needs at least 2 CPUs (server on 0, client on 1)" >&2; exit 1; fi

work=$(mktemp -d /tmp/bench.XXXXXX)
chmod 755 "$work"
"$bench/fixture.sh" "$work"
raw="$work/raw.tsv"
idle="$work/idle.tsv"
checks="$work/checks.tsv"
meta="$work/meta.txt"
printf 'scenario\tserver\trun\trequests\tbytes\tduration_us\tcpu_ticks\tpeak_rss_kb\tcpu0_other_pct\tconnect\tread\twrite\tstatus\ttimeout\n' >"$raw"
printf 'server\theld\tfailed\trss_before_kb\trss_after_kb\n' >"$idle"
printf 'scenario\tserver\tresult\n' >"$checks"

declare -A port=([ours]=55123 [nginx]=55124 [lighttpd]=55125 [h2o]=55126 [before]=55127)
declare -A pid serve_pid
read -ra servers <<<"$SERVERS"

stop_servers() {
    for s in "${!pid[@]}"; do kill "${pid[$s]}" 2>/dev/null || true; done
    for s in "${!pid[@]}"; do wait "${pid[$s]}" 2>/dev/null || true; done
}
cleanup() {
    stop_servers
    if [ "${KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The peers' configurations come from templates; nothing outside the temporary tree is touched.
config() {
    local s=$1 dir="$work/$s"
    mkdir -p "$dir"
    sed -e "s|@DIR@|$dir|g; s|@ROOT@|$work|g; s|@PORT@|${port[$s]}|g" "$bench/peers/$s.conf.in" >"$dir/$s.conf"
}

start_server() {
    local s=$1
    case $s in
    ours)
        (cd "$work/files" && exec taskset -c 0 "$repo/build-bench/server" files) >"$work/ours.log" 2>&1 &
        pid[$s]=$!
        ;;
    before)
        # Every build of the server binds the same fixed port; the preloaded shim moves this one's.
        (cd "$work/files" && BENCH_BIND_PORT=${port[$s]} LD_PRELOAD=$before_build/bind_port.so \
            exec taskset -c 0 "$before_build/server" files) >"$work/before.log" 2>&1 &
        pid[$s]=$!
        ;;
    nginx)
        config nginx
        taskset -c 0 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
        pid[$s]=$!
        ;;
    lighttpd)
        config lighttpd
        taskset -c 0 lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
        pid[$s]=$!
        ;;
    h2o)
        config h2o
        # h2o started as root runs as nobody and writes its pid file after the switch.
        chown nobody "$work/h2o"
        taskset -c 0 h2o -c "$work/h2o/h2o.conf" >"$work/h2o/stdout.log" 2>&1 &
        pid[$s]=$!
        ;;
    esac
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:${port[$s]}/files/1k.txt" && break
        sleep 0.1
    done
    # The process whose memory counts is the one that serves: nginx's worker, otherwise the server itself.
    serve_pid[$s]=${pid[$s]}
    if [ "$s" = nginx ]; then serve_pid[$s]=$(pgrep -P "${pid[$s]}" | head -1); fi
    echo "$s: pid ${pid[$s]}, serving pid ${serve_pid[$s]}, $(taskset -cp "${serve_pid[$s]}" | sed 's/.*: //;s/^/CPUs /')"
}

# CPU clock ticks (user + system) of a process and all its descendants.
tree_ticks() {
    local total=0 p
    for p in $(descendants "$1"); do
        [ -r "/proc/$p/stat" ] || continue
        total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
    done
    echo "$total"
}
descendants() {
    local c
    echo "$1"
    for c in $(pgrep -P "$1"); do descendants "$c"; done
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Busy (user, nice, system, steal) and total ticks of CPU 0, to tell how much of it something
# other than the server took; interrupt time is left out, as it is charged to no process.
cpu0_ticks() { awk '$1 == "cpu0" {print $2+$3+$4+$9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }

# Scenarios: id, path, connections, extra request header, expected status, body check.
read -r -a scenario_ids <<<"$SCENARIOS"
# D is d with bench/bulk_client.py in wrk's place: wrk's 8 KiB reads, not the server, bound d here.
declare -A s_path=([a]=/files/1k.txt [b]=/files/1k.txt [c]=/files/64k.txt [d]=/files/10m.bin [D]=/files/10m.bin
    [e]=/files/1k.txt [f]=/files/64k.txt [g]=/files/list100/)
declare -A s_conns=([a]=64 [b]=1000 [c]=64 [d]=8 [D]=8 [e]=64 [f]=64 [g]=64)
declare -A s_header=([e]='If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT' [f]='Range: bytes=100-20099')
declare -A s_status=([a]=200 [b]=200 [c]=200 [d]=200 [D]=200 [e]=304 [f]=206 [g]=200)
declare -A s_body=([a]=prefix:FIXTURE-1K [b]=prefix:FIXTURE-1K [c]=prefix:FIXTURE-64K [d]=prefix:FIXTURE-10M
    [D]=prefix:FIXTURE-10M
    [e]=empty [f]=range:64k.txt:100:20000 [g]=contains:entry-42.txt)

# One request with curl: the status and a piece of the body must be as expected.
check() {
    local s=$1 id=$2 path=$3 status=$4 body=$5 header=${6:-} out="$work/check.body" got
    local args=()
    [ -n "$header" ] && args=(-H "$header")
    # curl leaves the file alone when there is no body.
    rm -f "$out"
    touch "$out"
    got=$(curl -s -o "$out" -w '%{http_code}' "${args[@]}" "http://127.0.0.1:${port[$s]}$path" || true)
    local ok=1
    [ "$got" = "$status" ] || ok=0
    case $body in
    prefix:*) [ "$(head -n 1 "$out")" = "${body#prefix:}" ] || ok=0 ;;
    contains:*) grep -qF "${body#contains:}" "$out" || ok=0 ;;
    empty) [ ! -s "$out" ] || ok=0 ;;
    range:*)
        IFS=: read -r _ file skip count <<<"$body"
        cmp -s "$out" <(tail -c +$((skip + 1)) "$work/files/$file" | head -c "$count") || ok=0
        ;;
    esac
    if [ $ok = 1 ]; then
        printf '%s\t%s\tok\n' "$id" "$s" >>"$checks"
    else
        printf '%s\t%s\tFAILED (status %s)\n' "$id" "$s" "$got" >>"$checks"
        echo "CHECK FAILED: $s, $id $path: status $got (expected $status), body check $body; first bytes:" >&2
        head -c 200 "$out" >&2
        echo >&2
    fi
}

run_wrk() {
    local s=$1 id=$2 seconds=$3
    if [ "$id" = D ]; then
        taskset -c 1 python3 "$bench/bulk_client.py" 127.0.0.1 "${port[$s]}" "${s_path[$id]}" "${s_conns[$id]}" "$seconds"
        return
    fi
    local args=(-t1 -c"${s_conns[$id]}" -d"${seconds}s" --timeout 10s -s "$bench/wrk_report.lua")
    [ -n "${s_header[$id]:-}" ] && args+=(-H "${s_header[$id]}")
    taskset -c 1 wrk "${args[@]}" "http://127.0.0.1:${port[$s]}${s_path[$id]}"
}

measure() {
    local s=$1 id=$2 run=$3 out="$work/wrk.out"
    # Writing 5 resets the peak RSS to the current RSS, so each run reports its own peak.
    echo 5 >"/proc/${serve_pid[$s]}/clear_refs"
    local before after c0 c1
    read -r -a c0 < <(cpu0_ticks)
    before=$(tree_ticks "${pid[$s]}")
    run_wrk "$s" "$id" "$DURATION" >"$out" 2>&1 || true
    after=$(tree_ticks "${pid[$s]}")
    read -r -a c1 < <(cpu0_ticks)
    local hwm ticks=$((after - before)) total=$((c1[1] - c0[1]))
    hwm=$(status_kb "${serve_pid[$s]}" VmHWM)
    local other=$(((c1[0] - c0[0] - ticks) * 100 / (total > 0 ? total : 1)))
    ((other < 0)) && other=0
    local line
    line=$(grep '^WRK ' "$out" || true)
    if [ -z "$line" ]; then
        echo "wrk failed for $s, scenario $id:" >&2
        cat "$out" >&2
        return
    fi
    declare -A v
    for kv in ${line#WRK }; do v[${kv%%=*}]=${kv#*=}; done
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$s" "$run" "${v[requests]}" "${v[bytes]}" \
        "${v[duration_us]}" "$ticks" "$hwm" "$other" "${v[connect]}" "${v[read]}" "${v[write]}" "${v[status]}" \
        "${v[timeout]}" >>"$raw"
    local errors=$((v[connect] + v[read] + v[write] + v[status] + v[timeout]))
    printf '  %-8s run %s: %8d req/s, server CPU %3d%%, other load on CPU 0 %2d%%%s\n' "$s" "$run" \
        $((v[requests] * 1000000 / v[duration_us])) $((ticks * 100 * 1000000 / $(getconf CLK_TCK) / v[duration_us])) \
        "$other" "$([ $errors = 0 ] || echo ", ERRORS: connect ${v[connect]} read ${v[read]} write ${v[write]} non-2xx/3xx ${v[status]} timeout ${v[timeout]}")"
}

hold_idle() {
    local s=$1 before after line
    before=$(status_kb "${serve_pid[$s]}" VmRSS)
    coproc IDLE { taskset -c 1 python3 "$bench/idle_clients.py" 127.0.0.1 "${port[$s]}" /files/1k.txt "$IDLE_CONNECTIONS"; }
    local idle_pid=$IDLE_PID
    read -r line <&"${IDLE[0]}"
    # Let the server settle: buffers freed after the answers, lazy frees done.
    sleep 2
    after=$(status_kb "${serve_pid[$s]}" VmRSS)
    local to_client=${IDLE[1]}
    exec {to_client}>&-
    wait "$idle_pid" || true
    local held=${line#*held=}
    held=${held%% *}
    printf '%s\t%s\t%s\t%s\t%s\n' "$s" "$held" "${line##*failed=}" "$before" "$after" >>"$idle"
    echo "  $s: $line, VmRSS $before -> $after KiB"
}

{
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc --all) CPUs"
    echo "kernel=$(uname -r)"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "runs=$RUNS"
    echo "duration=$DURATION"
    echo "idle_connections=$IDLE_CONNECTIONS"
    echo "netns=${BENCH_NETNS:-0}"
    echo "nginx=$(nginx -v 2>&1 | sed 's/.*\///')"
    echo "lighttpd=$(lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p')"
    echo "h2o=$(h2o --version | sed -n 's/^h2o version //p')"
    echo "wrk=$(dpkg-query -W -f='${Version}' wrk)"
    echo "servers=$SERVERS"
    if [[ " $SERVERS " == *" before "* ]]; then echo "before=$(git -C "$repo" log -1 --format='%h (%s)' "$BEFORE")"; fi
} >"$meta"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for s in "${servers[@]}"; do start_server "$s"; done

echo "== checks"
for id in "${scenario_ids[@]}"; do
    for s in "${servers[@]}"; do
        check "$s" "$id" "${s_path[$id]}" "${s_status[$id]}" "${s_body[$id]}" "${s_header[$id]:-}"
    done
done
for s in "${servers[@]}"; do check "$s" index /files/indexed/ 200 contains:FIXTURE-INDEX; done
awk -F'\t' 'NR > 1 && $3 != "ok" {bad++} END {print (bad ? bad : 0) " failed checks"}' "$checks"

n=${#servers[@]}
for i in "${!scenario_ids[@]}"; do
    id=${scenario_ids[$i]}
    echo "== scenario $id: ${s_path[$id]}, ${s_conns[$id]} connections${s_header[$id]:+, ${s_header[$id]}} (load $(cut -d' ' -f1-3 /proc/loadavg))"
    if ((WARMUP > 0)); then
        for s in "${servers[@]}"; do run_wrk "$s" "$id" "$WARMUP" >/dev/null 2>&1 || true; done
    fi
    for run in $(seq "$RUNS"); do
        # Each run starts with a different server, so no server always follows the same one.
        for k in $(seq 0 $((n - 1))); do
            s=${servers[$(((k + run - 1 + i) % n))]}
            measure "$s" "$id" "$run"
        done
    done
done

if ((IDLE_CONNECTIONS > 0)); then
    echo "== $IDLE_CONNECTIONS idle keep-alive connections"
    for s in "${servers[@]}"; do hold_idle "$s"; done
fi
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$meta"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

stop_servers
pid=()  # already stopped: nothing left for the exit trap
{
    echo "# Every run of the latest bench/compare.sh; results.md beside this file summarises them."
    cat "$raw"
} >"$OUT/results-raw.tsv"
python3 "$bench/report.py" "$work" "$OUT/results.md" "$OUT/ratios.svg"
echo "wrote $OUT/results.md, $OUT/ratios.svg and $OUT/results-raw.tsv"
