#!/usr/bin/env python3
"""What a storage quota costs an upload: 1 GiB uploads into a home whose usage is counted
(Users.ini QuotaBytes) beside the same uploads into a home without a quota.

    taskset -c 0-8 python3 bench/quota_upload.py [--server build/release/app/console/qntftpd]
                                                 [--runs 8]

The file and both servers' roots live in /dev/shm (memory), so the disk does not enter the
figures; the client sends with sendfile(2). Beside the rate, the processor time the server
spent on each upload (median). Runs on the two servers alternate, so that both
meet the machine at the same speeds; each row shows the median and range. Not part of CI, and
nothing here is asserted.
"""

import argparse
import ftplib
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402

GIB = 1 << 30
TIMEOUT_S = 300
USER, PASSWORD = "bench", "bench"
# Far above what the runs store, so that no upload is cut.
QUOTA_BYTES = 64 * GIB


def make_file(path, size):
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(size >> 20):
            f.write(block[i % 251:] + block[:i % 251])


def start(work, root, users_ini):
    server = ServerProcess(ARGS.server, work, TIMEOUT_S, TIMEOUT_S)

    def configure(port):
        write_config(work, port, root, [f"{USER} {PASSWORD} Bench"], ["Hello"], {"Server": {}})
        if users_ini:
            with open(os.path.join(work, "Config", "Users.ini"), "w") as f:
                f.write(users_ini)

    server.start(configure)
    return server


def server_cpu_seconds(server):
    """The processor time the server's process has used so far (user and system)."""
    with open(f"/proc/{server.process.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_upload(server, source):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT_S)
    ftp.login(USER, PASSWORD)
    ftp.voidcmd("TYPE I")
    with open(source, "rb") as f:
        cpu = server_cpu_seconds(server)
        begin = time.perf_counter()
        data = ftp.transfercmd("STOR upload.bin")
        data.sendfile(f)
        data.close()
        reply = ftp.voidresp()
        seconds = time.perf_counter() - begin
        cpu = server_cpu_seconds(server) - cpu
    ftp.quit()
    if not reply.startswith("226"):
        raise SystemExit("upload failed: " + reply)
    return seconds, cpu


def main():
    top = tempfile.mkdtemp(prefix="qntftpd-quota-", dir="/dev/shm")
    servers = {}
    try:
        source = os.path.join(top, "source.bin")
        make_file(source, GIB)
        cases = {"no quota": "", "QuotaBytes": f"[{USER}]\nQuotaBytes = {QUOTA_BYTES}\n"}
        roots = {}
        for label, users_ini in cases.items():
            work = os.path.join(top, label.replace(" ", "-"))
            roots[label] = os.path.join(work, "root")
            os.makedirs(roots[label])
            servers[label] = start(work, roots[label], users_ini)
        times = {label: [] for label in cases}
        cpus = {label: [] for label in cases}
        labels = list(cases)
        for run in range(ARGS.runs):
            for label in (labels if run % 2 == 0 else labels[::-1]):
                seconds, cpu = timed_upload(servers[label], source)
                times[label].append(seconds)
                cpus[label].append(cpu)
                os.remove(os.path.join(roots[label], "upload.bin"))
        for label in labels:
            rates = [GIB / s / 1e6 for s in times[label]]
            print(f"STOR 1 GiB, {label:<12} {statistics.median(rates):6.0f} MB/s   "
                  f"({min(rates):.0f} - {max(rates):.0f}, {len(rates)} runs), server processor "
                  f"{statistics.median(cpus[label]):.2f} s")
    finally:
        for server in servers.values():
            server.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="build/release/app/console/qntftpd")
    parser.add_argument("--runs", type=int, default=8)
    ARGS = parser.parse_args()
    ARGS.server = os.path.abspath(ARGS.server)
    main()
