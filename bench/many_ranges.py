#!/usr/bin/env python3
"""Cost of a Range header of many tiny ranges: server CPU per request, and memory held for clients that never read.

Usage: many_ranges.py SERVER_BINARY [RUNS] [CLIENTS] [PIECES]
The Range value repeats PIECES (default "0-0,") to about 1 MiB, the most a request head may hold.
Starts the binary in a temporary tree holding a 300,000-byte file on port 55123, so run it where
that port is free (for example inside `unshare -rn sh -c 'ip link set lo up && ...'`).
"""
import os
import statistics
import subprocess
import sys
import tempfile

from server_process import connect, cpu_times, settle, status_kib

FILE_SIZE = 300_000
PIECES = (sys.argv[4] if len(sys.argv) > 4 else "0-0,").encode()
REQUEST = (b"GET /files/f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=" + PIECES * (1_048_000 // len(PIECES)) +
           b"\r\n\r\n")


def fetch_once():
    """One whole response; returns its status line and body length."""
    with connect() as s:
        s.sendall(REQUEST)
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                length = next(int(line.split(b":")[1]) for line in data[:head_end].split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                if len(data) >= head_end + 4 + length:
                    return bytes(data[:data.find(b"\r\n")]), len(data) - head_end - 4
    raise RuntimeError("connection closed early")


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "f.bin"), "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        server = subprocess.Popen([binary, "files"], cwd=tree)
        try:
            connect().close()
            costs, user, system = [], [], []
            for _ in range(runs):
                before = cpu_times(server.pid)
                status, length = fetch_once()
                settle(server.pid)
                after = cpu_times(server.pid)
                user.append(after[0] - before[0])
                system.append(after[1] - before[1])
                costs.append(user[-1] + system[-1])
            print(f"{status.decode()}, body {length} bytes; server CPU per request: median "
                  f"{statistics.median(costs):.3f} s over {runs} runs ({', '.join(f'{c:.2f}' for c in costs)}); "
                  f"user {statistics.median(user):.3f} s, system {statistics.median(system):.3f} s")

            settle(server.pid)
            rss_before = status_kib(server.pid, "VmRSS")
            held = []
            for _ in range(clients):
                s = connect()
                s.sendall(REQUEST)
                held.append(s)
            settle(server.pid)
            rss_after = status_kib(server.pid, "VmRSS")
            print(f"RSS with {clients} clients that never read: {rss_before / 1024:.1f} MiB before, "
                  f"{rss_after / 1024:.1f} MiB after ({(rss_after - rss_before) / clients:.0f} KiB per client)")
            for s in held:
                s.close()
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
