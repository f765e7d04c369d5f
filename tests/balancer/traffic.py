"""Client side of the balancer test: HAProxy's counters, answers compared with direct ones, load, and a flood of slow connections."""
import argparse
import email.utils
import http.client
import os
import resource
import signal
import socket
import sys
import threading
import time
import urllib.parse

failures = 0


def check(ok, what):
    """One verdict line per check, in the form the test script counts."""
    global failures
    print(("ok - " if ok else "FAIL - ") + what, flush=True)
    if not ok:
        failures += 1


def haproxy_stats(sock_path):
    """Rows of `show stat` keyed by service name (web1, ..., BACKEND) for the backend fileservers."""
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock_path)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    lines = data.decode().splitlines()
    names = lines[0].lstrip("# ").split(",")
    rows = {}
    for line in lines[1:]:
        if line:
            row = dict(zip(names, line.split(",")))
            if row["pxname"] == "fileservers":
                rows[row["svname"]] = row
    return rows


def split_url(url):
    parts = urllib.parse.urlsplit(url)
    return parts.hostname, parts.port or 80, parts.path.rstrip("/")


def fetch(url, path, headers=(), method="GET"):
    """One request on a connection of its own: (status line, headers in order, body)."""
    host, port, prefix = split_url(url)
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, prefix + path, headers=dict(headers))
        resp = conn.getresponse()
        body = resp.read()
        return (resp.version, resp.status, resp.reason), resp.getheaders(), body
    finally:
        conn.close()


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def normalised(answer):
    """An answer with Date left out, header names in lower case (HAProxy sends them so; they are
    case-insensitive) and a multipart boundary, which differs per response, replaced."""
    status, headers, body = answer
    headers = [(name.lower(), value) for name, value in headers if name.lower() != "date"]
    for name, value in headers:
        if name == "content-type" and "boundary=" in value:
            boundary = value.split("boundary=", 1)[1]
            headers = [(n, v.replace(boundary, "BOUNDARY")) for n, v in headers]
            body = body.replace(b"--" + boundary.encode(), b"--BOUNDARY")
    return status, headers, body


def compare(args):
    """Byte ranges and conditional requests: every answer through the balancer (asked as many
    times as there are instances, which take turns) equals the direct answer of one instance."""
    mtime = int(args.mtime)
    modified, earlier, later = http_date(mtime), http_date(mtime - 86400), http_date(mtime + 86400)
    cases = [  # (what, method, path, headers, expected status)
        ("whole file", "GET", "/notes.txt", [], 200),
        ("one range", "GET", "/blob.bin", [("Range", "bytes=0-99")], 206),
        ("suffix range", "GET", "/blob.bin", [("Range", "bytes=-500")], 206),
        ("open range", "GET", "/blob.bin", [("Range", "bytes=299000-")], 206),
        ("three ranges, multipart", "GET", "/blob.bin", [("Range", "bytes=0-9,100-199,-10")], 206),
        ("overlapping ranges, multipart", "GET", "/style.css", [("Range", "bytes=0-4,2-14")], 206),
        ("range past the end", "GET", "/blob.bin", [("Range", "bytes=300000-")], 416),
        ("ranges larger than the file", "GET", "/style.css", [("Range", "bytes=0-39,0-39")], 200),
        ("range on HEAD", "HEAD", "/blob.bin", [("Range", "bytes=5-9")], 206),
        ("If-Modified-Since its time", "GET", "/blob.bin", [("If-Modified-Since", modified)], 304),
        ("If-Modified-Since a later time", "GET", "/notes.txt", [("If-Modified-Since", later)], 304),
        ("If-Modified-Since an earlier time", "GET", "/notes.txt", [("If-Modified-Since", earlier)], 200),
        ("If-Modified-Since on a listing", "GET", "/docs/", [("If-Modified-Since", modified)], 304),
        ("If-Range its time", "GET", "/blob.bin", [("Range", "bytes=10-19"), ("If-Range", modified)], 206),
        ("If-Range another time", "GET", "/blob.bin", [("Range", "bytes=10-19"), ("If-Range", earlier)], 200),
        ("If-Modified-Since with a range", "GET", "/blob.bin",
         [("Range", "bytes=0-9"), ("If-Modified-Since", earlier)], 206),
    ]
    before = haproxy_stats(args.stats)
    for what, method, path, headers, status in cases:
        direct = normalised(fetch(args.direct, path, headers, method))
        check(direct[0][1] == status, f"{what}: direct answer {direct[0][1]}, expected {status}")
        for turn in range(args.instances):
            through = normalised(fetch(args.balancer, path, headers, method))
            same = through == direct
            detail = "" if same else f": direct {direct[:2]}, through the balancer {through[:2]}"
            if not same and through[:2] == direct[:2]:
                detail = f": bodies differ ({len(direct[2])} bytes direct, {len(through[2])} through)"
            check(same, f"{what}, answer {turn + 1} through the balancer same as direct{detail}")
    after = haproxy_stats(args.stats)
    answered = {name: int(row["stot"]) - int(before[name]["stot"])
                for name, row in after.items() if name != "BACKEND"}
    check(all(answered.values()), "every instance gave some of the answers compared: " +
          ", ".join(f"{name} {count}" for name, count in sorted(answered.items())))
    return failures == 0


