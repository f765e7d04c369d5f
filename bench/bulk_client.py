#!/usr/bin/env python3
"""Fetches one large file over keep-alive connections, reading 1 MiB at a time, and prints totals as wrk_report.lua does.

wrk reads 8 KiB per call and asks the socket how much more is waiting after each read: on a machine where
system calls are dear, that caps what it can take in, whatever the server. This client takes bodies in
large reads, so that the server's delivery shows.

Usage: bulk_client.py HOST PORT PATH CONNECTIONS SECONDS
"""
import selectors
import socket
import sys
import time

READ_SIZE = 1 << 20


class Fetch:
    def __init__(self, host, port, request):
        self.sock = socket.create_connection((host, port))
        self.sock.setblocking(False)
        self.request = request
        self.start()

    def start(self):
        self.sock.sendall(self.request)  # a few bytes: the socket has room for them
        self.head = b""
        self.left = None  # body bytes still to come, once the head is read


def main():
    host, port, path, connections, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    buffer = bytearray(READ_SIZE)
    view = memoryview(buffer)
    selector = selectors.DefaultSelector()
    errors = {"connect": 0, "read": 0, "status": 0}
    fetches = []
    for _ in range(connections):
        try:
            fetch = Fetch(host, port, request)
        except OSError:
            errors["connect"] += 1
            continue
        fetches.append(fetch)
        selector.register(fetch.sock, selectors.EVENT_READ, fetch)
    responses = received = 0
    began = time.monotonic()
    deadline = began + seconds
    while fetches and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            fetch = key.data
            try:
                n = fetch.sock.recv_into(buffer)
            except BlockingIOError:
                continue
            except OSError:
                n = 0
            if n == 0:
                errors["read"] += 1
                selector.unregister(fetch.sock)
                fetch.sock.close()
                fetches.remove(fetch)
                continue
            received += n
            if fetch.left is None:
                # Only the head is copied out; the body's bytes are merely counted.
                before = len(fetch.head)
                fetch.head += bytes(view[:min(n, 65536)])
                end = fetch.head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                head = fetch.head[:end].decode("latin-1").split("\r\n")
                if not head[0].split(" ")[1].startswith("2"):
                    errors["status"] += 1
                length = next(int(line.split(":", 1)[1]) for line in head[1:]
                              if line.lower().startswith("content-length:"))
                fetch.left = length - (before + n - end - 4)
            else:
                fetch.left -= n
            if fetch.left <= 0:
                responses += 1
                fetch.start()
    elapsed = time.monotonic() - began
    print(f"WRK requests={responses} bytes={received} duration_us={int(elapsed * 1e6)} "
          f"connect={errors['connect']} read={errors['read']} write=0 status={errors['status']} timeout=0")


if __name__ == "__main__":
    main()
