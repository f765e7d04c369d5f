# Sourced by the benchmark scripts: starting a server or a peer, waiting for it, and stopping it.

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