def load(args):
    """Requests from several keep-alive clients until the stop file appears; every answer's status
    and body are checked against the files (and a listing fetched directly). The answers are small
    enough to be handed to the kernel whole: a longer one that an instance dies in the middle of
    is cut, which no balancer can mend (see cut)."""
    tree = args.tree
    notes = open(os.path.join(tree, "notes.txt"), "rb").read()
    medium = open(os.path.join(tree, "medium.bin"), "rb").read()
    blob = open(os.path.join(tree, "blob.bin"), "rb").read()
    modified = http_date(int(args.mtime))
    listing = fetch(args.direct, "/docs/")[2]
    multipart = normalised(fetch(args.direct, "/blob.bin", [("Range", "bytes=0-9,20-29")]))[2]
    kinds = [  # (name, method, path, headers, status, expected body)
        ("small file", "GET", "/notes.txt", {}, 200, notes),
        ("12 KB file", "GET", "/medium.bin", {}, 200, medium),
        ("listing", "GET", "/docs/", {}, 200, listing),
        ("range", "GET", "/blob.bin", {"Range": "bytes=1000-1999"}, 206, blob[1000:2000]),
        ("two ranges", "GET", "/blob.bin", {"Range": "bytes=0-9,20-29"}, 206, multipart),
        ("304", "GET", "/blob.bin", {"If-Modified-Since": modified}, 304, b""),
        ("HEAD", "HEAD", "/notes.txt", {}, 200, b""),
    ]
    host, port, prefix = split_url(args.balancer)
    deadline = time.monotonic() + args.max_seconds
    lock = threading.Lock()
    totals = {"sent": 0, "failed": 0, "slowest": 0.0}
    errors = []

    def worker(offset):
        conn = None
        done = 0
        while not os.path.exists(args.stop_file) and time.monotonic() < deadline:
            name, method, path, headers, status, body = kinds[(offset + done) % len(kinds)]
            # A new connection now and then, so that first requests of connections are tried too.
            if conn is None or done % 100 == 0:
                if conn is not None:
                    conn.close()
                conn = http.client.HTTPConnection(host, port, timeout=30)
            started = time.monotonic()
            problem = None
            try:
                conn.request(method, prefix + path, headers=headers)
                resp = conn.getresponse()
                got = resp.read()
                if resp.status != status:
                    problem = f"status {resp.status}"
                elif name == "two ranges":
                    if normalised(((0, 0, ""), resp.getheaders(), got))[2] != body:
                        problem = "wrong multipart body"
                elif got != body:
                    problem = f"wrong body ({len(got)} bytes)"
                elif method == "HEAD" and resp.getheader("Content-Length") != str(len(notes)):
                    problem = f"Content-Length {resp.getheader('Content-Length')}"
            except (OSError, http.client.HTTPException) as e:
                problem = f"{type(e).__name__} {e}"
                conn.close()
                conn = None
            elapsed = time.monotonic() - started
            done += 1
            with lock:
                totals["sent"] += 1
                totals["slowest"] = max(totals["slowest"], elapsed)
                if problem:
                    totals["failed"] += 1
                    if len(errors) < 20:
                        errors.append(f"{name}: {problem} at {time.strftime('%H:%M:%S')}")
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in errors:
        print("  failed request: " + e)
    print(f"requests sent: {totals['sent']}, failed: {totals['failed']}, "
          f"slowest answer: {totals['slowest'] * 1000:.0f} ms")
    check(totals["sent"] > 0 and totals["failed"] == 0,
          f"{totals['sent']} requests under load, every status and body right ({totals['failed']} failed)")
    return failures == 0


