#!/usr/bin/env python3
"""Opens COUNT keep-alive connections, makes one request on each, and holds them until stdin closes."""
import selectors
import socket
import sys
import time

# Connections in the middle of connecting or requesting at once; more would only overflow the
# server's accept queue and stall on SYN retransmits.
WAVE = 200
# A connection that has not got its answer by then counts as failed.
TIMEOUT_S = 30


def main():
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held, failed, started = [], 0, 0
    in_flight = {}  # socket -> received bytes, or None before the request went out
    deadline = time.monotonic() + TIMEOUT_S

    def fail(sock):
        nonlocal failed
        failed += 1
        sel.unregister(sock)
        del in_flight[sock]
        sock.close()

    while (started < count or in_flight) and time.monotonic() < deadline:
        while started < count and len(in_flight) < WAVE:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex((host, port))
            in_flight[sock] = None
            sel.register(sock, selectors.EVENT_WRITE)
            started += 1
        for key, _ in sel.select(timeout=1):
            sock = key.fileobj
            if in_flight[sock] is None:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    fail(sock)
                    continue
                sock.send(request)
                in_flight[sock] = b""
                sel.modify(sock, selectors.EVENT_READ)
                continue
            try:
                chunk = sock.recv(65536)
            except OSError:
                fail(sock)
                continue
            if not chunk:
                fail(sock)
                continue
            data = in_flight[sock] + chunk
            in_flight[sock] = data
            head_end = data.find(b"\r\n\r\n")
            if head_end < 0:
                continue
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                sel.unregister(sock)
                del in_flight[sock]
                held.append(sock)
    failed += len(in_flight) + (count - started)

    print(f"ready held={len(held)} failed={failed}", flush=True)
    sys.stdin.read()
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
