#!/usr/bin/env bash
# Shows that each mode of ring_filter takes away what it says and no more, by running ring_probe
# without it and under it, and that a call of another architecture does not slip through.
# Usage: filter_check.sh RING_FILTER RING_PROBE. Exits 77 (skipped) where the kernel itself refuses
# part of io_uring, since the filter's work cannot then be told apart from the kernel's.
set -u
filter=$1 probe=$2
failed=0

# Compares the output of a command with what it should be.
expect() {
    local what=$1 expected=$2 got
    shift 2
    got=$("$@" 2>&1)
    if [[ $got == "$expected" ]]; then
        echo "ok: $what"
    else
        printf 'FAILED: %s\n--- expected\n%s\n--- got\n%s\n' "$what" "$expected" "$got"
        failed=1
    fi
}

granted=$'io_uring_setup: ok\nio_uring_enter: ok\nIORING_REGISTER_PROBE: ok\nIORING_REGISTER_FILES2: ok\nIORING_REGISTER_PBUF_RING: ok'
if [[ $("$probe") != "$granted" ]]; then
    echo "skipped: without the filter the kernel grants less than the full set:"
    "$probe"
    exit 77
fi
expect "no-ring: io_uring_setup refused as container runtimes refuse it" \
    $'io_uring_setup: EPERM' "$filter" no-ring "$probe"
expect "no-slots: the ring set up and entered, file registration refused" \
    $'io_uring_setup: ok\nio_uring_enter: ok\nIORING_REGISTER_PROBE: EINVAL\nIORING_REGISTER_FILES2: EINVAL\nIORING_REGISTER_PBUF_RING: ok' \
    "$filter" no-slots "$probe"
expect "no-completions: the ring and its file slots kept, provided buffers refused" \
    $'io_uring_setup: ok\nio_uring_enter: ok\nIORING_REGISTER_PROBE: ok\nIORING_REGISTER_FILES2: ok\nIORING_REGISTER_PBUF_RING: EINVAL' \
    "$filter" no-completions "$probe"

# Only where the 32-bit entry works without the filter (x86-64 with IA-32 emulation on).
if "$probe" i386; then
    for mode in no-ring no-slots no-completions; do
        # In a subshell of its own, which keeps the shell's note of the signal out of the output.
        status=$( ("$filter" "$mode" "$probe" i386 >/dev/null 2>&1); echo $?)
        if [[ $status == $((128 + 31)) ]]; then
            echo "ok: $mode: a 32-bit x86 call kills the process (SIGSYS)"
        else
            echo "FAILED: $mode: a 32-bit x86 call ended with status $status, not SIGSYS"
            failed=1
        fi
    done
fi
exit $failed