def cut(args):
    """A download under way when its instance dies is cut short; the client resumes it with Range
    and If-Range through the balancer, from another instance, and ends with the whole file. Prints
    which instance it killed."""
    host, port, prefix = split_url(args.balancer)
    pids = [int(p) for p in args.pids.split(",")]
    expected = open(os.path.join(args.tree, "large.bin"), "rb").read()
    with socket.socket() as s:
        # A small window keeps most of the file at the instance while the client waits.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect((host, port))
        s.sendall(f"GET {prefix}/large.bin HTTP/1.1\r\nHost: balancer\r\n\r\n".encode())
        received = b""
        while b"\r\n\r\n" not in received or len(received) < 65536:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        serving = None
        for _ in range(50):
            busy = [name for name, row in haproxy_stats(args.stats).items()
                    if name != "BACKEND" and row["scur"] == "1"]
            if len(busy) == 1:
                serving = int(busy[0].removeprefix("web"))
                break
            time.sleep(0.1)
        if serving is None:
            check(False, "the balancer shows which instance sends the download")
            return False
        os.kill(pids[serving - 1], signal.SIGKILL)
        print(f"killed instance {serving} while it sent large.bin")
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    head, body = received.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    modified = next(v for k, v in fields.items() if k.lower() == "last-modified")
    check(lines[0].endswith(" 200 OK") and len(body) < len(expected),
          f"the download is cut short when its instance dies: {len(body)} of {len(expected)} bytes")
    status, headers, rest = fetch(args.balancer, "/large.bin",
                                  [("Range", f"bytes={len(body)}-"), ("If-Range", modified)])
    check(status[1] == 206, f"resumed through the balancer from byte {len(body)}: status {status[1]}")
    check(body + rest == expected, f"the resumed download is the whole file ({len(body) + len(rest)} bytes)")
    return failures == 0


def socket_counts(pid):
    """(sockets, listening sockets) among the descriptors of a process."""
    inodes = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.append(target[8:-1])
    listening = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    listening.add(fields[9])
    return len(inodes), sum(1 for i in inodes if i in listening)


