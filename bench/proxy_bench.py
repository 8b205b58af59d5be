#!/usr/bin/env python3
"""What a balancer in front costs: a 1 GiB download with curl through HAProxy (TCP mode, the
PROXY protocol v2 on the control and the passive data connections, [Server] ProxyProtocol=1)
beside the same download straight from a second qntftpd without it, on the same root.

    python3 bench/proxy_bench.py [--server build/bench/app/console/qntftpd] [--runs 5]

The file lives in /dev/shm (memory), so the disk does not enter the figures. Direct and proxied
runs alternate, so that both meet the machine at the same speeds; the table shows each case's
median and range, and the processor seconds per GiB of the server and of HAProxy. Addresses are
all loopback: clients reach the balancer at 127.0.0.20, it connects out from 127.0.0.10 (the
instance's ProxyFrom). Not part of CI, and nothing here is asserted.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402
from haproxy_balancer import free_port_block, haproxy_config, wait_listening  # noqa: E402

GIB = 1 << 30
TIMEOUT_S = 300
USER, PASSWORD = "bench", "bench"
FRONT, BALANCER = "127.0.0.20", "127.0.0.10"
RANGE = 20  # passive ports of the proxied instance


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def download(host, port, interface, pids):
    """One RETR of big.bin to /dev/null: MB/s and the processor seconds of `pids`."""
    before = [cpu_seconds(p) for p in pids]
    out = subprocess.run(["curl", "-sS", "--interface", interface, "-o", "/dev/null",
                          "-w", "%{size_download} %{time_total}",
                          f"ftp://{USER}:{PASSWORD}@{host}:{port}/big.bin"],
                         capture_output=True, text=True, check=True, timeout=TIMEOUT_S)
    size, seconds = out.stdout.split()
    if int(size) != GIB:
        raise SystemExit(f"downloaded {size} bytes of {GIB}")
    time.sleep(0.2)
    return GIB / float(seconds) / 1e6, [cpu_seconds(p) - b for p, b in zip(pids, before)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--server", default=os.path.join(HERE, os.pardir, "build", "bench", "app",
                                                         "console", "qntftpd"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("haproxy") is None:
        raise SystemExit("haproxy is not installed (apt-get install -y haproxy)")
    top = tempfile.mkdtemp(prefix="qntftpd-proxy-", dir="/dev/shm")
    processes = []
    try:
        root = os.path.join(top, "root")
        os.makedirs(root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(GIB >> 20):
                f.write(block[i % 251:] + block[:i % 251])
        ports = free_port_block(RANGE + 1, (FRONT, "127.0.0.1"))
        front_port = ports + RANGE
        settings = {
            "direct": {"Server": {"Extensions": 1, "SharedDownloads": 1}},
            "proxied": {"Server": {"Extensions": 1, "SharedDownloads": 1, "ProxyProtocol": 1,
                                   "ProxyFrom": BALANCER},
                        "Passive": {"PortMin": ports, "PortMax": ports + RANGE - 1,
                                    "Address": FRONT, "LocalNetworks": ""}},
        }
        servers = {}
        for name, setting in settings.items():
            work = os.path.join(top, name)
            os.makedirs(work)
            server = ServerProcess(args.server, work, TIMEOUT_S, TIMEOUT_S)
            processes.append(server)
            server.start(lambda port, work=work, setting=setting: write_config(
                work, port, root, [f"{USER} {PASSWORD} Bench"], ["Hello"], setting))
            servers[name] = server
        config = os.path.join(top, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(haproxy_config(FRONT, front_port, BALANCER,
                                   [(servers["proxied"].port, ports, ports + RANGE - 1,
                                     "send-proxy-v2")], timeout_s=TIMEOUT_S, maxconn=200))
        haproxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            if not wait_listening(FRONT, front_port, 20):
                raise SystemExit("haproxy did not listen")
            figures = {"direct": [], "proxied": []}
            for run in range(args.runs):
                for name in (("direct", "proxied") if run % 2 == 0 else ("proxied", "direct")):
                    if name == "direct":
                        figures[name].append(download("127.0.0.1", servers[name].port,
                                                      "127.0.0.1", [servers[name].process.pid]))
                    else:
                        figures[name].append(download(FRONT, front_port, FRONT,
                                                      [servers[name].process.pid, haproxy.pid]))
        finally:
            haproxy.send_signal(signal.SIGTERM)
            haproxy.wait(timeout=TIMEOUT_S)
        for name, runs in figures.items():
            rates = [r for r, _ in runs]
            line = (f"download 1 GiB, {name:<8} {statistics.median(rates):6.0f} MB/s "
                    f"({min(rates):.0f} - {max(rates):.0f}, {len(rates)} runs); CPU s per GiB: "
                    f"server {statistics.median(c[0] for _, c in runs):.2f}")
            if name == "proxied":
                line += f", haproxy {statistics.median(c[1] for _, c in runs):.2f}"
            print(line)
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        for server in processes:
            server.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
