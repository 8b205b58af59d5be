#!/usr/bin/env python3
"""End-to-end tests of the passive address per client network: the built qntftpd with
[Passive] Address and LocalNetworks, a client of a local network and an outside one (two
loopback addresses, one listed as local), and an Address that is a host name, looked up
at each PASV in a hosts file of the test's own (bind-mounted over /etc/hosts in a mount
namespace of the server alone, so the machine's file is never touched).

Usage: passive_address_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets time out, and loops end at a deadline.
"""

import ctypes
import os
import shutil
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hostile"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402
from hostile_harness import FtpClient, read_all, wait_until  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 10
USER = "alice"
PASSWORD = "Secret1"
LAN_CLIENT = "127.0.0.2"      # listed in LocalNetworks
OUTSIDE_CLIENT = "127.0.0.3"  # not listed
PUBLIC = "127.0.0.9"          # what the router's outside would be
NAME = "ftp.reach.qnt.test"


def client_from(port, source):
    """A greeted control connection from the loopback address `source`."""
    return FtpClient(port, TIMEOUT_S, source=source)


def pasv_address(client):
    code, lines = client.command("PASV")
    assert code == 227, lines
    numbers = lines[0][lines[0].index("(") + 1:lines[0].index(")")].split(",")
    return ".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])


def private_hosts(hosts_file, nsswitch_file):
    """A preexec_fn: the server gets a mount namespace of its own in which `hosts_file`
    is /etc/hosts and names are looked up in it alone (no DNS server is asked)."""
    def enter():
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns, ms_bind, ms_rec, ms_private = 0x20000, 4096, 0x4000, 1 << 18
        if libc.unshare(clone_newns) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
            raise OSError(ctypes.get_errno(), "mount --make-rprivate /")
        for source, target in ((hosts_file, b"/etc/hosts"), (nsswitch_file, b"/etc/nsswitch.conf")):
            if libc.mount(os.fsencode(source), target, None, ms_bind, None) != 0:
                raise OSError(ctypes.get_errno(), "mount --bind " + source)
    return enter


class PassiveAddressTest(unittest.TestCase):
    def start_server(self, passive, preexec_fn=None):
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-passive-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.work = work
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "f.txt"), "wb") as f:
            f.write(b"near\n")
        server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S, stop_deadline_s=TIMEOUT_S,
                               preexec_fn=preexec_fn)
        self.addCleanup(server.remove)
        server.start(lambda port: write_config(work, port, root, [f"{USER} {PASSWORD} Alice"],
                                               ["Hello"], {"Passive": passive}))
        return server

    def logged_in(self, server, source):
        client = client_from(server.port, source)
        self.addCleanup(client.close)
        client.login(USER, PASSWORD)
        return client

    def told_lines(self, server, source):
        return [line for line in server.log_text().splitlines()
                if line == f"Client {source} is told passive address {PUBLIC}"]

    def test_a_lan_client_and_an_outside_client_are_told_different_addresses(self):
        server = self.start_server({"Address": PUBLIC, "LocalNetworks": LAN_CLIENT + "/32"})
        lan = self.logged_in(server, LAN_CLIENT)
        outside = self.logged_in(server, OUTSIDE_CLIENT)
        for _ in range(2):
            self.assertEqual(pasv_address(outside)[0], PUBLIC)
        # The LAN client reaches the local address and downloads through it.
        host, port = pasv_address(lan)
        self.assertEqual(host, "127.0.0.1")
        data = socket.create_connection((host, port), timeout=TIMEOUT_S,
                                        source_address=(LAN_CLIENT, 0))
        self.assertEqual(lan.command("RETR f.txt")[0], 150)
        self.assertEqual(read_all(data), b"near\n")
        data.close()
        self.assertEqual(lan.reply()[0], 226)
        # Once per session, and only for the client told another address.
        self.assertTrue(wait_until(lambda: self.told_lines(server, OUTSIDE_CLIENT), TIMEOUT_S),
                        server.diagnostics())
        self.assertEqual(len(self.told_lines(server, OUTSIDE_CLIENT)), 1, server.diagnostics())
        self.assertNotIn(f"Client {LAN_CLIENT}", server.log_text())
        # Without the key the loopback range is local: every client here is told the
        # local address.
        self.assertIsNone(server.stop())
        server = self.start_server({"Address": PUBLIC})
        self.assertEqual(pasv_address(self.logged_in(server, OUTSIDE_CLIENT))[0], "127.0.0.1")

    def test_a_host_name_is_looked_up_at_each_pasv(self):
        if os.geteuid() != 0:
            self.skipTest("a private /etc/hosts needs a mount namespace (root)")
        names = tempfile.mkdtemp(prefix="qnt-hosts-")
        self.addCleanup(shutil.rmtree, names, True)
        hosts = os.path.join(names, "hosts")
        nsswitch = os.path.join(names, "nsswitch.conf")
        with open(nsswitch, "w") as f:
            f.write("hosts: files\n")

        def point_name_at(address):
            # Rewritten in place: the bind mount holds this very file.
            with open(hosts, "w") as f:
                f.write("127.0.0.1 localhost\n")
                if address:
                    f.write(f"{address} {NAME}\n")

        point_name_at(PUBLIC)
        server = self.start_server({"Address": NAME, "LocalNetworks": LAN_CLIENT + "/32"},
                                   preexec_fn=private_hosts(hosts, nsswitch))
        outside = self.logged_in(server, OUTSIDE_CLIENT)
        self.assertEqual(pasv_address(outside)[0], PUBLIC)
        point_name_at("127.0.0.10")  # the dynamic address changed
        self.assertEqual(pasv_address(outside)[0], "127.0.0.10")
        self.assertEqual(pasv_address(self.logged_in(server, LAN_CLIENT))[0], "127.0.0.1")
        # A name that no longer resolves fails PASV, tells the operator and keeps the session.
        point_name_at(None)
        code, lines = outside.command("PASV")
        self.assertEqual(code, 425, lines)
        self.assertEqual(outside.command("NOOP")[0], 200)
        point_name_at(PUBLIC)
        self.assertEqual(pasv_address(outside)[0], PUBLIC)
        log = server.log_text()
        self.assertIn(f"Client {OUTSIDE_CLIENT} is told passive address 127.0.0.10", log)
        self.assertEqual(len(self.told_lines(server, OUTSIDE_CLIENT)), 2, log)  # before and after
        self.assertIn(f"[Passive] Address {NAME} does not resolve", server.error_text())
        # The machine's own file was never touched.
        with open("/etc/hosts") as f:
            self.assertNotIn(NAME, f.read())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: passive_address_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