def flood(args):
    """Idle, half-sent and never-reading connections to the balancer: no instance holds more
    connections than the cap allows, the cap keeps the surplus queued at the balancer, and the
    balancer closes the idle and half-sent ones after its request time-out."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    host, port, prefix = split_url(args.balancer)
    pids = [int(p) for p in args.pids.split(",")]
    silent, half, readers = [], [], []
    opened = time.monotonic()
    for i in range(args.connections):
        s = socket.socket()
        kind = ("silent", "half", "reader", "reader")[i % 4]
        if kind == "reader":
            # A small window, so that the large file stays mostly unsent and the instance busy.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((host, port))
        if kind == "half":
            s.sendall(f"GET {prefix}/notes.txt HTTP/1.1\r\nHost: balancer\r\n".encode())
            half.append(s)
        elif kind == "reader":
            s.sendall(f"GET {prefix}/big.bin HTTP/1.1\r\nHost: balancer\r\n\r\n".encode())
            readers.append(s)
        else:
            silent.append(s)
    print(f"{args.connections} connections open in {time.monotonic() - opened:.1f} s: {len(silent)} silent, "
          f"{len(half)} with half a request head, {len(readers)} asking for a 64 MiB file and never reading")
    time.sleep(2)
    most = [0] * len(pids)
    listeners = [0] * len(pids)
    queued = 0
    busy = {}
    for _ in range(12):
        for n, pid in enumerate(pids):
            sockets, listening = socket_counts(pid)
            most[n] = max(most[n], sockets - listening)
            listeners[n] = listening
        stats = haproxy_stats(args.stats)
        queued = max(queued, int(stats["BACKEND"]["qcur"]))
        for name, row in stats.items():
            if name != "BACKEND":
                busy[name] = max(busy.get(name, 0), int(row["scur"]))
        time.sleep(0.25)
    for n, pid in enumerate(pids):
        print(f"instance {n + 1}: at most {most[n]} connection sockets (plus {listeners[n]} listening); "
              f"HAProxy counted at most {busy.get(f'web{n + 1}', 0)} requests at once on it")
        check(most[n] <= args.allowed,
              f"instance {n + 1} holds {most[n]} connections under the flood, at most {args.allowed} allowed")
    print(f"requests queued at the balancer: at most {queued}")
    check(queued > 0, f"the flood goes beyond the caps: {queued} requests wait at the balancer")
    for s in readers:
        s.close()

    # The server has no time-outs; the balancer closes what stays idle or half-sent.
    time.sleep(max(0.0, opened + args.request_timeout + 3 - time.monotonic()))
    still_open = 0
    for s in silent + half:
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            still_open += 1
        except ConnectionResetError:
            pass
        s.close()
    check(still_open == 0, f"{len(silent) + len(half) - still_open} of {len(silent) + len(half)} idle and "
          f"half-sent connections closed by the balancer {args.request_timeout:.0f} s + 3 s after they opened")
    return failures == 0


def show_stats(args):
    """Per server: status, requests taken, retries, redispatches; then the backend's totals."""
    for name, row in haproxy_stats(args.stats).items():
        print(name, row["status"].replace(" ", "_"), row["stot"], row["wretr"], row["wredis"])
    return True


def wait_status(args):
    """Waits until the balancer gives the servers named the status asked for; prints how long
    that took."""
    started = time.monotonic()
    while time.monotonic() - started < args.timeout:
        rows = haproxy_stats(args.stats)
        if all(rows.get(name, {}).get("status") == args.status for name in args.servers):
            print(f"{time.monotonic() - started:.1f}")
            return True
        time.sleep(0.1)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(required=True)
    p = sub.add_parser("compare")
    p.add_argument("--balancer", required=True)
    p.add_argument("--stats", required=True)
    p.add_argument("--direct", required=True)
    p.add_argument("--instances", type=int, required=True)
    p.add_argument("--mtime", required=True)
    p.set_defaults(run=compare)
    p = sub.add_parser("load")
    p.add_argument("--balancer", required=True)
    p.add_argument("--direct", required=True)
    p.add_argument("--tree", required=True)
    p.add_argument("--mtime", required=True)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--stop-file", required=True)
    p.add_argument("--max-seconds", type=float, required=True)
    p.set_defaults(run=load)
    p = sub.add_parser("flood")
    p.add_argument("--balancer", required=True)
    p.add_argument("--stats", required=True)
    p.add_argument("--pids", required=True)
    p.add_argument("--connections", type=int, default=2000)
    p.add_argument("--allowed", type=int, required=True)
    p.add_argument("--request-timeout", type=float, required=True)
    p.set_defaults(run=flood)
    p = sub.add_parser("cut")
    p.add_argument("--balancer", required=True)
    p.add_argument("--stats", required=True)
    p.add_argument("--pids", required=True)
    p.add_argument("--tree", required=True)
    p.set_defaults(run=cut)
    p = sub.add_parser("stats")
    p.add_argument("--stats", required=True)
    p.set_defaults(run=show_stats)
    p = sub.add_parser("wait")
    p.add_argument("--stats", required=True)
    p.add_argument("--status", choices=("UP", "DOWN"), required=True)
    p.add_argument("--timeout", type=float, required=True)
    p.add_argument("servers", nargs="+")
    p.set_defaults(run=wait_status)
    args = parser.parse_args()
    sys.exit(0 if args.run(args) else 1)


if __name__ == "__main__":
    main()
