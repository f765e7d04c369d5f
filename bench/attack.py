#!/usr/bin/env python3
"""Fairness of the event loops under a hostile client: what its neighbours wait meanwhile.

Usage: attack.py SERVER_BINARY TREE [--ring-filter PATH [--filter-mode MODE]] [--duration S] [--alone S]
                 [--neighbours N] [--flooders N] [--scenarios LIST] [--run K] [--tsv FILE]

TREE is the directory served, holding 1k.txt and 10m.bin (DIR/files of bench/fixture.sh DIR). For each
scenario a fresh server starts in TREE (`server files`, port 55123; under the launcher `PATH MODE` when
`--ring-filter` is given: MODE no-ring runs it without io_uring, no-completions with a ring but input
waited for as readiness), then the attacker connects and runs alone for `--alone` seconds (2), over
which the server's CPU is measured, then N neighbours (four times the usable CPUs by default) each ask
for /files/1k.txt and wait for the whole answer before the next, for S seconds. Meanwhile, every half
second, a fresh connection sends one such request and its end (shutdown of its writing side), at once
or 0.1 s after connecting (two of either in turn), and waits for the answer. Reported per scenario: the neighbours' answers, their median, 99th percentile and worst
wait (an answer still awaited when time is up counts with what it has waited so far), split by the
event loop the server handed each neighbour to; the fresh connections' worst wait, split alike; and the
server's CPU seconds (user + system, /proc/PID/stat) over the attack alone and over those S seconds.

Scenarios:
  baseline    no attacker
  crlf        the attacker streams empty lines ("\\r\\n") as fast as it can; whenever the server
              answers or closes, it connects again and goes on
  pipe-read   the attacker streams small pipelined requests for /files/1k.txt and reads the
              answers (in a thread of its own) so that its socket never blocks on them
  pipe-hold   the same requests, answers never read: the server's writes to it back up
  body-flood  `--flooders` connections (1000) on one loop each stream requests for /files/1k.txt
              with 250,000-byte bodies, as fast as they can, and read the answers: more connections
              with input waiting than the loop has shared buffers
  half-close  one connection asks for /files/10m.bin, half-closes at once and reads 8 KiB every
              0.1 s (about 80 kB/s) through a small receive buffer (16 KiB asked): its answer keeps
              waiting for room after the peer's end

The server hands connections to its loops (one per usable CPU) in turn. The script's own probe is
the first connection, the attacker's first the second, the neighbours and then the fresh connections
follow; counting them gives each its loop, and those on the loop of the attacker's first connection
are "same loop" below. The body flood puts all its connections on that loop by closing, at once, one
connection for each other loop between two of them. A reconnecting attacker's later connections
(crlf) take the next loops in turn: the fresh connections' loops are then not known and not split.

Binds port 55123: run it where that port is free (inside `unshare -rn sh -c 'ip link set lo up && ...'`).
"""
import argparse
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from server_process import PORT, add_server_options, connect as connect_once, cpu_seconds, mode, server_command, uses_ring

