#!/usr/bin/env python3
"""End-to-end test of [Passive] MapPorts: the built qntftpd behind Debian's miniupnpd as
its router, in three network namespaces that the test makes and always removes:

    inside (the server, 192.168.77.2) -- router (192.168.77.1 | 100.99.0.1) -- outside
                                                                            (100.99.0.2)

The router learns its public address (11.22.33.44) from a small STUN responder that this
test runs in the outside namespace: miniupnpd makes no mapping while its outside address
is a private or reserved one. The outside client reaches the public address through a
route to the router, so its connections really pass the router's forwarding rules.

Checked for UPnP and for NAT-PMP: the mappings as the router's nftables rules list them,
the public address in 227 to the outside client (and the data connection made to it), the
local address to a client of the server's own network, the mappings gone after the
switch-off; a NAT-PMP router whose every answer comes twice (a busy one answers a
request and its resent copy) still gets each port mapped and removed; and a server
whose router is absent says so and serves on.

Needs root (network namespaces, nftables); skipped otherwise.
Usage: router_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets time out, and loops end at a deadline.
"""

import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
from qntftpd_process import tail, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 10
ROUTER_START_S = 30     # miniupnpd asks STUN (up to 3 s a round) before it listens
MAPPING_S = 30          # from the server's start until its mappings are reported
USER = "alice"
PASSWORD = "Secret1"
CONTENT = b"through the router\n"

TAG = f"qr{os.getpid() % 100000}"          # names of this run only (parallel runs differ)
INSIDE, ROUTER, OUTSIDE = f"{TAG}-in", f"{TAG}-rt", f"{TAG}-out"
LAN_LINK = (f"{TAG}a", f"{TAG}b")          # inside <-> router
WAN_LINK = (f"{TAG}c", f"{TAG}d")          # router <-> outside
SERVER_ADDRESS, ROUTER_LAN = "192.168.77.2", "192.168.77.1"
ROUTER_WAN, CLIENT_ADDRESS = "100.99.0.1", "100.99.0.2"   # not in the default LocalNetworks
PUBLIC = "11.22.33.44"                     # told by STUN; nothing is sent to it unrouted
STUN_PORT = 3478
CONTROL_PORT = 2121
PASSIVE_PORTS = range(50100, 50105)
PORTS = [CONTROL_PORT, *PASSIVE_PORTS]

# The chains miniupnpd fills; it needs them before it starts.
NFT_RULESET = """
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
"""

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True,
                          timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)


def in_namespace(namespace, *command, check=True):
    return run("ip", "netns", "exec", namespace, *command, check=check)


