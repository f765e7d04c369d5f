#!/usr/bin/env python3
"""Fairness of the event loops under one hostile connection: what its neighbours wait meanwhile.

Usage: attack.py SERVER_BINARY TREE [--ring-filter PATH] [--duration S] [--neighbours N]
                 [--scenarios LIST] [--run K] [--tsv FILE]

TREE is the directory served, holding 1k.txt (DIR/files of bench/fixture.sh DIR). For each scenario a
fresh server starts in TREE (`server files`, port 55123; under `--ring-filter PATH no-ring` when that is given, so that it runs
without io_uring), then one attacker connection opens, then N neighbours (four times the usable CPUs
by default), each asking for /files/1k.txt and waiting for the whole answer before the
next, for S seconds. Reported per scenario: the neighbours' answers, their median, 99th percentile
and worst wait (an answer still awaited when time is up counts with what it has waited so far),
split by the event loop the server handed each neighbour to, and the server's CPU seconds (user +
system, /proc/PID/stat) over those S seconds.

Scenarios:
  baseline   no attacker
  crlf       the attacker streams empty lines ("\\r\\n") as fast as it can; whenever the server
             answers or closes, it connects again and goes on
  pipe-read  the attacker streams small pipelined requests for /files/1k.txt and reads the
             answers (in a thread of its own) so that its socket never blocks on them
  pipe-hold  the same requests, answers never read: the server's writes to it back up

The server hands connections to its loops (one per usable CPU) in turn. The script's own probe is
the first connection, the attacker the second, the neighbours follow: neighbour k goes to loop
(k + 2) mod loops, so those with k + 2 = 1 mod loops share the attacker's first connection's loop
("same loop" below). A reconnecting attacker's later connections take the next loops in turn.

Binds port 55123: run it where that port is free (inside `unshare -rn sh -c 'ip link set lo up && ...'`).
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_process import connect as connect_once, cpu_seconds, uses_ring

PATH = "/files/1k.txt"
REQUEST = f"GET {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
SCENARIOS = ("baseline", "crlf", "pipe-read", "pipe-hold")
# What the attacker writes per call: 64 KiB of empty lines, or as many whole requests as fit.
CRLF_CHUNK = b"\r\n" * 32768
PIPE_CHUNK = REQUEST * (65536 // len(REQUEST))


def connect(retries=500):
    s = connect_once(retries)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


# ---------------------------------------------------------------- attacker (a process of its own)

def attacker(mode):
    """Attacks until stdin closes, then prints what it sent and got."""
    stop = threading.Event()
    stats = {"sent": 0, "received": 0, "connections": 0, "answers": 0}
    connected = threading.Event()

    def one_connection():
        s = connect()
        stats["connections"] += 1
        connected.set()
        # A timeout lets the sender notice that the reader saw the connection end, and both stop.
        s.settimeout(0.2)
        ended = threading.Event()
        reader = None
        if mode != "pipe-hold":
            def read():
                tail = b""
                marker = b"HTTP/1.1 "
                try:
                    while not stop.is_set():
                        try:
                            data = s.recv(1 << 20)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        stats["received"] += len(data)
                        both = tail + data
                        stats["answers"] += both.count(marker)
                        tail = both[-(len(marker) - 1):]
                        # An answer to empty lines can only be a refusal: the connection is done.
                        if mode == "crlf":
                            break
                except OSError:
                    pass
                finally:
                    ended.set()
            reader = threading.Thread(target=read, daemon=True)
            reader.start()
        chunk = CRLF_CHUNK if mode == "crlf" else PIPE_CHUNK
        view = memoryview(chunk)
        offset = 0
        while not stop.is_set() and not ended.is_set():
            try:
                n = s.send(view[offset:])
            except socket.timeout:
                continue
            except OSError:
                break
            stats["sent"] += n
            offset = (offset + n) % len(chunk)
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if reader:
            reader.join(1)
        s.close()

    def run():
        while not stop.is_set():
            one_connection()
            # Only the empty-line attack ends and starts again; the others stop with their connection.
            if mode != "crlf":
                break

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    connected.wait()
    print("connected", flush=True)
    sys.stdin.read()
    stop.set()
    worker.join(2)
    print(" ".join(f"{k}={v}" for k, v in stats.items()), flush=True)


# ---------------------------------------------------------------- neighbours

def answer_length(data):
    """The length of the first whole answer in data, or None while it is incomplete."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    length = 0
    for line in data[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    total = head_end + 4 + length
    return total if len(data) >= total else None


def neighbours(socks, duration):
    """Request/response on every socket, one at a time, for duration seconds. Returns, per
    socket, the waits of its answers, the wait of the one still outstanding at the end, and errors."""
    sel = selectors.DefaultSelector()
    waits = [[] for _ in socks]
    pending = [0.0] * len(socks)
    buffers = [b""] * len(socks)
    errors = [0] * len(socks)
    start = time.monotonic()
    end = start + duration
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        s.send(REQUEST)
        pending[i] = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for key, _ in sel.select(timeout=end - now):
            i = key.data
            s = socks[i]
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                # Closed under it: counted, and a new connection takes its place.
                errors[i] += 1
                sel.unregister(s)
                s.close()
                s = socks[i] = connect()
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, i)
                buffers[i] = b""
                s.send(REQUEST)
                pending[i] = time.monotonic()
                continue
            buffers[i] += data
            total = answer_length(buffers[i])
            if total is None:
                continue
            done = time.monotonic()
            waits[i].append(done - pending[i])
            buffers[i] = buffers[i][total:]
            s.send(REQUEST)
            pending[i] = time.monotonic()
    now = time.monotonic()
    outstanding = [now - p for p in pending]
    for s in socks:
        sel.unregister(s)
    return waits, outstanding, errors


