#!/usr/bin/env bash
# Runs three server instances, each in a network namespace of its own, behind HAProxy with packaging/haproxy.cfg.
# Checks plain HTTP alone with no certificate; then, with one, failover, the connection cap, and unchanged answers over
# HTTP, HTTPS and HTTP/2.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 SERVER_BINARY" >&2; exit 2; }
server=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
here="$repo/tests/balancer"
instances=3

# Everything runs in a network namespace of the test's own, which holds HAProxy and one end of a
# veth pair per instance: nothing reaches the host's network, and the balancer's port is free.
if [ -z "${BALANCER_NETNS:-}" ]; then
    "$repo/scripts/setup.sh" haproxy python3 iproute2 curl openssl
    if ! unshare -n true 2>/dev/null; then
        echo "skipped: network namespaces need root"
        exit 77
    fi
    export BALANCER_NETNS=1
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$server"
fi

# Socket buffers in the test's namespaces grow to 128 KiB at most, not 4 and 32 MiB: the flood below
# stalls 600 downloads, which would otherwise hold 1.5 GiB of the host's memory in their buffers.
small_buffers() {  # small_buffers [ip netns exec NAMESPACE]
    "$@" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 131072" net.ipv4.tcp_rmem="4096 65536 131072"
}
small_buffers
# Named network namespaces are seen by the whole host: their names, like the work directory's, carry
# this run's process id.
work=$(mktemp -d "/tmp/balancer-$$-XXXXXX")
tag=fsbal-$$
instance_pid=()
haproxy_pid=""
watchdog_pid=""
load_pid=""
cleanup() {
    local pid i
    for pid in $watchdog_pid "${instance_pid[@]}" $haproxy_pid $load_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait
    for i in $(seq "$instances"); do ip netns delete "$tag-$i" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
# What a run killed outright left behind, once its process is gone.
for ns in $(ip netns list | awk '/^fsbal-[0-9]+-[0-9]+/ {print $1}'); do
    owner=${ns#fsbal-}
    kill -0 "${owner%-*}" 2>/dev/null || ip netns delete "$ns"
done
for dir in /tmp/balancer-[0-9]*-*; do
    owner=${dir#/tmp/balancer-}
    [ ! -d "$dir" ] || kill -0 "${owner%%-*}" 2>/dev/null || rm -rf "$dir"
done

. "$repo/tests/checks.sh"
verdicts() {  # verdicts FILE STATUS: shows the Python client's output and counts its verdict lines
    local fails
    cat "$1"
    fails=$(grep -c '^FAIL - ' "$1" || true)
    passed=$((passed + $(grep -c '^ok - ' "$1" || true)))
    failed=$((failed + fails))
    [ "$2" = 0 ] || [ "$fails" != 0 ] || check "the client ran to its end (exit status $2)" false
}
traffic() {  # traffic ARGS...: the Python client in the foreground
    local rc=0
    /usr/bin/python3 "$here/traffic.py" "$@" > "$work/traffic.out" || rc=$?
    verdicts "$work/traffic.out" "$rc"
}
stats() { /usr/bin/python3 "$here/traffic.py" stats --stats "$work/stats.sock"; }
served() { stats | awk -v s="$1" '$1 == s {print $3}'; }  # served NAME: requests the balancer sent it

# The tree, with fixed modification times: copied with them (cp -a, as rsync -a would), every
# instance answers a conditional request alike.
mtime=1700000000
tree=$work/tree
mkdir -p "$tree/docs/sub"
printf 'ok\n' > "$tree/health.txt"
printf 'Notes served by three instances behind one balancer.\n' > "$tree/notes.txt"
printf '0123456789abcdefghijABCDEFGHIJklmnopqrst' > "$tree/style.css"
head -c 12000 /dev/urandom > "$tree/medium.bin"
head -c 300000 /dev/urandom > "$tree/blob.bin"
head -c 8M /dev/urandom > "$tree/large.bin"
for name in a.txt b.css 'c d.html'; do printf '%s\n' "$name" > "$tree/docs/$name"; done
truncate -s 64M "$tree/big.bin"
find "$tree" -exec touch -h -d "@$mtime" {} +

address() { echo "198.18.$1.2"; }  # the benchmarking range, on links inside this test only
start_instance() {  # start_instance N: the server in its namespace, over its copy of the tree
    local i=$1
    # The instance dies with this script, should the script be killed before its clean-up.
    (cd "$work/tree-$i" && exec ip netns exec "$tag-$i" setpriv --pdeathsig KILL "$server" files) \
        2>>"$work/server-$i.err" &
    instance_pid[i]=$!
    # Killed on purpose later: no job notice from this shell.
    disown "$!"
    for _ in $(seq 100); do
        curl -sf -o /dev/null "http://$(address "$i"):55123/files/health.txt" && return 0
        sleep 0.05
    done
    echo "instance $i did not start:"
    cat "$work/server-$i.err"
    return 1
}
for i in $(seq "$instances"); do
    cp -a "$tree" "$work/tree-$i"
    ip netns add "$tag-$i"
    ip link add "veth$i" type veth peer name eth0 netns "$tag-$i"
    ip addr add "198.18.$i.1/24" dev "veth$i"
    ip link set "veth$i" up
    ip -n "$tag-$i" addr add "$(address "$i")/24" dev eth0
    ip -n "$tag-$i" link set eth0 up
    ip -n "$tag-$i" link set lo up
    small_buffers ip netns exec "$tag-$i"
    start_instance "$i"
done

# The shipped configuration with the test's addresses and a log on standard error; a second file
# adds the statistics socket the checks read.
cfg=$work/haproxy.cfg
config=$(<"$repo/packaging/haproxy.cfg")
substitute() {  # substitute OLD NEW: OLD must occur exactly once in the shipped configuration
    local count
    count=$(grep -cF -- "$1" <<<"$config" || true)
    [ "$count" = 1 ] || { echo "packaging/haproxy.cfg holds '$1' $count times, not once"; exit 1; }
    config=${config/"$1"/"$2"}
}
for i in $(seq "$instances"); do substitute "192.0.2.1$i:55123" "$(address "$i"):55123"; done
substitute "log /dev/log local0" "log stderr format raw local0"
printf '%s\n' "$config" > "$cfg"
if grep -E '^\s*server ' "$cfg" | grep -v ' 198\.18\.'; then
    echo "packaging/haproxy.cfg names servers besides the three the test replaces"
    exit 1
fi
printf 'global\n    stats socket %s mode 600 level admin\n' "$work/stats.sock" > "$work/stats.cfg"
server_setting() {  # server_setting NAME: its value on the default-server line
    awk -v k="$1" '$1 == "default-server" {for (i = 2; i < NF; i++) if ($i == k) print $(i + 1)}' "$cfg"
}
maxconn=$(server_setting maxconn)
pool=$(server_setting pool-max-conn)
request_timeout=$(awk '$1 == "timeout" && $2 == "http-request" {sub(/s$/, "", $3); print $3}' "$cfg")
check "the configuration caps each instance: maxconn '$maxconn', pool-max-conn '$pool'" \
    test -n "$maxconn" -a -n "$pool"
check "the configuration limits the time for a request head: '$request_timeout' s" test -n "$request_timeout"

# HAProxy in the test's environment less FILESERVER_CERT, plus the variables given.
start_haproxy() {  # start_haproxy [NAME=VALUE...]
    rm -f "$work/stats.sock"
    env -u FILESERVER_CERT "$@" haproxy -db -f "$cfg" -f "$work/stats.cfg" 2>>"$work/haproxy.log" &
    haproxy_pid=$!
    disown "$!"
    # HAProxy gives up root, which clears its parent-death signal: should this script be killed before
    # its clean-up, a watchdog ends HAProxy.
    (while kill -0 $$ 2>/dev/null; do sleep 1; done; kill -KILL "$haproxy_pid") &
    watchdog_pid=$!
    for _ in $(seq 100); do [ -S "$work/stats.sock" ] && return 0; sleep 0.05; done
    echo "HAProxy did not start:"
    cat "$work/haproxy.log"
    exit 1
}
stop_haproxy() {
    kill -KILL "$watchdog_pid" "$haproxy_pid"
    wait "$watchdog_pid" 2>/dev/null || true
    while kill -0 "$haproxy_pid" 2>/dev/null; do sleep 0.05; done
    haproxy_pid=""
    watchdog_pid=""
}
names=()
for i in $(seq "$instances"); do names+=("web$i"); done
wait_for() {  # wait_for STATUS NAME...: seconds until the balancer gives them STATUS, or "never"
    local status=$1
    shift
    /usr/bin/python3 "$here/traffic.py" wait --stats "$work/stats.sock" --status "$status" --timeout 20 "$@" ||
        echo never
}
curl_answer() {  # curl_answer OUT URL [CURL ARGS...]: OUT.status ("CODE HTTP/VERSION"), OUT.head, OUT.body
    local out=$1 url=$2
    shift 2
    # Empty where no answer comes (curl makes these files only as it gets one), and then no header lines.
    : > "$out.raw"
    : > "$out.body"
    curl -s -D "$out.raw" -o "$out.body" -w '%{http_code} HTTP/%{http_version}' "$@" "$url" > "$out.status" || true
    # Header lines without the status line and Date, names in lower case (HTTP/2 sends them so), sorted.
    tr -d '\r' < "$out.raw" | sed 1d |
        awk 'NF && tolower($0) !~ /^date:/ {i = index($0, ":"); print tolower(substr($0, 1, i)) substr($0, i + 1)}' |
        sort > "$out.head"
}
same_answer() {  # same_answer A B: the same status code, header lines and body bytes
    [ "$(cut -d' ' -f1 "$1.status")" = "$(cut -d' ' -f1 "$2.status")" ] &&
        cmp -s "$1.head" "$2.head" && cmp -s "$1.body" "$2.body"
}
balancer=http://127.0.0.1/files
direct=http://$(address 1):55123/files

echo "== as installed, with no certificate: plain HTTP only"
check "HAProxy accepts the configuration with no certificate" \
    env -u FILESERVER_CERT haproxy -c -q -f "$cfg" -f "$work/stats.cfg"
start_haproxy
up_after=$(wait_for UP "${names[@]}")
check "HAProxy finds all $instances instances healthy (after $up_after s)" test "$up_after" != never
curl_answer "$work/direct" "$direct/notes.txt"
curl_answer "$work/plain" "$balancer/notes.txt"
check "plain HTTP on port 80: $(<"$work/plain.status"), status, header lines and body as direct" \
    same_answer "$work/plain" "$work/direct"
https_rc=0
curl -s -o /dev/null "https://127.0.0.1/files/notes.txt" || https_rc=$?
check "nothing listens on port 443 (curl exit status $https_rc, 7 for a refused connection)" test "$https_rc" = 7
stop_haproxy

# The certificate as the README puts it in place: one PEM file with the certificate and its key, its
# path in FILESERVER_CERT in HAProxy's environment. A self-signed one, for the address the clients use.
echo "== with a certificate: HTTPS and HTTP/2 as well"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
install -d -m 700 "$work/certs"
cat "$work/cert.pem" "$work/key.pem" > "$work/certs/fileserver.pem"
chmod 600 "$work/certs/fileserver.pem"
tls_env=(FILESERVER_CERT="$work/certs/fileserver.pem")
check "HAProxy accepts the configuration with the certificate" \
    env "${tls_env[@]}" haproxy -c -q -f "$cfg" -f "$work/stats.cfg"
start_haproxy "${tls_env[@]}"
up_after=$(wait_for UP "${names[@]}")
check "HAProxy finds all $instances instances healthy again (after $up_after s)" test "$up_after" != never

echo "== answers through the balancer and direct"
traffic compare --balancer "$balancer" --stats "$work/stats.sock" --direct "$direct" --instances "$instances" \
    --mtime "$mtime"

echo "== answers over HTTPS, with HTTP/2 and HTTP/1.1, and direct"
modified=$(LC_ALL=C TZ=GMT date -d "@$mtime" '+%a, %d %b %Y %H:%M:%S GMT')
tls_cases=(  # what|path|curl arguments|status
    "whole small file|/notes.txt||200"
    "whole 8 MB file|/large.bin||200"
    "a range|/blob.bin|--range 1000-1999|206"
    "a 304|/blob.bin|--header If-Modified-Since: $modified|304"
)
for row in "${tls_cases[@]}"; do
    IFS='|' read -r what path extra status <<<"$row"
    extra_args=()
    [ -z "$extra" ] || { read -r flag value <<<"$extra"; extra_args=("$flag" "$value"); }
    curl_answer "$work/direct" "$direct$path" "${extra_args[@]}"
    check "$what: direct answer $(<"$work/direct.status")" grep -q "^$status " "$work/direct.status"
    for version in 2 1.1; do
        curl_answer "$work/tls" "https://127.0.0.1/files$path" --cacert "$work/cert.pem" "--http$version" \
            "${extra_args[@]}"
        check "$what over HTTPS: HTTP/$version negotiated ($(<"$work/tls.status"))" \
            grep -q " HTTP/$version\$" "$work/tls.status"
        check "$what over HTTPS with HTTP/$version: status, header lines and body as direct" \
            same_answer "$work/tls" "$work/direct"
        same_answer "$work/tls" "$work/direct" || diff "$work/direct.head" "$work/tls.head" || true
    done
done
curl_answer "$work/plain" "http://127.0.0.1/files/notes.txt"
check "plain HTTP is still served on port 80 ($(<"$work/plain.status"))" grep -q '^200 ' "$work/plain.status"

echo "== load while instance 2 is killed and started again"
setpriv --pdeathsig KILL /usr/bin/python3 "$here/traffic.py" load --balancer "$balancer" --direct "$direct" \
    --tree "$tree" --mtime "$mtime" --stop-file "$work/stop" --max-seconds 90 > "$work/load.out" &
load_pid=$!
sleep 3
before_kill=()
for name in "${names[@]}"; do before_kill+=("$(served "$name")"); done
kill -KILL "${instance_pid[2]}"
echo "killed instance 2 after it had taken ${before_kill[1]} requests"
down_after=$(wait_for DOWN web2)
check "the balancer marks the killed instance down (after $down_after s)" test "$down_after" != never
sleep 2
start_instance 2
up_after=$(wait_for UP web2)
check "the restarted instance is back after its health checks ($up_after s)" test "$up_after" != never
back=$(served web2)
total_back=0
for name in "${names[@]}"; do total_back=$((total_back + $(served "$name"))); done
sleep 4
touch "$work/stop"
load_rc=0
wait "$load_pid" || load_rc=$?
load_pid=""
verdicts "$work/load.out" "$load_rc"
stats > "$work/stats.end"
total_end=$(awk '$1 ~ /^web/ {n += $3} END {print n}' "$work/stats.end")
echo "per instance (requests taken, retries, redispatches):"
awk '$1 ~ /^web/ {printf "  %s: %s requests, %s retries, %s redispatches\n", $1, $3, $4, $5}' "$work/stats.end"
for n in "${!names[@]}"; do
    check "${names[n]} served before the kill (${before_kill[n]} requests)" test "${before_kill[n]}" -gt 0
done
after=$(($(served web2) - back))
share=$((total_end - total_back))
echo "after its return instance 2 took $after of $share requests"
# Round robin gives it a third; a fifth allows for the few requests under way when it came back.
check "the restarted instance serves again: $after of $share requests" \
    test $((after * 5)) -ge "$share" -a "$share" -gt 0

echo "== a download cut by a dying instance, resumed"
traffic cut --balancer "$balancer" --stats "$work/stats.sock" --pids "$(IFS=,; echo "${instance_pid[*]}")" \
    --tree "$tree"
killed=$(awk '/^killed instance/ {print $3}' "$work/traffic.out")
[ -z "$killed" ] || start_instance "$killed"
[ "$(wait_for UP "${names[@]}")" != never ] || check "all instances up again before the flood" false

echo "== 2,000 idle and slow connections"
allowed=$((maxconn + pool + 1))  # requests at once, idle pool, one health check
echo "allowed per instance: $maxconn requests at once + $pool idle + 1 health check = $allowed connections"
traffic flood --balancer "$balancer" --stats "$work/stats.sock" --pids "$(IFS=,; echo "${instance_pid[*]}")" \
    --allowed "$allowed" --request-timeout "${request_timeout:-0}"

if [ "$failed" -ne 0 ]; then
    for i in $(seq "$instances"); do echo "--- instance $i stderr"; cat "$work/server-$i.err"; done
    echo "--- last lines of HAProxy's log"
    tail -n 30 "$work/haproxy.log"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
