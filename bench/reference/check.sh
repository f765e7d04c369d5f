#!/usr/bin/env bash
# Builds the reference servers and checks, each alone in a network namespace on port 55123, that every head
# gets exactly the fixed answer; then a few seconds of wrk on each to see that it holds up under load.
#
# Usage: bench/reference/check.sh
# Environment: BUILD (build directory, default build-reference), WRK_SECONDS (default 3, 0 skips wrk)
set -euo pipefail
ref=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$ref/../.." && pwd)
BUILD=${BUILD:-$repo/build-reference}
WRK_SECONDS=${WRK_SECONDS:-3}
port=55123

if [ "${CHECK_INNER:-}" != 1 ]; then
    "$repo/scripts/setup.sh" wrk curl python3 iproute2 util-linux
    cmake -S "$ref" -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" >/dev/null
    # A namespace of its own: the fixed port cannot meet anybody else's server.
    exec unshare -n env CHECK_INNER=1 BUILD="$BUILD" WRK_SECONDS="$WRK_SECONDS" "$0" "$@"
fi

ip link set lo up
hard=$(ulimit -Hn)
ulimit -n "$([ "$hard" = unlimited ] && echo 65536 || echo "$hard")"
work=$(mktemp -d /tmp/reference-check.XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The answer, byte for byte.
python3 -c 'import sys; sys.stdout.buffer.write(b"x" * 1024)' >"$work/body"
pin_server=() pin_client=()
if [ "$(nproc)" -ge 2 ]; then pin_server=(taskset -c 0); pin_client=(taskset -c 1); fi

failures=0
summary=()

check_server() {
    local name=$1
    shift
    "${pin_server[@]}" "$@" >"$work/$name.out" 2>&1 &
    server_pid=$!
    local up=0
    for _ in $(seq 50); do
        if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null; then
            up=1
            break
        fi
        sleep 0.1
    done
    if [ "$up" != 1 ]; then
        echo "$name: did not start:"
        sed 's/^/    /' "$work/$name.out"
        summary+=("$name: FAILED to start ($(tr '\n' ' ' <"$work/$name.out"))")
        failures=$((failures + 1))
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
        return
    fi

    local ok=1 line rate=""
    echo "== $name"
    # One request, then two over one connection: curl reports one connection made, then none.
    line=$(curl -sS -o "$work/one" -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/")
    if [ "$line" = "200 1024" ] && cmp -s "$work/one" "$work/body"; then
        echo "  curl, one request: ok"
    else
        echo "  curl, one request: FAILED ($line)"
        ok=0
    fi
    line=$(curl -sS -o "$work/a" -o "$work/b" -w '%{http_code} %{size_download} %{num_connects};' \
        "http://127.0.0.1:$port/a" "http://127.0.0.1:$port/b")
    if [ "$line" = "200 1024 1;200 1024 0;" ] && cmp -s "$work/a" "$work/body" && cmp -s "$work/b" "$work/body"; then
        echo "  curl, two requests on one connection: ok"
    else
        echo "  curl, two requests on one connection: FAILED ($line)"
        ok=0
    fi
    if python3 - "$port" <<'EOF'; then :; else ok=0; fi
import socket
import sys
import threading

port = int(sys.argv[1])
answer = b"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 1024
head = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(pieces, pause=0.0, shut=True):
    """Sends the pieces (from a thread, so that a client that does not read meanwhile is covered), closes
    the sending side, and returns everything received until the server closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send():
        for p in pieces:
            s.sendall(p)
            if pause:
                threading.Event().wait(pause)
        if shut:
            s.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=send)
    t.start()
    got = []
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        got.append(d)
    t.join()
    s.close()
    return b"".join(got)


def report(what, got, count):
    want = answer * count
    if got == want:
        print(f"  {what}: ok ({count} answer{'s' if count > 1 else ''}, then closed)")
        return True
    print(f"  {what}: FAILED: {len(got)} bytes, {len(want)} expected, equal prefix {next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))}")
    return False


ok = report("two heads pipelined in one write", exchange([head + head]), 2)
ok &= report("one head in three writes", exchange([head[:3], head[3:17], head[17:]], pause=0.05), 1)
ok &= report("3000 heads pipelined in one write", exchange([head * 3000]), 3000)
sys.exit(0 if ok else 1)
EOF

    if [ "$WRK_SECONDS" != 0 ]; then
        "${pin_client[@]}" wrk -t1 -c64 -d"${WRK_SECONDS}s" "http://127.0.0.1:$port/" >"$work/wrk" 2>&1 || true
        local errors
        rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
        errors=$(grep -E 'Socket errors|Non-2xx' "$work/wrk" || true)
        if [ -n "$rate" ] && [ -z "$errors" ] && [ "${rate%.*}" -gt 0 ]; then
            echo "  wrk -t1 -c64 -d${WRK_SECONDS}s: $rate requests/s, no errors"
        else
            echo "  wrk -t1 -c64 -d${WRK_SECONDS}s: FAILED"
            sed 's/^/    /' "$work/wrk"
            ok=0
        fi
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "  the server died:"
        sed 's/^/    /' "$work/$name.out"
        ok=0
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    if [ "$ok" = 1 ]; then
        summary+=("$name: ok${rate:+, $rate requests/s}")
    else
        summary+=("$name: FAILED")
        failures=$((failures + 1))
    fi
}

check_server ref_epoll "$BUILD/ref_epoll" "$port"
check_server ref_uring "$BUILD/ref_uring" "$port"
check_server "ref_uring WAIT_BATCH=16" env WAIT_BATCH=16 "$BUILD/ref_uring" "$port"

echo "== summary (wrk figures are only a sanity check: the machine is shared)"
printf '  %s\n' "${summary[@]}"
exit $((failures > 0))
