#!/usr/bin/env bash
# Builds and runs every test: as released, under AddressSanitizer and UndefinedBehaviorSanitizer, the
# connection tests under ThreadSanitizer, and the fuzz harnesses for a short fixed run.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# The real-client tests need curl, wget and Chromium; the balancer test HAProxy, Python and OpenSSL.
"$repo/scripts/setup.sh" curl wget chromium iproute2 haproxy python3 openssl
jobs=$(nproc)

# Tests bind the fixed port 55123: where possible they get a network namespace of their own, so that
# a server already running on this machine neither disturbs them nor is disturbed.
in_private_network() {
    if unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up && "$@"' sh "$@"
    else
        "$@"
    fi
}

run_variant() {
    local variant=$1 flag=$2
    shift 2
    local dir="$repo/build-test-$variant"
    echo "== $variant"
    cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $flag >/dev/null
    cmake --build "$dir" -j"$jobs"
    # The tests that bind the fixed port hold a resource lock, so they never overlap.
    (cd "$dir" && in_private_network ctest --output-on-failure -j"$jobs" "$@")
}

run_variant release ""
# The balancer test checks the deployment, not the server's code, and takes most of a minute: it
# runs as released only. So do the wire tests of a ring without file slots (over two minutes under
# the sanitizers): each request then opens its file as a ring does for a file that no other request
# of the round asks for, which the wire tests with file slots cover. Those without a ring, and those
# where the loop waits for readiness instead of taking its input as completions, take code of their
# own, and run here too.
run_variant asan -DSANITIZE=ON -E '^(balancer|wire_tests_no_slots)$'
# The accept thread hands sockets to the event-loop threads, and tells them to drain: the in-process
# server and event-loop tests and the connection and drain tests on the wire run under
# ThreadSanitizer too.
# Not the allocation-failure sweep: it opens files through the ring and closes them with close_range,
# which ThreadSanitizer does not see, so a descriptor number that one loop reuses after another
# looks to it like a race on the same descriptor.
GTEST_FILTER='server*:*event_loop*:completion_ring*:connections*:resilience*:drain*:-server_loop.memory_running_out_anywhere*' run_variant tsan -DSANITIZE_THREAD=ON -R '^(net_tests|server_tests|wire_tests)$'

echo "== fuzz"
"$repo/scripts/fuzz.sh"
