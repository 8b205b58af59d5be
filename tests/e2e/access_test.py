#!/usr/bin/env python3
"""End-to-end tests of the door: [Access] address rules and [Ban] bans across sessions,
with the built qntftpd listening on every address of both families and clients
connecting from several loopback addresses (127.0.0.x and ::1).

Usage: access_test.py PATH_TO_QNTFTPD [unittest options]
The start-up probe connects from 127.0.0.1, so every case leaves that address in.
Every wait is bounded: sockets time out, loops end at a count or a deadline.
"""

import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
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


class AccessTest(unittest.TestCase):
    def start_server(self, sections, files=(), users_ini=None, ipv6=False):
        """`ipv6`: listen on every address of both families (::), so that ::1 may
        connect too; otherwise on 127.0.0.1 alone, whose port is surely free."""
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-access-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        for name, size in files:
            with open(os.path.join(self.root, name), "wb") as f:
                f.truncate(size)
        server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S,
                               stop_deadline_s=TIMEOUT_S)
        self.addCleanup(server.remove)
        sections = {key: dict(value) for key, value in sections.items()}
        sections.setdefault("Server", {})["Extensions"] = 1

        def configure(port):
            write_config(work, port, self.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
                         sections, host="::" if ipv6 else "127.0.0.1")
            if users_ini is not None:
                with open(os.path.join(work, "Config", "Users.ini"), "w") as f:
                    f.write(users_ini)

        server.start(configure)
        return server

    def connect(self, server, source):
        """A raw client from `source`; its greeting (or refusal) is read."""
        family = socket.AF_INET6 if ":" in source else socket.AF_INET
        target = "::1" if family == socket.AF_INET6 else "127.0.0.1"
        client = FtpClient.__new__(FtpClient)
        client.port = server.port
        client.sock = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.sock.settimeout(TIMEOUT_S)
        client.sock.bind((source, 0))
        client.sock.connect((target, server.port))
        client.buffer = b""
        try:
            client.greeting = client.reply()
        except (ConnectionClosed, OSError):
            client.greeting = (0, ["closed without a reply"])
        return client

    def greeting_code(self, server, source):
        client = self.connect(server, source)
        client.close()
        return client.greeting[0]

    def guess(self, server, source, user=USER):
        """One failed log-in in a session of its own; the reply to PASS (0: refused at
        the door)."""
        client = self.connect(server, source)
        try:
            if client.greeting[0] != 220:
                return 0
            self.assertEqual(client.command("USER " + user)[0], 331)
            return client.command("PASS wrong")[0]
        finally:
            client.close()

    # --- [Access] ---------------------------------------------------------------

    def test_address_rules_let_in_only_what_they_allow_and_deny_wins(self):
        cases = [
            ({"Allow": "127.0.0.1, 127.0.0.4/31"},
             {"127.0.0.2": 421, "127.0.0.4": 220, "127.0.0.5": 220, "::1": 421}),
            ({"Allow": "127.0.0.0/8", "Deny": "127.0.0.2/31"},
             {"127.0.0.2": 421, "127.0.0.3": 421, "127.0.0.4": 220, "::1": 421}),
            ({"Deny": "::1"}, {"::1": 421, "127.0.0.2": 220}),
            ({"Allow": "::1/128, 127.0.0.1"}, {"::1": 220, "127.0.0.2": 421}),
        ]
        for rules, want in cases:
            with self.subTest(rules=rules):
                server = self.start_server({"Access": rules}, ipv6=True)
                got = {source: self.greeting_code(server, source) for source in want}
                self.assertEqual(got, want)
                refused = [s for s, code in want.items() if code == 421]
                self.assertTrue(wait_until(
                    lambda: all(f"Connection from {s} refused: not allowed" in server.error_text()
                                for s in refused), TIMEOUT_S))

    def test_a_refused_client_gets_421_before_any_greeting_and_is_logged_once_a_minute(self):
        server = self.start_server({"Access": {"Deny": "127.0.0.2"}})
        for _ in range(30):
            client = self.connect(server, "127.0.0.2")
            code, lines = client.greeting
            self.assertEqual(code, 421, lines)
            self.assertNotIn("Hello", " ".join(lines))
            with self.assertRaises((ConnectionClosed, OSError)):
                client.reply()
            client.close()
        self.assertEqual(self.greeting_code(server, "127.0.0.1"), 220)
        self.assertEqual(server.error_text().count("Connection from 127.0.0.2 refused"), 1,
                         server.error_text())

    def test_behind_a_balancer_the_rules_apply_to_the_client_its_header_names(self):
        balancer = "127.0.0.5"
        server = self.start_server({"Server": {"ProxyProtocol": 1, "ProxyFrom": balancer},
                                    "Access": {"Allow": "127.0.0.1, 192.0.2.0/24",
                                               "Deny": "192.0.2.66"}})
        codes = {}
        for client in ("192.0.2.10", "192.0.2.66", "198.51.100.1"):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT_S,
                                            source_address=(balancer, 0))
            self.addCleanup(sock.close)
            sock.sendall(f"PROXY TCP4 {client} 127.0.0.1 40000 {server.port}\r\n".encode())
            codes[client] = int(sock.recv(3))
        self.assertEqual(codes, {"192.0.2.10": 220, "192.0.2.66": 421, "198.51.100.1": 421})
        self.assertIn("Connection from 192.0.2.66 refused", server.error_text())

    def test_allow_from_refuses_a_log_in_from_elsewhere_as_a_wrong_password(self):
        server = self.start_server({"Server": {"MaxLoginFailures": 5}}, users_ini=(
            f"[{USER}]\nAllowFrom = 127.0.0.2, ::1/128\n"), ipv6=True)
        for source, want in (("127.0.0.2", 230), ("::1", 230), ("127.0.0.3", 530)):
            client = self.connect(server, source)
            self.assertEqual(client.command("USER " + USER)[0], 331)
            code, lines = client.command("PASS " + PASSWORD)
            self.assertEqual(code, want, (source, lines))
            if want == 530:
                self.assertEqual(lines, ["530 Not logged in."])
        # Counted as a failed log-in, as a wrong password is.
        self.assertIn(f'Failed login for user "{USER}" from 127.0.0.3', server.error_text())

    # --- [Ban] --------------------------------------------------------------------

    def test_a_guesser_that_reconnects_is_banned_until_the_duration_passes_then_doubled(self):
        server = self.start_server({"Ban": {"Failures": 3, "Window": 60, "Duration": 2}})
        codes = [self.guess(server, "127.0.0.2") for _ in range(4)]
        self.assertEqual(codes, [530, 530, 530, 0])
        banned_at = time.monotonic()
        self.assertEqual(self.greeting_code(server, "127.0.0.2"), 421)
        self.assertEqual(self.greeting_code(server, "127.0.0.1"), 220)  # others go on
        self.assertTrue(wait_until(lambda: self.greeting_code(server, "127.0.0.2") == 220,
                                   TIMEOUT_S, 0.2))
        self.assertGreaterEqual(time.monotonic() - banned_at, 1.5)
        # The second ban within a day lasts twice as long.
        for _ in range(3):
            self.assertEqual(self.guess(server, "127.0.0.2"), 530)
        banned_again = time.monotonic()
        self.assertTrue(wait_until(lambda: self.greeting_code(server, "127.0.0.2") == 220,
                                   TIMEOUT_S, 0.2))
        self.assertGreaterEqual(time.monotonic() - banned_again, 3.5)
        errors = server.error_text()
        self.assertIn("Client 127.0.0.2 banned for 2 s after 3 failed log-ins (ban 1", errors)
        self.assertIn("Client 127.0.0.2 banned for 4 s after 3 failed log-ins (ban 2", errors)
        self.assertIn("Connection from 127.0.0.2 refused: banned", errors)

    def test_unknown_users_count_twice_and_the_safe_list_is_never_banned(self):
        server = self.start_server({"Ban": {"Failures": 3, "Window": 60, "Duration": 60,
                                            "SafeList": "127.0.0.3, ::1"}}, ipv6=True)
        self.assertEqual([self.guess(server, "127.0.0.2", "nobody") for _ in range(3)],
                         [530, 530, 0])
        for source in ("127.0.0.3", "::1"):
            self.assertEqual([self.guess(server, source, "nobody") for _ in range(5)], [530] * 5)
        self.assertEqual(self.greeting_code(server, "127.0.0.1"), 220)

    def test_a_ban_survives_a_reload_that_changes_the_rules(self):
        server = self.start_server({"Ban": {"Failures": 2, "Window": 60, "Duration": 60}})
        self.assertEqual([self.guess(server, "127.0.0.2") for _ in range(3)], [530, 530, 0])
        with open(os.path.join(server.workdir, "Config", "Config.ini"), "ab") as f:
            f.write(b"[Access]\r\nDeny=127.0.0.3\r\n")
        before = server.log_text().count("Reload")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: server.log_text().count("Reload") > before,
                                   3 * TIMEOUT_S), server.diagnostics())
        self.assertEqual(self.greeting_code(server, "127.0.0.2"), 421)  # still banned
        self.assertEqual(self.greeting_code(server, "127.0.0.3"), 421)  # the new rule
        self.assertEqual(self.greeting_code(server, "127.0.0.4"), 220)

    def test_a_session_open_when_its_client_is_banned_guesses_no_further(self):
        server = self.start_server({"Ban": {"Failures": 2, "Window": 60, "Duration": 60}})
        open_session = self.connect(server, "127.0.0.2")
        self.assertEqual(self.guess(server, "127.0.0.2"), 530)
        self.assertEqual(self.guess(server, "127.0.0.2"), 530)  # the ban
        self.assertEqual(open_session.command("USER " + USER)[0], 331)
        self.assertEqual(open_session.command("PASS " + PASSWORD)[0], 421)

    def test_guessing_in_many_sessions_at_once_gains_no_guess_over_the_count(self):
        server = self.start_server({"Ban": {"Failures": 3, "Window": 60, "Duration": 60}})
        sessions = [self.connect(server, "127.0.0.2") for _ in range(12)]
        for session in sessions:
            self.assertEqual(session.command("USER " + USER)[0], 331)
        for i, session in enumerate(sessions):
            session.send_raw(f"PASS wrong-{i}\r\n".encode())
        codes = sorted(session.reply()[0] for session in sessions)
        self.assertLessEqual(codes.count(530), 3, codes)
        self.assertEqual(set(codes), {530, 421}, codes)
        self.assertEqual(self.greeting_code(server, "127.0.0.2"), 421)

    def test_connection_limits_alone_never_ban_a_client_with_the_right_password(self):
        server = self.start_server({"Server": {"MaxConnectionsPerIP": 1},
                                    "Ban": {"Failures": 2, "Window": 60, "Duration": 60}})
        client = self.connect(server, "127.0.0.2")
        client.login(USER, PASSWORD)
        for _ in range(5):
            self.assertEqual(self.greeting_code(server, "127.0.0.2"), 421)  # the limit
        client.close()
        self.assertTrue(wait_until(lambda: self.greeting_code(server, "127.0.0.2") == 220,
                                   TIMEOUT_S, 0.2))
        self.assertNotIn("banned", server.error_text())

    def test_a_flood_from_a_banned_client_costs_no_thread_while_a_good_client_downloads(self):
        size = 256 * 1024 * 1024
        server = self.start_server({"Ban": {"Failures": 1, "Window": 60, "Duration": 600}},
                                   [("big.bin", size)])
        self.assertEqual(self.guess(server, "127.0.0.2"), 530)
        self.assertEqual(self.greeting_code(server, "127.0.0.2"), 421)
        good = self.connect(server, "127.0.0.1")
        good.login(USER, PASSWORD)
        good.command("TYPE I")
        threads_before = len(os.listdir(f"/proc/{server.process.pid}/task"))
        most_threads = [threads_before]
        codes = []
        stop = threading.Event()

        def flood():
            while not stop.is_set() and len(codes) < 5000:
                try:
                    sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT_S,
                                                    source_address=("127.0.0.2", 0))
                    codes.append(sock.recv(64)[:3])
                    sock.close()
                except OSError:
                    codes.append(b"err")
                most_threads[0] = max(most_threads[0],
                                      len(os.listdir(f"/proc/{server.process.pid}/task")))

        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            data = good.pasv()
            started = time.monotonic()
            self.assertEqual(good.command("RETR big.bin")[0], 150)
            received = len(read_all(data, size + 1))
            elapsed = time.monotonic() - started
            data.close()
            self.assertEqual(good.reply()[0], 226)
        finally:
            stop.set()
            flooder.join(4 * TIMEOUT_S)
        print(f"\n{len(codes)} connects from a banned client while a download moved "
              f"{size / elapsed / 1024 / 1024:.0f} MiB/s; server threads {threads_before} "
              f"before, {most_threads[0]} at most", flush=True)
        self.assertEqual(received, size)
        self.assertGreater(len(codes), 20)
        self.assertEqual(set(codes) - {b"421", b"", b"err"}, set(), codes[:20])
        self.assertIn(b"421", codes)
        # The refusals take no session thread: at most the data channel's comes and goes.
        self.assertLessEqual(most_threads[0], threads_before + 2)
        self.assertEqual(server.error_text().count("Connection from 127.0.0.2 refused"), 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: access_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
