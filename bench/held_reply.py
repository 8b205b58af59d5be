#!/usr/bin/env python3
"""How soon a command sent during a download is answered once the download is over: a client
that pipelines `RETR small` and `PWD` in one write, 500 times in one session, each RETR with its
own PASV and its data connection opened after the 150. The PWD arrives while the RETR runs, so
the server holds it and answers it after the 226; the figure is the time from the 226 to the
257, as the client reads them.

    python3 bench/held_reply.py [--server build/plain/app/console/qntftpd] [--rounds 500]

Give `--server` twice to compare two builds: the rounds alternate between them, so that both
meet the machine at the same speeds. Prints each server's median, p99 and worst time. Not part of
CI, and nothing here is asserted.
"""

import argparse
import os
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402

TIMEOUT_S = 30
USER, PASSWORD = "bench", "bench"
SMALL = 4096


class Control:
    """A control connection read line by line, each line with the time it was read."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.reply()

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the control connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode(), time.perf_counter()

    def reply(self):
        """The last line of the next reply and when it was read."""
        line, at = self.line()
        if len(line) > 3 and line[3] == "-":
            while not (len(line) > 3 and line[:3].isdigit() and line[3] == " "):
                line, at = self.line()
        return line, at

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()[0]


def one_round(control):
    reply = control.command("PASV")
    numbers = reply[reply.index("(") + 1:reply.index(")")].split(",")
    port = int(numbers[4]) * 256 + int(numbers[5])
    control.sock.sendall(b"RETR small\r\nPWD\r\n")
    # Connected only now, the download waits for the client on the channel's thread, so the
    # PWD is there before the download ends.
    opening, _ = control.reply()
    data = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
    received = 0
    while chunk := data.recv(65536):
        received += len(chunk)
    data.close()
    closing, closed_at = control.reply()
    pwd, answered_at = control.reply()
    if not (opening.startswith("1") and closing.startswith("226") and pwd.startswith("257")
            and received == SMALL):
        raise RuntimeError(f"unexpected replies: {opening!r} {closing!r} {pwd!r}, {received} B")
    return answered_at - closed_at


def start(server_path, work, root):
    server = ServerProcess(server_path, work, TIMEOUT_S, TIMEOUT_S)
    server.start(lambda port: write_config(work, port, root, [f"{USER} {PASSWORD} Bench"],
                                           ["Hello"]))
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", action="append",
                        help="a qntftpd to measure (twice: compare two)")
    parser.add_argument("--rounds", type=int, default=500)
    args = parser.parse_args()
    paths = args.server or ["build/plain/app/console/qntftpd"]
    with tempfile.TemporaryDirectory(prefix="qnt-held-") as base:
        root = os.path.join(base, "root")
        os.makedirs(root)
        with open(os.path.join(root, "small"), "wb") as f:
            f.write(os.urandom(SMALL))
        servers, controls = [], []
        try:
            for i, path in enumerate(paths):
                work = os.path.join(base, f"server{i}")
                os.makedirs(work)
                servers.append(start(path, work, root))
                control = Control(servers[-1].port)
                control.command("USER " + USER)
                control.command("PASS " + PASSWORD)
                control.command("TYPE I")
                controls.append(control)
            times = [[] for _ in paths]
            for _ in range(args.rounds):
                for i, control in enumerate(controls):
                    times[i].append(one_round(control))
        finally:
            for server in servers:
                server.stop()
    print(f"time from the 226 to the reply of a PWD held during RETR small, {args.rounds} rounds")
    print(f"{'server':<48} {'median ms':>10} {'p99 ms':>10} {'worst ms':>10}")
    for path, figures in zip(paths, times):
        figures.sort()
        p99 = figures[min(len(figures) - 1, int(len(figures) * 0.99))]
        print(f"{path:<48} {statistics.median(figures) * 1e3:>10.3f} {p99 * 1e3:>10.3f} "
              f"{figures[-1] * 1e3:>10.3f}")


if __name__ == "__main__":
    main()