def socket_in(namespace, kind=socket.SOCK_STREAM):
    """A new IPv4 socket of `namespace`: made with this thread switched into it, which
    is switched back at once (a socket keeps the namespace it was made in)."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        if LIBC.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {namespace}")
        try:
            sock = socket.socket(socket.AF_INET, kind)
        finally:
            if LIBC.setns(own, CLONE_NEWNET) != 0:
                os._exit(3)  # the test would go on in the wrong namespace
        sock.settimeout(TIMEOUT_S)
        return sock
    finally:
        os.close(own)
        os.close(target)


def wait_for(predicate, deadline_s, what):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"not within {deadline_s} s: {what}")


def read_text(path):
    with open(path, "r", errors="replace") as f:
        return f.read()


class Network:
    """The three namespaces and their links; remove() takes away everything made,
    also after a set-up that failed half-way."""

    def create(self):
        for namespace in (INSIDE, ROUTER, OUTSIDE):
            run("ip", "netns", "add", namespace)
            in_namespace(namespace, "ip", "link", "set", "lo", "up")
        for (near, far), (near_ns, far_ns) in ((LAN_LINK, (INSIDE, ROUTER)),
                                               (WAN_LINK, (ROUTER, OUTSIDE))):
            run("ip", "link", "add", near, "netns", near_ns, "type", "veth", "peer", "name", far,
                "netns", far_ns)
        for namespace, link, address in ((INSIDE, LAN_LINK[0], SERVER_ADDRESS),
                                         (ROUTER, LAN_LINK[1], ROUTER_LAN),
                                         (ROUTER, WAN_LINK[0], ROUTER_WAN),
                                         (OUTSIDE, WAN_LINK[1], CLIENT_ADDRESS)):
            in_namespace(namespace, "ip", "addr", "add", address + "/24", "dev", link)
            in_namespace(namespace, "ip", "link", "set", link, "up")
        in_namespace(INSIDE, "ip", "route", "add", "default", "via", ROUTER_LAN)
        in_namespace(OUTSIDE, "ip", "route", "add", PUBLIC + "/32", "via", ROUTER_WAN)
        in_namespace(ROUTER, "sysctl", "-qw", "net.ipv4.ip_forward=1")

    def remove(self):
        for namespace in (INSIDE, ROUTER, OUTSIDE):
            # Only processes of this run live in its namespaces.
            for pid in run("ip", "netns", "pids", namespace, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            run("ip", "netns", "del", namespace, check=False)


class StunResponder:
    """Answers STUN binding requests in the outside namespace with PUBLIC and the
    request's own port, from the address asked (so the router takes it for an
    unrestricted NAT in front of it)."""

    def __init__(self):
        self.sock = socket_in(OUTSIDE, socket.SOCK_DGRAM)
        self.sock.bind((CLIENT_ADDRESS, STUN_PORT))
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        cookie = bytes.fromhex("2112a442")
        public = bytes(a ^ b for a, b in zip(socket.inet_aton(PUBLIC), cookie))
        while not self.stopping.is_set():
            try:
                request, (host, port) = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(request) < 20 or request[:2] != b"\x00\x01":
                continue
            attribute = struct.pack("!HHBBH", 0x8020, 8, 0, 1, port ^ 0x2112) + public
            self.sock.sendto(struct.pack("!HH", 0x0101, len(attribute)) + request[4:20] +
                             attribute, (host, port))

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=TIMEOUT_S)
        self.sock.close()


class TwiceAnsweringNatpmpRouter:
    """A NAT-PMP router on the router's inside address that grants every request and
    sends each answer twice, as a busy router does that got a request and its resent
    copy: the second answer is still waiting when the next request goes out."""

    def __init__(self):
        self.sock = socket_in(ROUTER, socket.SOCK_DGRAM)
        self.sock.bind((ROUTER_LAN, 5351))
        self.sock.settimeout(0.2)
        self.mappings = []  # (port, lifetime) of each mapping request received
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        epoch = 1
        while not self.stopping.is_set():
            try:
                request, client = self.sock.recvfrom(64)
            except socket.timeout:
                continue
            except OSError:
                return
            epoch += 1
            if request[:2] == b"\x00\x00":
                answer = struct.pack("!BBHI", 0, 128, 0, epoch) + socket.inet_aton(PUBLIC)
            elif len(request) == 12 and request[0] == 0 and request[1] in (1, 2):
                port, _, lifetime = struct.unpack("!HHI", request[4:12])
                self.mappings.append((port, lifetime))
                answer = struct.pack("!BBHIHHI", 0, 128 + request[1], 0, epoch, port,
                                     port if lifetime else 0, lifetime)
            else:
                continue
            for _ in range(2):
                self.sock.sendto(answer, client)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=TIMEOUT_S)
        self.sock.close()


class Client:
    """A minimal FTP client whose every socket belongs to one namespace: PASV data
    connections go to the address the server announced."""

    def __init__(self, namespace, address):
        self.namespace = namespace
        self.sock = socket_in(namespace)
        self.sock.connect((address, CONTROL_PORT))
        self.buffer = b""
        self.reply()
        assert self.command("USER " + USER)[0] == 331
        assert self.command("PASS " + PASSWORD)[0] == 230

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise AssertionError(f"connection closed after {lines}")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            lines.append(line.decode(errors="replace"))
            if len(lines[-1]) >= 4 and lines[-1][3] == " " and lines[-1][:3].isdigit():
                return int(lines[-1][:3]), lines

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def passive_download(self, name):
        """(the address PASV told, the file's bytes read from that address)."""
        code, lines = self.command("PASV")
        assert code == 227, lines
        numbers = lines[-1][lines[-1].index("(") + 1:lines[-1].index(")")].split(",")
        address, port = ".".join(numbers[:4]), int(numbers[4]) * 256 + int(numbers[5])
        data = socket_in(self.namespace)
        with data:
            data.connect((address, port))
            code, lines = self.command("RETR " + name)
            assert code in (125, 150), lines
            received = b""
            while chunk := data.recv(65536):
                received += chunk
        code, lines = self.reply()
        assert code == 226, lines
        return address, received

    def close(self):
        self.sock.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root: it makes network namespaces and "
                     "nftables rules (CI runs as root)")
class RouterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("ip", "nft", "miniupnpd") if not shutil.which(tool)]
        if missing:
            raise AssertionError(f"missing {missing}: scripts/packages.sh installs them")
        cls.network = Network()
        cls.addClassCleanup(cls.network.remove)
        cls.network.create()
        cls.stun = StunResponder()
        cls.addClassCleanup(cls.stun.stop)

    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-router-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    # --- the router -----------------------------------------------------------------

    def start_router(self):
        """A fresh miniupnpd (with fresh chains) on the router; waits until it serves."""
        in_namespace(ROUTER, "nft", "delete", "table", "inet", "filter", check=False)
        subprocess.run(["ip", "netns", "exec", ROUTER, "nft", "-f", "-"], input=NFT_RULESET,
                       text=True, check=True, capture_output=True, timeout=TIMEOUT_S)
        config = os.path.join(self.work, "miniupnpd.conf")
        with open(config, "w") as f:
            f.write("\n".join([
                f"ext_ifname={WAN_LINK[0]}", f"listening_ip={LAN_LINK[1]}", "http_port=0",
                "enable_upnp=yes", "enable_natpmp=yes", "ext_perform_stun=yes",
                f"ext_stun_host={CLIENT_ADDRESS}", f"ext_stun_port={STUN_PORT}",
                "secure_mode=yes", "system_uptime=no",
                "uuid=3f2c1a70-0d6e-4a57-9a4b-6c1e2d3f4a5b",
                "allow 1024-65535 192.168.77.0/24 1024-65535",
                "deny 0-65535 0.0.0.0/0 0-65535", ""]))
        log = os.path.join(self.work, "miniupnpd.log")
        with open(log, "wb") as out:
            router = subprocess.Popen(
                ["ip", "netns", "exec", ROUTER, "miniupnpd", "-d", "-f", config,
                 "-P", os.path.join(self.work, "miniupnpd.pid")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_process, router)
        self.router_log = log
        try:
            wait_for(lambda: "Listening for NAT-PMP" in read_text(log) or router.poll() is not None,
                     ROUTER_START_S, "miniupnpd serving")
        except AssertionError:
            raise AssertionError("miniupnpd did not start:\n" + tail(log))
        self.assertIsNone(router.poll(), tail(log))
        self.assertIn("Port forwarding is now enabled", read_text(log), tail(log))

    def forwarded_ports(self):
        """The ports the router forwards to the server, as its nftables rules say."""
        rules = in_namespace(ROUTER, "nft", "list", "chain", "inet", "filter",
                             "prerouting_miniupnpd").stdout
        return sorted(port for port in PORTS
                      if f"dport {port} dnat ip to {SERVER_ADDRESS}:{port}" in rules)

    # --- the server -----------------------------------------------------------------

    def start_server(self, map_ports):
        root = os.path.join(self.work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "f.txt"), "wb") as f:
            f.write(CONTENT)
        write_config(self.work, CONTROL_PORT, root, [f"{USER} {PASSWORD}"], ["router test"],
                     settings={"Passive": {"PortMin": PASSIVE_PORTS[0],
                                           "PortMax": PASSIVE_PORTS[-1],
                                           "MapPorts": map_ports}},
                     host="0.0.0.0")
        self.out = os.path.join(self.work, "server.stdout")
        self.err = os.path.join(self.work, "server.stderr")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.server = subprocess.Popen(["ip", "netns", "exec", INSIDE, QNTFTPD],
                                           cwd=self.work, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=err, start_new_session=True)
        self.addCleanup(self.stop_process, self.server)
        wait_for(lambda: "serving" in read_text(self.err) or self.server.poll() is not None,
                 TIMEOUT_S, "qntftpd serving")
        self.assertIsNone(self.server.poll(), self.diagnostics())

    def stop_server(self):
        self.server.send_signal(signal.SIGTERM)
        try:
            self.assertEqual(self.server.wait(timeout=TIMEOUT_S + 10), 0, self.diagnostics())
        except subprocess.TimeoutExpired:
            raise AssertionError("qntftpd did not exit after SIGTERM\n" + self.diagnostics())

    @staticmethod
    def stop_process(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=TIMEOUT_S)

    def diagnostics(self):
        text = f"--- log ---\n{tail(self.out)}\n--- stderr ---\n{tail(self.err)}"
        if getattr(self, "router_log", None):
            text += f"\n--- miniupnpd ---\n{tail(self.router_log)}"
        return text

    def client(self, namespace, address):
        client = Client(namespace, address)
        self.addCleanup(client.close)
        return client

    # --- the tests ------------------------------------------------------------------

    def check_router(self, map_ports, protocol):
        self.start_router()
        self.start_server(map_ports)
        wait_for(lambda: "router forwards ports" in read_text(self.out), MAPPING_S,
                 "the mappings reported\n" + self.diagnostics())
        self.assertIn(f"{protocol} router forwards ports {CONTROL_PORT}, "
                      f"{PASSIVE_PORTS[0]}-{PASSIVE_PORTS[-1]}; external address {PUBLIC}",
                      read_text(self.out))
        self.assertEqual(self.forwarded_ports(), PORTS, self.diagnostics())

        # The outside client comes in through the router's public address and is told it.
        outside = self.client(OUTSIDE, PUBLIC)
        self.assertEqual(outside.passive_download("f.txt"), (PUBLIC, CONTENT))
        # A client of the server's own network is told the local address.
        local = self.client(INSIDE, SERVER_ADDRESS)
        self.assertEqual(local.passive_download("f.txt"), (SERVER_ADDRESS, CONTENT))
        self.assertIn(f"Client {CLIENT_ADDRESS} is told passive address {PUBLIC}",
                      read_text(self.out))
        outside.close()
        local.close()

        self.stop_server()
        self.assertEqual(self.forwarded_ports(), [], self.diagnostics())

    def test_upnp_maps_announces_and_removes(self):
        self.check_router("upnp", "UPnP")

    def test_natpmp_maps_announces_and_removes(self):
        self.check_router("natpmp", "NAT-PMP")

    def test_natpmp_answers_that_come_twice_are_each_taken_for_their_own_request(self):
        router = TwiceAnsweringNatpmpRouter()
        self.addCleanup(router.stop)
        self.start_server("natpmp")
        wait_for(lambda: "router forwards ports" in read_text(self.out) or
                 "NAT-PMP router:" in read_text(self.err), MAPPING_S, "the mappings reported")
        ports = f"{CONTROL_PORT}, {PASSIVE_PORTS[0]}-{PASSIVE_PORTS[-1]}"
        self.assertIn(f"NAT-PMP router forwards ports {ports}; external address {PUBLIC}",
                      read_text(self.out), self.diagnostics())
        self.stop_server()
        # Each mapping was removed at the switch-off, none given up on.
        self.assertEqual(sorted({port for port, lifetime in router.mappings if lifetime == 0}),
                         PORTS)
        self.assertNotIn("NAT-PMP router:", read_text(self.err))

    def test_an_absent_router_is_reported_and_the_server_serves_on(self):
        for map_ports, protocol in (("upnp", "UPnP"), ("natpmp", "NAT-PMP")):
            with self.subTest(map_ports):
                self.start_server(map_ports)
                wait_for(lambda: f"{protocol} router:" in read_text(self.err), MAPPING_S,
                         "the absent router reported\n" + self.diagnostics())
                local = self.client(INSIDE, SERVER_ADDRESS)
                self.assertEqual(local.passive_download("f.txt"), (SERVER_ADDRESS, CONTENT))
                local.close()
                self.stop_server()
                self.assertEqual(read_text(self.err).count(f"{protocol} router:"), 1,
                                 self.diagnostics())
                shutil.rmtree(self.work, ignore_errors=True)
                os.makedirs(self.work)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