def summary(waits, outstanding):
    flat = [w for ws in waits for w in ws]
    worst = max(flat + outstanding) if flat or outstanding else 0.0
    if not flat:
        return 0, float("nan"), float("nan"), worst
    flat.sort()
    p99 = flat[min(len(flat) - 1, int(len(flat) * 0.99))]
    return len(flat), statistics.median(flat), p99, worst


# ---------------------------------------------------------------- one scenario

def scenario(args, name):
    command = ([os.path.abspath(args.ring_filter), "no-ring"] if args.ring_filter else []) + [os.path.abspath(args.server), "files"]
    log = tempfile.TemporaryFile()
    server = subprocess.Popen(command, cwd=args.tree, stdout=log, stderr=log)
    attack = None
    socks = []
    try:
        probe = connect()
        probe.sendall(REQUEST)
        data = b""
        while answer_length(data) is None:
            chunk = probe.recv(65536)
            if not chunk:
                raise RuntimeError("server closed the probe")
            data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"probe answered {data[:40]!r}")
        probe.close()
        ring = uses_ring(server.pid)
        # The machine's load as the scenario starts: what else competes for the CPUs.
        load = os.getloadavg()[0]
        loops = len(os.sched_getaffinity(server.pid))
        if name != "baseline":
            attack = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attacker", name],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if attack.stdout.readline().strip() != "connected":
                raise RuntimeError("attacker did not connect")
            # Let the attack get going before the neighbours come.
            time.sleep(0.5)
        socks = [connect() for _ in range(args.neighbours)]
        cpu0 = cpu_seconds(server.pid)
        t0 = time.monotonic()
        waits, outstanding, errors = neighbours(socks, args.duration)
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(server.pid) - cpu0
        attack_stats = {}
        if attack:
            attack.stdin.close()
            line = attack.stdout.readline().split()
            attack.wait(10)
            attack_stats = dict(kv.split("=") for kv in line)
            attack = None
        alive = server.poll() is None
        if not alive:
            log.seek(0)
            sys.stderr.write(f"server ended with {server.returncode}: {log.read().decode(errors='replace')}\n")
    finally:
        if attack:
            attack.kill()
            attack.wait()
        for s in socks:
            s.close()
        server.kill()
        server.wait()
        log.close()

    attacker_loop = 1 % loops
    same = [k for k in range(len(waits)) if (k + 2) % loops == attacker_loop]
    other = [k for k in range(len(waits)) if k not in same]
    row = {"scenario": name, "ring": "yes" if ring else "no", "run": args.run, "seconds": f"{elapsed:.2f}",
           "neighbours": len(waits), "loops": loops, "load1": f"{load:.2f}"}
    for label, group in (("all", range(len(waits))), ("same", same), ("other", other)):
        n, median, p99, worst = summary([waits[k] for k in group], [outstanding[k] for k in group])
        row[f"{label}_answers"] = n
        row[f"{label}_median_ms"] = f"{median * 1000:.3f}"
        row[f"{label}_p99_ms"] = f"{p99 * 1000:.3f}"
        row[f"{label}_worst_ms"] = f"{worst * 1000:.1f}"
    row["neighbour_errors"] = sum(errors)
    row["server_cpu_s"] = f"{cpu:.2f}"
    row["attacker_sent_mib"] = f"{int(attack_stats.get('sent', 0)) / 1048576:.1f}"
    row["attacker_received_mib"] = f"{int(attack_stats.get('received', 0)) / 1048576:.1f}"
    row["attacker_answers"] = attack_stats.get("answers", 0)
    row["attacker_connections"] = attack_stats.get("connections", 0)
    row["server_alive"] = "yes" if alive else "no"
    return row


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--attacker":
        attacker(sys.argv[2])
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("server")
    p.add_argument("tree")
    p.add_argument("--ring-filter", default="", help="run the server under this launcher in no-ring mode")
    p.add_argument("--duration", type=float, default=10)
    p.add_argument("--neighbours", type=int, default=0, help="default: four times the usable CPUs")
    p.add_argument("--scenarios", default=" ".join(SCENARIOS))
    p.add_argument("--run", default="1", help="a label for the rows")
    p.add_argument("--tsv", default="", help="append the rows to this file (a header first when it is new)")
    args = p.parse_args()
    if args.neighbours <= 0:
        args.neighbours = 4 * len(os.sched_getaffinity(0))
    for name in args.scenarios.split():
        if name not in SCENARIOS:
            p.error(f"unknown scenario {name}")
        row = scenario(args, name)
        print(f"{name:9} ring={row['ring']:3} run {row['run']}: {row['all_answers']:6} answers, wait median "
              f"{row['all_median_ms']} ms, p99 {row['all_p99_ms']} ms, worst {row['all_worst_ms']} ms "
              f"(same loop: {row['same_answers']} answers, worst {row['same_worst_ms']} ms); server CPU "
              f"{row['server_cpu_s']} s in {row['seconds']} s; attacker sent {row['attacker_sent_mib']} MiB over "
              f"{row['attacker_connections']} connections, got {row['attacker_answers']} answers"
              f"{'' if row['neighbour_errors'] == 0 else ', neighbour connections lost: ' + str(row['neighbour_errors'])}"
              f"{'' if row['server_alive'] == 'yes' else ', SERVER DIED'}", flush=True)
        if args.tsv:
            new = not os.path.exists(args.tsv) or os.path.getsize(args.tsv) == 0
            with open(args.tsv, "a") as f:
                if new:
                    f.write("\t".join(row) + "\n")
                f.write("\t".join(str(v) for v in row.values()) + "\n")


if __name__ == "__main__":
    main()