PATH = "/files/1k.txt"
REQUEST = f"GET {PATH} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
SCENARIOS = ("baseline", "crlf", "pipe-read", "pipe-hold", "body-flood", "half-close")
# What the attacker writes per call: 64 KiB of empty lines, or as many whole requests as fit.
CRLF_CHUNK = b"\r\n" * 32768
PIPE_CHUNK = REQUEST * (65536 // len(REQUEST))
FLOOD_BODY = 250_000
FLOOD_REQUEST = (f"GET {PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: {FLOOD_BODY}\r\n\r\n".encode() +
                 b"b" * FLOOD_BODY)
HALF_CLOSE_REQUEST = b"GET /files/10m.bin HTTP/1.1\r\nHost: x\r\n\r\n"
# A small receive buffer (the kernel doubles what is asked, and offers about half as window): every
# read of 8 KiB makes room for about as much, so the answer waits for room most of the time, and
# 8 KiB every 0.1 s is about 80 kB/s.
HALF_CLOSE_RCVBUF = 16384
HALF_CLOSE_READ = 8192
HALF_CLOSE_PAUSE = 0.1
FRESH_EVERY = 0.5
# Every other pair of fresh connections sends its request this long after connecting, once the server
# has taken the connection and waits for its input; the others send theirs at once, so that it is
# there at the first receive. Pairs: the loops take connections in turn.
FRESH_PAUSE = 0.1


def connect(retries=500):
    s = connect_once(retries)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class AnswerCounter:
    """Counts the status lines in a stream of answers, also those split between two reads."""
    MARKER = b"HTTP/1.1 "

    def __init__(self):
        self.tail = b""

    def feed(self, data):
        both = self.tail + data
        self.tail = both[-(len(self.MARKER) - 1):]
        return both.count(self.MARKER)


# ---------------------------------------------------------------- attacker (a process of its own)

def stream(mode, stop, stats, connected, loops, flooders):
    """crlf, pipe-read and pipe-hold: one connection, a sender and (unless it holds) a reader."""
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
                answers = AnswerCounter()
                try:
                    while not stop.is_set():
                        try:
                            data = s.recv(1 << 20)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        stats["received"] += len(data)
                        stats["answers"] += answers.feed(data)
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

    while not stop.is_set():
        one_connection()
        # Only the empty-line attack ends and starts again; the others stop with their connection.
        if mode != "crlf":
            break


def body_flood(mode, stop, stats, connected, loops, flooders):
    """flooders connections on one loop, all driven by one selector: each writes FLOOD_REQUEST over and
    over as fast as its socket takes it and reads whatever comes back."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    view = memoryview(FLOOD_REQUEST)
    while stats["connections"] < flooders:
        s = connect()
        # The loops take connections in turn from the attacker's first: only every loops-th is kept.
        if (stats["connections"] + stats["fillers"]) % loops:
            s.close()
            stats["fillers"] += 1
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, [0, AnswerCounter()])
        stats["connections"] += 1
    connected.set()
    while not stop.is_set():
        for key, events in sel.select(0.2):
            s, state = key.fileobj, key.data
            try:
                if events & selectors.EVENT_READ:
                    data = s.recv(65536)
                    if not data:
                        raise ConnectionResetError
                    stats["received"] += len(data)
                    stats["answers"] += state[1].feed(data)
                if events & selectors.EVENT_WRITE:
                    n = s.send(view[state[0]:])
                    stats["sent"] += n
                    state[0] = (state[0] + n) % len(view)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                s.close()
                stats["closed"] += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def half_close(mode, stop, stats, connected, loops, flooders):
    """One request for a big file, the connection's end sent at once, the answer read slowly."""
    s = socket.socket()
    # Before connecting, so that the window offered from the start is that small.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, HALF_CLOSE_RCVBUF)
    s.connect(("127.0.0.1", PORT))
    stats["connections"] += 1
    s.sendall(HALF_CLOSE_REQUEST)
    s.shutdown(socket.SHUT_WR)
    stats["sent"] += len(HALF_CLOSE_REQUEST)
    connected.set()
    s.settimeout(HALF_CLOSE_PAUSE)
    answers = AnswerCounter()
    while not stop.wait(HALF_CLOSE_PAUSE):
        try:
            data = s.recv(HALF_CLOSE_READ)
        except socket.timeout:
            continue
        if not data:
            stats["closed"] += 1
            break
        stats["received"] += len(data)
        stats["answers"] += answers.feed(data)
    s.close()


def attacker(mode, loops, flooders):
    """Attacks until stdin closes. Prints "connected N" once its first N connections are open (the
    neighbours' places in the loops' turn follow from N), and at the end what it sent and got."""
    stop = threading.Event()
    stats = {"sent": 0, "received": 0, "connections": 0, "fillers": 0, "answers": 0, "closed": 0}
    connected = threading.Event()
    attack = {"body-flood": body_flood, "half-close": half_close}.get(mode, stream)
    worker = threading.Thread(target=attack, args=(mode, stop, stats, connected, loops, flooders), daemon=True)
    worker.start()
    connected.wait()
    print(f"connected {stats['connections'] + stats['fillers']}", flush=True)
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


class Connections:
    """Opens connections to the server and knows each one's loop: the server hands them out in turn,
    and this counts them from the `opened` before it."""

    def __init__(self, loops, opened):
        self.loops = loops
        self.opened = opened

    def open(self):
        s = connect()
        loop = self.opened % self.loops
        self.opened += 1
        return s, loop


def neighbours(connections, count, duration):
    """Request/response on `count` connections, one at a time, for duration seconds; every FRESH_EVERY
    seconds a fresh connection sends a request and its end, at once or FRESH_PAUSE later. Returns, per
    neighbour, its loop, the waits of its answers, the wait of the one still outstanding at the end and
    the connections lost; per fresh connection whose request went, its loop, its wait (so far, if
    unanswered) and whether the whole answer came."""
    sel = selectors.DefaultSelector()
    socks, loops = [], []
    for _ in range(count):
        s, loop = connections.open()
        socks.append(s)
        loops.append(loop)
    waits = [[] for _ in socks]
    pending = [0.0] * len(socks)
    buffers = [b""] * len(socks)
    errors = [0] * len(socks)
    fresh = {}  # socket: [loop, when its request goes (sent once it is None), sent at, bytes so far]
    fresh_done = []
    start = time.monotonic()
    end = start + duration
    next_fresh = start + FRESH_EVERY / 2
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        s.send(REQUEST)
        pending[i] = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if now >= next_fresh:
            s, loop = connections.open()
            pause = FRESH_PAUSE if (len(fresh) + len(fresh_done)) // 2 % 2 else 0
            s.setblocking(False)
            fresh[s] = [loop, now + pause, now, b""]
            sel.register(s, selectors.EVENT_READ, None)
            next_fresh += FRESH_EVERY
        due = [(s, state) for s, state in fresh.items() if state[1] is not None]
        for s, state in due:
            if state[1] <= now:
                s.send(REQUEST)
                s.shutdown(socket.SHUT_WR)
                state[1:3] = None, time.monotonic()
        wake = min([end, next_fresh] + [state[1] for _, state in due if state[1] is not None])
        for key, _ in sel.select(timeout=max(0, wake - time.monotonic())):
            i = key.data
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if i is None:
                state = fresh[s]
                state[3] += data
                whole = answer_length(state[3]) is not None
                if whole or not data:
                    fresh_done.append((state[0], time.monotonic() - state[2], whole))
                    del fresh[s]
                    sel.unregister(s)
                    s.close()
                continue
            if not data:
                # Closed under it: counted, and a new connection takes its place.
                errors[i] += 1
                sel.unregister(s)
                s.close()
                s, _ = connections.open()
                socks[i] = s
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
    fresh_done += [(state[0], now - state[2], False) for state in fresh.values() if state[1] is None]
    for s in socks + list(fresh):
        sel.unregister(s)
        s.close()
    return loops, waits, outstanding, errors, fresh_done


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
    log = tempfile.TemporaryFile()
    server = subprocess.Popen(server_command(args.server, args), cwd=args.tree, stdout=log, stderr=log)
    attack = None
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
        opened = 0
        if name != "baseline":
            attack = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attacker", name, str(loops),
                                       str(args.flooders)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = attack.stdout.readline().split()
            if line[:1] != ["connected"]:
                raise RuntimeError("attacker did not connect")
            opened = int(line[1])
        # The attack alone, before the neighbours come: what it costs the server by itself.
        alone0 = cpu_seconds(server.pid)
        time.sleep(args.alone)
        alone_cpu = cpu_seconds(server.pid) - alone0
        connections = Connections(loops, 1 + opened)
        cpu0 = cpu_seconds(server.pid)
        t0 = time.monotonic()
        neighbour_loops, waits, outstanding, errors, fresh = neighbours(connections, args.neighbours, args.duration)
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(server.pid) - cpu0
        attack_stats = {}
        if attack:
            attack.stdin.close()
            line = attack.stdout.readline().split()
            attack.wait(10)
            attack_stats = {k: int(v) for k, v in (kv.split("=") for kv in line)}
            attack = None
        alive = server.poll() is None
        if not alive:
            log.seek(0)
            sys.stderr.write(f"server ended with {server.returncode}: {log.read().decode(errors='replace')}\n")
    finally:
        if attack:
            attack.kill()
            attack.wait()
        server.kill()
        server.wait()
        log.close()

    attacker_loop = 1 % loops
    same = [k for k in range(len(waits)) if neighbour_loops[k] == attacker_loop]
    other = [k for k in range(len(waits)) if k not in same]
    row = {"scenario": name, "mode": mode(args), "ring": "yes" if ring else "no", "run": args.run,
           "seconds": f"{elapsed:.2f}", "neighbours": len(waits), "loops": loops, "load1": f"{load:.2f}"}
    for label, group in (("all", range(len(waits))), ("same", same), ("other", other)):
        n, median, p99, worst = summary([waits[k] for k in group], [outstanding[k] for k in group])
        row[f"{label}_answers"] = n
        row[f"{label}_median_ms"] = f"{median * 1000:.3f}"
        row[f"{label}_p99_ms"] = f"{p99 * 1000:.3f}"
        row[f"{label}_worst_ms"] = f"{worst * 1000:.1f}"
    row["neighbour_errors"] = sum(errors)
    # Later connections of the attacker moved every fresh connection's place in the loops' turn.
    placed = attack_stats.get("connections", 0) + attack_stats.get("fillers", 0) == opened
    row["fresh"] = len(fresh)
    row["fresh_answered"] = sum(whole for _, _, whole in fresh)
    for label, on_loop in (("all", lambda loop: True), ("same", lambda loop: loop == attacker_loop),
                           ("other", lambda loop: loop != attacker_loop)):
        fresh_waits = [wait for loop, wait, _ in fresh if on_loop(loop)]
        worst = max(fresh_waits) * 1000 if fresh_waits and (placed or label == "all") else float("nan")
        row[f"fresh_{label}_worst_ms"] = f"{worst:.1f}"
    row["alone_cpu_pct"] = f"{alone_cpu / args.alone * 100:.0f}"
    row["server_cpu_s"] = f"{cpu:.2f}"
    row["attacker_sent_mib"] = f"{attack_stats.get('sent', 0) / 1048576:.1f}"
    row["attacker_received_mib"] = f"{attack_stats.get('received', 0) / 1048576:.1f}"
    row["attacker_answers"] = attack_stats.get("answers", 0)
    row["attacker_connections"] = attack_stats.get("connections", 0)
    row["attacker_closed"] = attack_stats.get("closed", 0)
    row["server_alive"] = "yes" if alive else "no"
    return row


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--attacker":
        attacker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("server")
    p.add_argument("tree")
    add_server_options(p)
    p.add_argument("--duration", type=float, default=10)
    p.add_argument("--alone", type=float, default=2, help="seconds the attack runs before the neighbours come")
    p.add_argument("--neighbours", type=int, default=0, help="default: four times the usable CPUs")
    p.add_argument("--flooders", type=int, default=1000, help="connections of the body flood, all on one loop")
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
        print(f"{name:10} {row['mode']:14} run {row['run']}: {row['all_answers']:6} answers, wait median "
              f"{row['all_median_ms']} ms, p99 {row['all_p99_ms']} ms, worst {row['all_worst_ms']} ms "
              f"(same loop: {row['same_answers']} answers, worst {row['same_worst_ms']} ms; other: worst "
              f"{row['other_worst_ms']} ms); fresh connections: {row['fresh_answered']} of {row['fresh']} answered, "
              f"worst {row['fresh_same_worst_ms']} ms same loop, {row['fresh_other_worst_ms']} ms other; server CPU "
              f"{row['alone_cpu_pct']} % with the attack alone, {row['server_cpu_s']} s in {row['seconds']} s; "
              f"attacker sent {row['attacker_sent_mib']} MiB and read {row['attacker_received_mib']} MiB over "
              f"{row['attacker_connections']} connections, "
              f"got {row['attacker_answers']} answers"
              f"{'' if row['attacker_closed'] == 0 else ', closed by the server: ' + str(row['attacker_closed'])}"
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
