#!/usr/bin/env python3
"""End-to-end test of several instances behind one balancer: HAProxy (Debian's haproxy)
in front of three qntftpd processes that serve one root folder, each with its own
passive port range forwarded by the balancer, all with the PROXY protocol on. curl and
lftp reach them through the balancer only; the test prints how the sessions spread.

Addresses, all loopback: the balancer listens on 127.0.0.20 and connects out from
127.0.0.10 (the instances' ProxyFrom); the instances listen on 127.0.0.1; the clients
connect from 127.0.0.30, the address every instance must see.

Usage: haproxy_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded, and the test stops only the processes it started, by pid.
"""

import collections
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hostile"))
from qntftpd_process import ServerProcess, tail, write_config  # noqa: E402
from haproxy_balancer import free_port_block, haproxy_config, wait_listening  # noqa: E402
from hostile_harness import ConnectionClosed, FtpClient, read_all, wait_until  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 20
USER = "alice"
PASSWORD = "Secret1"
FRONT = "127.0.0.20"     # the balancer, as clients reach it
BALANCER = "127.0.0.10"  # the balancer's own address towards the instances
CLIENT = "127.0.0.30"
INSTANCES = 3
RANGE = 10               # passive ports per instance


def client_from(port, host=FRONT):
    return FtpClient(port, TIMEOUT_S, source=CLIENT, host=host)


def instance_of(client):
    """The instance that greeted: each one's welcome text is "instance N"."""
    return int(client.greeting[1][0].split()[-1])


class HAProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("haproxy") is None:
            raise unittest.SkipTest("haproxy is not installed (scripts/packages.sh installs it)")
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-haproxy-"))
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(cls.root)
        cls.servers = []
        cls.haproxy = None
        try:
            cls.start_instances()
            cls.start_balancer()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_instances(cls):
        # One block: the passive ranges, then the balancer's control port.
        ports = free_port_block(INSTANCES * RANGE + 1, (FRONT, "127.0.0.1"))
        cls.front_port = ports + INSTANCES * RANGE
        cls.ranges = [(ports + i * RANGE, ports + (i + 1) * RANGE - 1) for i in range(INSTANCES)]
        for number, (low, high) in enumerate(cls.ranges, 1):
            work = os.path.join(cls.work, f"instance{number}")
            os.makedirs(work)
            server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S,
                                   stop_deadline_s=TIMEOUT_S)
            cls.servers.append(server)
            settings = {
                "Server": {"Extensions": 1, "ProxyProtocol": 1, "ProxyFrom": BALANCER,
                           "TransferLog": "xferlog"},
                # Every client is told the balancer's address (no network is local).
                "Passive": {"PortMin": low, "PortMax": high, "Address": FRONT,
                            "LocalNetworks": ""},
            }
            server.start(lambda port, work=work, number=number, settings=settings: write_config(
                work, port, cls.root, [f"{USER} {PASSWORD} Alice"], [f"instance {number}"],
                settings))

    @classmethod
    def start_balancer(cls):
        # Both header versions, to show that either serves.
        headers = ["send-proxy-v2" if number % 2 else "send-proxy"
                   for number in range(1, INSTANCES + 1)]
        instances = [(server.port, low, high, header)
                     for server, (low, high), header in zip(cls.servers, cls.ranges, headers)]
        config = os.path.join(cls.work, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(haproxy_config(FRONT, cls.front_port, BALANCER, instances, timeout_s=60,
                                   maxconn=2000))
        cls.haproxy_log = os.path.join(cls.work, "haproxy.log")
        with open(cls.haproxy_log, "wb") as log:
            cls.haproxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        if not wait_listening(FRONT, cls.front_port, TIMEOUT_S):
            raise AssertionError("haproxy did not listen:\n" + tail(cls.haproxy_log))

    @classmethod
    def tearDownClass(cls):
        if cls.haproxy is not None and cls.haproxy.poll() is None:
            cls.haproxy.send_signal(signal.SIGTERM)
            try:
                cls.haproxy.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                cls.haproxy.kill()
                cls.haproxy.wait(timeout=TIMEOUT_S)
        for server in cls.servers:
            server.kill()
        shutil.rmtree(cls.work, ignore_errors=True)

    def diagnostics(self):
        return "\n".join([f"--- haproxy ---\n{tail(self.haproxy_log)}"] +
                         [f"--- instance {n} ---\n{s.diagnostics()}"
                          for n, s in enumerate(self.servers, 1)])

    def url(self, path=""):
        return f"ftp://{USER}:{PASSWORD}@{FRONT}:{self.front_port}/{path}"

    def run_client(self, command):
        result = subprocess.run(command, capture_output=True, timeout=TIMEOUT_S + 20,
                                cwd=self.work)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-2000:] +
                         "\n" + self.diagnostics())
        return result

    def curl(self, *args):
        return self.run_client(["curl", "-sS", "--interface", CLIENT, "--max-time",
                                str(TIMEOUT_S), *args]).stdout

    def live_servers(self):
        return [n for n, s in enumerate(self.servers, 1) if s.running()]

    def session_on(self, wanted, avoid=()):
        """A greeted control connection that the balancer gave to an instance of `wanted`
        and not of `avoid`."""
        for _ in range(5 * INSTANCES):
            client = client_from(self.front_port)
            if instance_of(client) in wanted and instance_of(client) not in avoid:
                self.addCleanup(client.close)
                return client
            client.close()
        self.fail(f"the balancer never chose one of {wanted}")

    def pasv_through_balancer(self, client):
        code, lines = client.command("PASV")
        self.assertEqual(code, 227, lines)
        numbers = lines[0][lines[0].index("(") + 1:lines[0].index(")")].split(",")
        self.assertEqual(".".join(numbers[:4]), FRONT)
        data = socket.create_connection((FRONT, int(numbers[4]) * 256 + int(numbers[5])),
                                        timeout=TIMEOUT_S, source_address=(CLIENT, 0))
        self.addCleanup(data.close)
        return data

    # The tests run in the order of their names; the last one kills an instance.

    def test_1_sessions_spread_over_the_instances(self):
        counts = collections.Counter()
        for _ in range(30):
            with client_from(self.front_port) as client:
                counts[instance_of(client)] += 1
                client.command("QUIT")
        print("\nsessions per instance: " +
              ", ".join(f"instance {n}: {counts[n]}" for n in range(1, INSTANCES + 1)),
              file=sys.stderr)
        self.assertEqual(set(counts), set(range(1, INSTANCES + 1)), counts)

    def test_2_curl_and_lftp_list_download_upload_and_resume(self):
        payload = bytes(range(256)) * 8192  # 2 MiB
        source = os.path.join(self.work, "payload.bin")
        with open(source, "wb") as f:
            f.write(payload)
        # Uploads through the balancer land in the one root, whoever served them.
        for n in range(INSTANCES):
            self.curl("-T", source, self.url(f"curl{n}.bin"))
        listing = self.curl("--list-only", self.url())
        for n in range(INSTANCES):
            self.assertIn(f"curl{n}.bin", listing.decode())
            self.assertEqual(self.curl(self.url(f"curl{n}.bin")), payload)
        # Resume both ways: half a file, then the rest from where it stopped.
        half = os.path.join(self.work, "half.bin")
        with open(half, "wb") as f:
            f.write(payload[:len(payload) // 2])
        self.curl("-C", "-", "-o", half, self.url("curl0.bin"))
        with open(half, "rb") as f:
            self.assertTrue(f.read() == payload, "resumed download differs")
        with open(os.path.join(self.root, "resumed.bin"), "wb") as f:
            f.write(payload[:len(payload) // 3])
        self.curl("-C", "-", "-T", source, self.url("resumed.bin"))
        with open(os.path.join(self.root, "resumed.bin"), "rb") as f:
            self.assertTrue(f.read() == payload, "resumed upload differs")

        got = os.path.join(self.work, "lftp-got.bin")
        with open(got, "wb") as f:
            f.write(payload[:1000])
        with open(os.path.join(self.root, "lftp-put.bin"), "wb") as f:
            f.write(payload[:5000])
        result = self.run_client([
            "lftp", "-e",
            f"set net:socket-bind-ipv4 {CLIENT}; set net:max-retries 2; set net:timeout 10; "
            f"set xfer:clobber on; ls; get -c curl1.bin -o {got}; put -c {source} -o lftp-put.bin; "
            "bye", "-u", f"{USER},{PASSWORD}", f"ftp://{FRONT}:{self.front_port}"])
        self.assertIn(b"curl2.bin", result.stdout)
        with open(got, "rb") as f:
            self.assertTrue(f.read() == payload, "lftp's resumed download differs")
        with open(os.path.join(self.root, "lftp-put.bin"), "rb") as f:
            self.assertTrue(f.read() == payload, "lftp's resumed upload differs")
        # Every instance saw the client's own address, not the balancer's.
        logs = ""
        for server in self.servers:
            path = os.path.join(server.workdir, "xferlog")
            if os.path.exists(path):
                with open(path) as f:
                    logs += f.read()
        self.assertIn(f" {CLIENT} ", logs)
        self.assertNotIn(f" {BALANCER} ", logs)

    def test_3_a_file_being_uploaded_is_never_served_half_written_by_another_instance(self):
        payload = b"x" * (4 << 20)
        uploader = self.session_on(range(1, INSTANCES + 1))
        uploader.login(USER, PASSWORD)
        uploader.command("TYPE I")
        data = self.pasv_through_balancer(uploader)
        self.assertEqual(uploader.command("STOR growing.bin")[0], 150)
        data.sendall(payload[:len(payload) // 2])
        # Until the upload holds its lock the file may not exist yet; wait for it.
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.root, "growing.bin")),
                                   TIMEOUT_S))
        reader = self.session_on(range(1, INSTANCES + 1), avoid=(instance_of(uploader),))
        reader.login(USER, PASSWORD)
        reader.command("TYPE I")
        reader_data = self.pasv_through_balancer(reader)
        code, lines = reader.command("RETR growing.bin")
        self.assertEqual(code, 550, lines)  # and not a byte of it on the data connection
        reader_data.close()
        data.sendall(payload[len(payload) // 2:])
        data.close()
        self.assertEqual(uploader.reply()[0], 226)
        reader_data = self.pasv_through_balancer(reader)
        self.assertIn(reader.command("RETR growing.bin")[0], (125, 150))
        self.assertTrue(read_all(reader_data) == payload, "the finished upload differs")
        reader_data.close()
        self.assertEqual(reader.reply()[0], 226)

    def test_4_killing_one_instance_loses_only_its_sessions(self):
        sessions = {}
        for _ in range(10 * INSTANCES):
            if len(sessions) == INSTANCES:
                break
            client = client_from(self.front_port)
            self.addCleanup(client.close)
            sessions.setdefault(instance_of(client), client)
        self.assertEqual(set(sessions), set(range(1, INSTANCES + 1)))
        for client in sessions.values():
            client.login(USER, PASSWORD)
        victim = 2
        self.servers[victim - 1].kill()  # by its pid, and only that process
        with self.assertRaises((ConnectionClosed, ConnectionResetError)):
            sessions[victim].command("NOOP")
        for number, client in sessions.items():
            if number != victim:
                self.assertEqual(client.command("NOOP")[0], 200, f"instance {number}")
                data = self.pasv_through_balancer(client)
                self.assertIn(client.command("NLST")[0], (125, 150))
                self.assertIn(b"curl0.bin", read_all(data))
                data.close()
                self.assertEqual(client.reply()[0], 226)
        # New sessions go to the instances that remain.
        for _ in range(2 * INSTANCES):
            with client_from(self.front_port) as client:
                self.assertIn(instance_of(client), self.live_servers())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: haproxy_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
