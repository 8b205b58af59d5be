#!/usr/bin/env python3
"""End-to-end tests of the PROXY protocol: the built qntftpd with [Server] ProxyProtocol=1
and ProxyFrom naming one loopback address, which plays the balancer; the test speaks for
it, sending v1 and v2 headers (good, bad and missing) on control and passive data
connections, and as a stranger from another loopback address. The header's address must
be the client's for the limits, the PORT rule, the passive peer check and the logs.

Usage: proxy_protocol_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets time out, and loops end at a deadline.
"""

import os
import socket
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hostile"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402
from hostile_harness import ConnectionClosed, FtpClient, read_all, wait_until  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 10
USER = "alice"
PASSWORD = "Secret1"
BALANCER = "127.0.0.5"
STRANGER = "127.0.0.6"
V2_SIGNATURE = b"\r\n\r\n\0\r\nQUIT\n"


def v1(client, port, client_port=40000):
    return f"PROXY TCP4 {client} 127.0.0.1 {client_port} {port}\r\n".encode()


def v2(client, port, client_port=40000):
    addresses = socket.inet_aton(client) + socket.inet_aton("127.0.0.1")
    return (V2_SIGNATURE + b"\x21\x11" + struct.pack("!H", 12) + addresses +
            struct.pack("!HH", client_port, port))


def connect(port, source, first_bytes=b"", greeting=True):
    """A control connection from `source` that sends `first_bytes` before anything."""
    client = FtpClient(port, TIMEOUT_S, read_greeting=False, source=source)
    if first_bytes:
        client.sock.sendall(first_bytes)
    client.greeting = client.reply() if greeting else None
    return client


def closed_without_reply(client):
    try:
        data = client.sock.recv(4096)
    except (ConnectionResetError, socket.timeout):
        return False
    return data == b""


class ProxyProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-proxy-"))
        root = os.path.join(cls.work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "f.txt"), "wb") as f:
            f.write(b"through the balancer\n")
        cls.server = ServerProcess(QNTFTPD, cls.work, start_deadline_s=TIMEOUT_S,
                                   stop_deadline_s=TIMEOUT_S)
        settings = {"Server": {"ProxyProtocol": 1, "ProxyFrom": BALANCER + "/32",
                               "MaxConnectionsPerIP": 2, "IdleTimeout": 5,
                               "TransferLog": "xferlog"}}
        # The start-up probe connects from 127.0.0.1, which is no balancer.
        cls.server.start(lambda port: write_config(cls.work, port, root,
                                                   [f"{USER} {PASSWORD} Alice"], ["Hello"],
                                                   settings))

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def client(self, header=b"", source=BALANCER, greeting=True):
        client = connect(self.server.port, source, header, greeting)
        self.addCleanup(client.close)
        return client

    def stderr_has(self, text):
        return wait_until(lambda: text in self.server.error_text(), TIMEOUT_S)

    def test_the_headers_address_is_the_clients_for_log_in_port_and_data(self):
        for make, client_ip in ((v1, "198.51.100.7"), (v2, "198.51.100.8")):
            with self.subTest(version=make.__name__):
                control = self.client(make(client_ip, self.server.port))
                self.assertEqual(control.greeting[0], 220)
                control.command("USER " + USER)
                self.assertEqual(control.command("PASS wrong")[0], 530)
                self.assertTrue(self.stderr_has(f'Failed login for user "{USER}" from {client_ip}'),
                                self.server.diagnostics())
                control.login(USER, PASSWORD)
                # PORT may name only the client's address, which is the header's.
                self.assertEqual(control.command("PORT 127,0,0,5,200,1")[0], 500)
                # A passive connection through the balancer carries the header too; one
                # without it, or naming another client, is sent away while the transfer
                # waits for the right one.
                code, lines = control.command("PASV")
                self.assertEqual(code, 227, lines)
                numbers = lines[0][lines[0].index("(") + 1:lines[0].index(")")].split(",")
                data_port = int(numbers[4]) * 256 + int(numbers[5])
                self.assertEqual(control.command("RETR f.txt")[0], 150)
                for stray in (b"", make("198.51.100.99", data_port)):
                    intruder = socket.create_connection(("127.0.0.1", data_port), TIMEOUT_S,
                                                        source_address=(BALANCER, 0))
                    intruder.sendall(stray or b"garbage that is no header\r\n")
                    self.assertEqual(read_all(intruder), b"")
                    intruder.close()
                data = socket.create_connection(("127.0.0.1", data_port), TIMEOUT_S,
                                                source_address=(BALANCER, 0))
                data.sendall(make(client_ip, data_port, 40001))
                self.assertEqual(read_all(data), b"through the balancer\n")
                data.close()
                self.assertEqual(control.reply()[0], 226)
                self.assertTrue(wait_until(lambda: f" {client_ip} " in self.transfer_log(),
                                           TIMEOUT_S), self.transfer_log())

    def transfer_log(self):
        return self.server.file_text("xferlog")

    def test_max_connections_per_ip_counts_the_headers_client(self):
        crowd = "198.51.100.20"
        first = self.client(v1(crowd, self.server.port))
        second = self.client(v2(crowd, self.server.port))
        self.assertEqual((first.greeting[0], second.greeting[0]), (220, 220))
        third = self.client(v1(crowd, self.server.port))
        self.assertEqual(third.greeting[0], 421, third.greeting)
        # The balancer's own address is no client: others come in through it.
        for other in ("198.51.100.21", "198.51.100.22"):
            self.assertEqual(self.client(v1(other, self.server.port)).greeting[0], 220)

    def test_a_bad_or_missing_header_from_the_balancer_closes_the_connection(self):
        cases = (
            (b"PROXY TCP4 300.1.1.1 127.0.0.1 1 21\r\n", "bad v1 address '300.1.1.1'"),
            (b"USER alice\r\n", "no PROXY header"),
            (V2_SIGNATURE + b"\x21\x12\x00\x0c" + b"\0" * 12, "bad v2 transport 0x12"),
            (b"", "no complete PROXY header in time"),  # silent: IdleTimeout bounds it
        )
        for first_bytes, why in cases:
            with self.subTest(why=why):
                started = time.monotonic()
                client = self.client(first_bytes, greeting=False)
                self.assertTrue(closed_without_reply(client), "the server answered")
                warning = f"Connection from balancer {BALANCER} closed: {why}"
                self.assertTrue(self.stderr_has(warning), self.server.diagnostics())
                print(f"  {why}: closed after {time.monotonic() - started:.2f} s", file=sys.stderr)

    def test_a_stranger_with_a_header_is_refused_and_one_without_is_served(self):
        port = self.server.port
        for header in (v1("198.51.100.30", port), v2("198.51.100.31", port)):
            client = self.client(header, source=STRANGER, greeting=False)
            # The greeting, then nothing more: the header ends the session.
            self.assertEqual(client.reply()[0], 220)
            with self.assertRaises(ConnectionClosed):
                client.reply()
        self.assertTrue(self.stderr_has(f"PROXY header from {STRANGER}, which is no balancer"),
                        self.server.diagnostics())
        plain = self.client(source=STRANGER)
        self.assertEqual(plain.greeting[0], 220)
        plain.login(USER, PASSWORD)
        self.assertEqual(plain.command("NOOP")[0], 200)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: proxy_protocol_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
