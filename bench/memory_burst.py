#!/usr/bin/env python3
"""The server's resident memory through bursts of connections that each leave about 1 MiB unfinished.

Usage: memory_burst.py SERVER_BINARY TREE [--ring-filter PATH [--filter-mode MODE]] [--kinds LIST] [--clients N]
                       [--bursts B] [--after S] [--run K] [--tsv FILE]

TREE is the directory served (DIR/files of bench/fixture.sh DIR). For each kind a fresh server
starts in TREE (`server files`, port 55123; under the launcher `PATH MODE` when `--ring-filter` is given, MODE no-ring by default),
then B bursts: N connections (300) each send their bytes and hold; once the server has used no
CPU for half a second they all close, and after S seconds (2) the next burst comes. Reported per
burst, from /proc/PID/status: VmRSS before, the peak during (VmHWM, reset through
/proc/PID/clear_refs before the burst; root or the server's owner only), VmRSS while all are held,
and VmRSS S seconds after they closed.

Kinds:
  head     "GET /files/x HTTP/1.1\\r\\nHost: x\\r\\nX: " and 1 MiB of 'a': a head of just over 1 MiB,
           under the server's limit, never ended by its blank line
  chunked  a whole head of about 1 MiB (GET /files/1k.txt, Transfer-Encoding: chunked and a 1 MiB
           field), then one chunk of a body whose last chunk never comes

Binds port 55123: run it where that port is free (inside `unshare -rn sh -c 'ip link set lo up && ...'`).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

from server_process import add_server_options, connect, mode, server_command, settle, status_kib, uses_ring

FILLER = b"a" * 1048576
KINDS = {
    "head": b"GET /files/x HTTP/1.1\r\nHost: x\r\nX: " + FILLER,
    "chunked": (b"GET /files/1k.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX: " + FILLER +
                b"\r\n\r\n" + b"10\r\n0123456789abcdef\r\n"),
}


def closed_by_server(s):
    """Whether the server has closed the connection (or answered it with a refusal and closed)."""
    s.setblocking(False)
    try:
        data = s.recv(65536)
        return not data or data.startswith(b"HTTP/1.1 4")
    except BlockingIOError:
        return False
    except OSError:
        return True


def burst(pid, payload, clients, after):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = status_kib(pid, "VmRSS")
    # Sampled too, in case VmHWM cannot be reset (not the server's owner).
    sampled = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            sampled.append(status_kib(pid, "VmRSS"))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    socks = []
    try:
        for _ in range(clients):
            s = connect()
            s.sendall(payload)
            socks.append(s)
        settle(pid)
        held = status_kib(pid, "VmRSS")
        peak = max(status_kib(pid, "VmHWM"), max(sampled))
        refused = sum(closed_by_server(s) for s in socks)
    finally:
        done.set()
        sampler.join()
        for s in socks:
            s.close()
    time.sleep(after)
    return before, peak, held, status_kib(pid, "VmRSS"), refused


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("server")
    p.add_argument("tree")
    add_server_options(p)
    p.add_argument("--kinds", default=" ".join(KINDS))
    p.add_argument("--clients", type=int, default=300)
    p.add_argument("--bursts", type=int, default=3)
    p.add_argument("--after", type=float, default=2, help="seconds between closing a burst and measuring")
    p.add_argument("--run", default="1", help="a label for the rows")
    p.add_argument("--tsv", default="", help="append the rows to this file (a header first when it is new)")
    args = p.parse_args()
    header = ["kind", "mode", "ring", "run", "burst", "clients", "refused", "rss_before_kib", "peak_kib", "held_kib",
              "rss_after_kib"]
    for kind in args.kinds.split():
        if kind not in KINDS:
            p.error(f"unknown kind {kind}")
        command = server_command(args.server, args)
        with tempfile.TemporaryFile() as log:
            server = subprocess.Popen(command, cwd=args.tree, stdout=log, stderr=log)
            try:
                connect().close()
                settle(server.pid)
                ring = "yes" if uses_ring(server.pid) else "no"
                for b in range(1, args.bursts + 1):
                    before, peak, held, after, refused = burst(server.pid, KINDS[kind], args.clients, args.after)
                    row = [kind, mode(args), ring, args.run, b, args.clients, refused, before,
                           peak, held, after]
                    print(f"{kind:7} {row[1]:14} ring={ring:3} run {args.run} burst {b}: VmRSS {before / 1024:.1f} MiB before, "
                          f"peak {peak / 1024:.1f} MiB, {held / 1024:.1f} MiB held, {after / 1024:.1f} MiB "
                          f"{args.after:g} s after closing{f'; {refused} of {args.clients} refused or closed' if refused else ''}",
                          flush=True)
                    if args.tsv:
                        new = not os.path.exists(args.tsv) or os.path.getsize(args.tsv) == 0
                        with open(args.tsv, "a") as f:
                            if new:
                                f.write("\t".join(header) + "\n")
                            f.write("\t".join(str(v) for v in row) + "\n")
                if server.poll() is not None:
                    log.seek(0)
                    sys.stderr.write(f"server ended with {server.returncode}: {log.read().decode(errors='replace')}\n")
            finally:
                server.kill()
                server.wait()


if __name__ == "__main__":
    main()
