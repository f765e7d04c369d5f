# Sourced by the benchmark scripts: waiting for a server they started, and stopping it.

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
