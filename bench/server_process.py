"""What the Python benchmarks read of a running server process, how they start it, and how they reach it on port 55123."""
import os
import socket
import time

PORT = 55123
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_times(pid):
    """User and system CPU seconds of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


def cpu_seconds(pid):
    return sum(cpu_times(pid))


def status_kib(pid, key):
    """A size line of /proc/PID/status (VmRSS, VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key}")


def settle(pid):
    """Waits until the server has used no CPU for half a second."""
    last = cpu_seconds(pid)
    while True:
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now == last:
            return
        last = now


def uses_ring(pid):
    """Whether the process holds an io_uring instance."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[io_uring]":
                return True
        except OSError:
            pass
    return False


def add_server_options(parser):
    """The options that say how the server starts: as it is, or under the launcher that refuses part of io_uring."""
    parser.add_argument("--ring-filter", default="", help="run the server under this launcher (tests/ring/ring_filter)")
    parser.add_argument("--filter-mode", default="no-ring", choices=("no-ring", "no-completions"),
                        help="the launcher's mode: no io_uring at all, or a ring without input as completions "
                             "(the loops wait for readiness)")


def mode(args):
    """What the options make of the server: ring (as it is), no-ring or no-completions."""
    return args.filter_mode if args.ring_filter else "ring"


def server_command(server, args):
    """The command that serves the directory `files` of the working directory on port 55123."""
    launcher = [os.path.abspath(args.ring_filter), args.filter_mode] if args.ring_filter else []
    return launcher + [os.path.abspath(server), "files"]


def connect(retries=500):
    """A connection to the server, waiting for it to listen (10 ms between tries)."""
    for _ in range(retries):
        try:
            return socket.create_connection(("127.0.0.1", PORT))
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("server did not answer a connection")
