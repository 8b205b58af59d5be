#!/usr/bin/env python3
"""Memory that stalled listings hold: the built qntftpd on a folder of many entries,
clients that ask for LIST and then never read their data connection.

Usage: bench/listing_memory.py PATH_TO_QNTFTPD [--entries 30000] [--clients 10]

Prints the server's resident and proportional set size (VmRSS and Pss from /proc)
before the listings, with the clients stalled, and the difference per client. The
data connections get a small receive buffer, so that the kernel takes in little of
each listing and the rest stays with the server. Not a test: it asserts nothing.
"""

import argparse
import os
import re
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402

TIMEOUT_S = 30
SETTLE_S = 3  # after the last LIST, for the server to produce what it will


def memory_kib(pid):
    rss = pss = None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        self.pending = b""
        self.reply()

    def reply(self):
        while True:
            while b"\r\n" not in self.pending:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise RuntimeError("control connection closed")
                self.pending += chunk
            line, self.pending = self.pending.split(b"\r\n", 1)
            if len(line) >= 4 and line[3:4] == b" ":
                return line

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def stall_listing(self):
        self.command("USER demo")
        self.command("PASS demo")
        reply = self.command("PASV")
        numbers = [int(n) for n in re.search(rb"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", reply).groups()]
        self.data = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.data.settimeout(TIMEOUT_S)
        self.data.connect(("127.0.0.1", numbers[4] * 256 + numbers[5]))
        self.sock.sendall(b"LIST\r\n")
        self.reply()  # 125; the listing is never read


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--entries", type=int, default=30000)
    parser.add_argument("--clients", type=int, default=10)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qnt-listing-memory-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    for i in range(args.entries):
        open(os.path.join(root, f"entry-{i:06d}.txt"), "wb").close()
    server = ServerProcess(args.server, work)
    clients = []
    try:
        server.start(lambda port: write_config(work, port, root, ["demo demo Demo"], ["Hello"]))
        pid = server.process.pid
        time.sleep(1)
        before = memory_kib(pid)
        for _ in range(args.clients):
            client = Client(server.port)
            client.stall_listing()
            clients.append(client)
        time.sleep(SETTLE_S)
        stalled = memory_kib(pid)
        print(f"{args.clients} stalled listings of {args.entries} entries")
        print(f"  before:  VmRSS {before[0]} KiB, Pss {before[1]} KiB")
        print(f"  stalled: VmRSS {stalled[0]} KiB, Pss {stalled[1]} KiB")
        print(f"  per client: VmRSS {(stalled[0] - before[0]) / args.clients:.0f} KiB, "
              f"Pss {(stalled[1] - before[1]) / args.clients:.0f} KiB")
    finally:
        for client in clients:
            client.data.close()
            client.sock.close()
        server.stop()
        server.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
