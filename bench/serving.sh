# Sourced by the benchmark scripts: starting a server or a peer, waiting for it, and stopping it; and the callgrind scripts' set-up.

# Waits until `port` answers GET /files/1k.txt; gives up after `tries` tenths of a second,
# naming `name`, and ends the script.
wait_until_serving() {
    local name=$1 port=$2 tries=${3:-100}
    for _ in $(seq "$tries"); do
        curl -s -o /dev/null "http://127.0.0.1:$port/files/1k.txt" && return
        sleep 0.1
    done
    echo "$name did not come up" >&2
    exit 1
}

# Stops the server whose pid is in server_pid, and forgets it.
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# Starts `name` (ours, nginx, lighttpd or h2o) on CPU 0, serving ROOT/files under /files/ on `port`,
# its configuration (from bench/peers/) and log in `dir`; further arguments are a command that runs it
# (valgrind). Needs `bench` and, for ours, `server_bin`; sets server_pid once it serves.
start_serving() {
    local s=$1 dir=$2 root=$3 port=$4
    shift 4
    mkdir -p "$dir"
    [ "$s" = ours ] || sed -e "s|@DIR@|$dir|g; s|@ROOT@|$root|g; s|@PORT@|$port|g" \
        "$bench/peers/$s.conf.in" >"$dir/$s.conf"
    case $s in
    ours) (cd "$root/files" && exec taskset -c 0 "$@" "$server_bin" files) >"$dir/log" 2>&1 & ;;
    nginx) taskset -c 0 "$@" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/log" 2>&1 & ;;
    lighttpd) taskset -c 0 "$@" lighttpd -D -f "$dir/lighttpd.conf" >"$dir/log" 2>&1 & ;;
    h2o)
        # h2o started as root runs as nobody and writes its pid file after the switch.
        chown nobody "$dir"
        taskset -c 0 "$@" h2o -c "$dir/h2o.conf" >"$dir/log" 2>&1 &
        ;;
    esac
    server_pid=$!
    wait_until_serving "$s" "$port" 300
}

# For the scripts that profile under callgrind (profile.sh, instructions.sh): outside, installs what
# they need, builds the server in Release with debug information (so that callgrind can name inlined
# code) into build-bench-profile, and runs the calling script again in a network namespace of its
# own, where the fixed ports meet no one else's; inside, brings its loopback up.
run_under_callgrind_in_own_network() {
    if [ "${BENCH_INNER:-}" != 1 ]; then
        "$repo/scripts/setup.sh" wrk nginx-light lighttpd h2o curl strace valgrind python3 iproute2 util-linux
        cmake -S "$repo" -B "$repo/build-bench-profile" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g >/dev/null
        cmake --build "$repo/build-bench-profile" --target server ring_filter -j"$(nproc)" >/dev/null
        if unshare -n true 2>/dev/null; then
            exec unshare -n env BENCH_INNER=1 BENCH_NETNS=1 "$0" "$@"
        fi
        echo "note: no private network namespace available; using the host's loopback" >&2
        exec env BENCH_INNER=1 "$0" "$@"
    fi
    [ "${BENCH_NETNS:-}" = 1 ] && ip link set lo up
    return 0
}
