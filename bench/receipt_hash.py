#!/usr/bin/env python3
"""What checksums cost in qntftpd: HASH of a 1 GiB file beside the coreutils digest tools and
`openssl dgst` (the digest library's own speed) on the same file, and the rate of 1 GiB uploads
with [Server] UploadReceipt off and on.

    python3 bench/receipt_hash.py [--server build/release/app/console/qntftpd] [--runs 5]

The file and the server's root live in /dev/shm (memory), so the disk does not enter the
figures. The upload client sends with sendfile(2), so its own cost stays small. Runs with the
receipt off and on alternate, so that both meet the machine at the same speeds; the table shows
each case's median and range. Not part of CI, and nothing here is asserted.
"""

import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402

GIB = 1 << 30
TIMEOUT_S = 300
USER, PASSWORD = "bench", "bench"
# HASH algorithm names and the commands that compute the same digest of a file.
TOOLS = {
    "SHA-256": [["sha256sum"], ["openssl", "dgst", "-sha256", "-r"]],
    "SHA-512": [["sha512sum"], ["openssl", "dgst", "-sha512", "-r"]],
    "SHA-1": [["sha1sum"], ["openssl", "dgst", "-sha1", "-r"]],
    "MD5": [["md5sum"], ["openssl", "dgst", "-md5", "-r"]],
    "CRC32": [[sys.executable, "-c", "import sys, zlib\n"
               "with open(sys.argv[1], 'rb') as f:\n"
               "    c = 0\n"
               "    while b := f.read(1 << 20): c = zlib.crc32(b, c)\n"
               "print('%08x' % c)"]],
}


def make_file(path, size):
    """`size` bytes that no compressor or deduplication helps with."""
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(size >> 20):
            f.write(block[i % 251:] + block[:i % 251])


def start(work, root, settings):
    server = ServerProcess(ARGS.server, work, TIMEOUT_S, TIMEOUT_S)
    server.start(lambda port: write_config(work, port, root, [f"{USER} {PASSWORD} Bench"],
                                           ["Hello"], {"Server": settings}))
    return server


def login(server):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT_S)
    ftp.login(USER, PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def timed_hash(ftp, algorithm, name):
    ftp.voidcmd("OPTS HASH " + algorithm)
    begin = time.perf_counter()
    reply = ftp.sendcmd("HASH " + name)
    return time.perf_counter() - begin, reply.split()[3]


def timed_tool(argv, path):
    begin = time.perf_counter()
    out = subprocess.run(argv + [path], capture_output=True, check=True, timeout=TIMEOUT_S)
    return time.perf_counter() - begin, out.stdout.split()[0].decode()


def timed_upload(ftp, source):
    with open(source, "rb") as f:
        begin = time.perf_counter()
        data = ftp.transfercmd("STOR upload.bin")
        data.sendfile(f)
        data.close()
        reply = ftp.voidresp()
    return time.perf_counter() - begin, reply


def row(label, seconds, size=GIB):
    rates = [size / s / 1e6 for s in seconds]
    return (f"{label:<34} {statistics.median(rates):8.0f} MB/s   "
            f"({min(rates):.0f} - {max(rates):.0f}, {len(rates)} runs)")


def main():
    top = tempfile.mkdtemp(prefix="qntftpd-receipt-", dir="/dev/shm")
    try:
        root = os.path.join(top, "root")
        os.makedirs(root)
        source = os.path.join(top, "source.bin")
        make_file(source, GIB)
        shutil.copy(source, os.path.join(root, "big.bin"))
        lines = []

        # HASH beside the tools, on one server with the receipt off.
        work = os.path.join(top, "hash")
        os.makedirs(work)
        server = start(work, root, {"Extensions": 1})
        try:
            ftp = login(server)
            for algorithm, tools in TOOLS.items():
                server_times, tool_times = [], [[] for _ in tools]
                for _ in range(ARGS.runs):
                    seconds, value = timed_hash(ftp, algorithm, "big.bin")
                    server_times.append(seconds)
                    for argv, times in zip(tools, tool_times):
                        tool_seconds, tool_value = timed_tool(argv, source)
                        times.append(tool_seconds)
                        if tool_value != value:
                            raise SystemExit(f"{argv[0]} disagrees: {tool_value} != {value}")
                lines.append(row(f"HASH {algorithm} of 1 GiB", server_times))
                for argv, times in zip(tools, tool_times):
                    name = "python3 zlib.crc32" if argv[0] == sys.executable else " ".join(argv[:3])
                    lines.append(row(f"  {name}", times))
            ftp.quit()
        finally:
            server.stop()

        # Uploads with the receipt off and on, alternating.
        servers = {}
        for receipt in (0, 1):
            work = os.path.join(top, f"upload-{receipt}")
            os.makedirs(work)
            upload_root = os.path.join(top, f"up-{receipt}")
            os.makedirs(upload_root)
            servers[receipt] = start(work, upload_root, {"UploadReceipt": receipt})
        try:
            times = {0: [], 1: []}
            for run in range(ARGS.runs):
                for receipt in ((0, 1) if run % 2 == 0 else (1, 0)):
                    ftp = login(servers[receipt])
                    seconds, reply = timed_upload(ftp, source)
                    ftp.quit()
                    times[receipt].append(seconds)
                    if receipt:  # with an even number of runs the last one has it off
                        receipt_reply = reply
                    os.remove(os.path.join(top, f"up-{receipt}", "upload.bin"))
            lines.append(row("STOR 1 GiB, UploadReceipt=0", times[0]))
            lines.append(row("STOR 1 GiB, UploadReceipt=1", times[1]))
            lines.append(f"  last receipt: {receipt_reply}")
        finally:
            for server in servers.values():
                server.stop()
        print("\n".join(lines))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="build/release/app/console/qntftpd")
    parser.add_argument("--runs", type=int, default=5)
    ARGS = parser.parse_args()
    ARGS.server = os.path.abspath(ARGS.server)
    main()
