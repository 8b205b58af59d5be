#!/usr/bin/env python3
"""End-to-end tests of the limits and time-outs: the built qntftpd with IdleTimeout,
DataTimeout, MaxConnections, MaxConnectionsPerIP and MaxLoginFailures set to short
values, a server started under a low descriptor limit, and raw clients that stall,
trickle, guess passwords (in one session and over many) and crowd in.

Usage: limits_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets time out, and loops end at a deadline or a count.
"""

import os
import random
import resource
import select
import shutil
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
TIMEOUT_S = 10      # any one socket operation
USER = "alice"
PASSWORD = "Secret1"


def readable(sock, wait_s):
    return bool(select.select([sock], [], [], wait_s)[0])


def free_port_range(count):
    """[Passive] settings for `count` consecutive loopback ports that nothing is bound to
    now, below the system's range of ports for outgoing connections."""
    generator = random.Random()
    for _ in range(50):
        first = generator.randrange(20000, 30000)
        probes = []
        try:
            for port in range(first, first + count):
                probes.append(socket.socket())
                probes[-1].bind(("127.0.0.1", port))
            return {"PortMin": first, "PortMax": first + count - 1}
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise AssertionError(f"no {count} free ports in a row")


class LimitsTest(unittest.TestCase):
    def start_server(self, settings, files=(), preexec_fn=None, passive=None):
        """A server with the [Server] `settings` (and the [Passive] ones of `passive`);
        `files` are (name, size) under its root."""
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-limits-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        for name, size in files:
            with open(os.path.join(self.root, name), "wb") as f:
                f.truncate(size)
        server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S, stop_deadline_s=TIMEOUT_S,
                               preexec_fn=preexec_fn)
        self.addCleanup(server.remove)
        server.start(lambda port: write_config(work, port, self.root, [f"{USER} {PASSWORD} Alice"],
                                               ["Hello"],
                                               {"Server": settings, "Passive": passive or {}}))
        return server

    def client(self, server, source="127.0.0.1"):
        """A logged-in client (`source`: the local address it connects from)."""
        client = self.raw_client(server, source)
        client.login(USER, PASSWORD)
        return client

    def raw_client(self, server, source="127.0.0.1"):
        client = FtpClient(server.port, TIMEOUT_S, source=source)
        self.addCleanup(client.close)
        return client

    def served_client(self, server, source="127.0.0.1"):
        """A greeted client, once the server has let go of the session its start-up
        probe left: until then that one counts against the limits too."""
        for _ in range(100):
            client = self.raw_client(server, source)
            if client.greeting[0] == 220:
                return client
            client.close()
            time.sleep(0.1)
        self.fail("no client was greeted")

    def assert_closed(self, client):
        with self.assertRaises((ConnectionClosed, OSError)):
            client.reply()

    # --- IdleTimeout ------------------------------------------------------------

    def test_an_idle_session_gets_421_and_the_close(self):
        server = self.start_server({"IdleTimeout": 1})
        client = self.client(server)
        code, lines = client.reply()  # nothing sent: only the time-out answers
        self.assertEqual(code, 421, lines)
        self.assert_closed(client)

    def test_a_line_trickled_a_byte_at_a_time_does_not_keep_the_session(self):
        server = self.start_server({"IdleTimeout": 1})
        client = self.client(server)
        line = b"NOOP" + b" " * 40 + b"\r\n"
        sent = 0
        while sent < len(line) and not readable(client.sock, 0.25):
            client.send_raw(line[sent:sent + 1])
            sent += 1
        self.assertLess(sent, len(line), "the whole line went out before any answer")
        code, lines = client.reply()
        self.assertEqual(code, 421, lines)
        self.assert_closed(client)

    def test_a_transfer_that_keeps_moving_is_never_cut(self):
        # Larger than what the kernel's socket buffers take in, so that the server
        # itself is sending for most of the time the client reads.
        size = 32 * 1024 * 1024
        server = self.start_server({"IdleTimeout": 1, "DataTimeout": 1}, [("big.bin", size)])
        client = self.client(server)
        data = client.pasv()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        code, lines = client.command("RETR big.bin")
        self.assertEqual(code, 150, lines)
        received = 0
        started = time.monotonic()
        # Slowly, for longer than either time-out, but never still for long; then
        # the rest at full speed. The server answers 226 once the kernel has taken
        # the last bytes, and its idle clock runs from there: read slowly to the
        # end, the client would still be draining the socket buffers when a busy
        # machine had made that longer than IdleTimeout, and its NOOP would meet a
        # session already let go.
        slow_until = started + 2.5
        while received < size and time.monotonic() - started < 120:
            chunk = data.recv(256 * 1024)
            if not chunk:
                break
            received += len(chunk)
            if time.monotonic() < slow_until:
                time.sleep(0.01)
        data.close()
        self.assertGreater(time.monotonic() - started, 1.5, "the transfer was too fast to tell")
        self.assertEqual(received, size)
        self.assertEqual(client.reply()[0], 226)
        self.assertEqual(client.command("NOOP")[0], 200)

    def test_a_client_that_reads_no_reply_is_let_go_after_the_idle_timeout(self):
        # Each STAT of the root answers some 6 KB on the control connection; far
        # more of them than the sockets' buffers hold are asked for and none is read.
        files = [("%s-%02d.txt" % ("n" * 60, i), 0) for i in range(50)]
        server = self.start_server({"IdleTimeout": 1}, files)
        sock = socket.socket()
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.settimeout(TIMEOUT_S)
        sock.connect(("127.0.0.1", server.port))
        asked = 2000
        sock.sendall(f"USER {USER}\r\nPASS {PASSWORD}\r\n".encode() + b"STAT\r\n" * asked)
        # Long enough for the kernel to grow the server's send buffer to its limit
        # and then for the idle time to pass without progress.
        time.sleep(8)
        # What the server had written before it gave up, then the close; a session
        # still waiting on its write would send all of it and then stay.
        sock.settimeout(2)
        received = b""
        closed = False
        try:
            while len(received) < 64 * 1024 * 1024:
                chunk = sock.recv(1024 * 1024)
                if not chunk:
                    closed = True
                    break
                received += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
        self.assertTrue(closed, "the session still waits on its reply")
        self.assertLess(received.count(b"\r\n211 End of Status\r\n"), asked)
        self.assertEqual(self.served_client(server).greeting[0], 220)

    # --- LoginTimeout -----------------------------------------------------------

    def test_a_client_that_never_logs_in_is_closed_after_the_login_timeout(self):
        # IdleTimeout alone would keep all three for a minute.
        server = self.start_server({"LoginTimeout": 1, "IdleTimeout": 60})
        silent, chatty, trickler = (self.raw_client(server) for _ in range(3))
        logged_in = self.client(server)
        started = time.monotonic()
        line = b"NOOP" + b" " * 200 + b"\r\n"
        sent = 0
        # Complete commands from one, a line a byte at a time from another.
        answer = (331, [])
        while answer[0] == 331 and time.monotonic() - started < TIMEOUT_S:
            time.sleep(0.1)
            answer = chatty.command("USER nobody")
            if sent < len(line):
                trickler.send_raw(line[sent:sent + 1])
                sent += 1
        for client in (silent, chatty, trickler):
            code, lines = answer if client is chatty else client.reply()
            self.assertEqual(code, 421, lines)
            self.assertIn("No log-in in time", lines[0])
            self.assert_closed(client)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertLess(sent, len(line), "the trickled line was answered")
        self.assertEqual(logged_in.command("NOOP")[0], 200)

    def test_rein_starts_the_login_timeout_again(self):
        server = self.start_server({"LoginTimeout": 1})
        client = self.client(server)
        time.sleep(1.5)  # logged in: the time-out no longer applies
        self.assertEqual(client.command("REIN")[0], 220)
        code, lines = client.reply()
        self.assertEqual(code, 421, lines)

    # --- DataTimeout ------------------------------------------------------------

    def test_a_stalled_download_gets_426_and_releases_the_file(self):
        size = 64 * 1024 * 1024
        server = self.start_server({"DataTimeout": 1}, [("big.bin", size)])
        client = self.client(server)
        stalled = client.pasv()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(client.command("RETR big.bin")[0], 150)
        code, lines = client.reply()  # the client reads nothing
        self.assertEqual(code, 426, lines)
        stalled.close()
        first, content, final = client.transfer_in("RETR big.bin")
        self.assertEqual((first[0], final[0] if final else None), (150, 226))
        self.assertEqual(len(content), size)

    def test_a_download_whose_client_reads_nothing_ends_soon_after_the_data_timeout(self):
        # The kernel goes on taking bytes into the server's growing send buffer for
        # seconds after the client's last read: only what the client acknowledges
        # may count as moved.
        limit = 2
        server = self.start_server({"DataTimeout": limit}, [("big.bin", 1 << 30)])
        client = self.client(server)
        stalled = client.pasv()
        self.assertEqual(client.command("RETR big.bin")[0], 150)
        started = time.monotonic()
        code, lines = client.reply()
        elapsed = time.monotonic() - started
        print(f"\nDataTimeout={limit}: the unread download ended after {elapsed:.2f} s",
              file=sys.stderr)
        self.assertEqual(code, 426, lines)
        self.assertLess(elapsed, 3 * limit)
        stalled.close()
        # Released: an upload, which no other transfer of the file may share, goes through.
        first, final = client.transfer_out("STOR big.bin", b"replaced")
        self.assertEqual((first[0], final[0]), (150, 226))
        with open(os.path.join(self.root, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), b"replaced")

    def test_a_complete_download_is_read_at_the_clients_pace_after_226(self):
        # More than the client's receive buffer holds: the rest is still in the
        # server's send buffer when the 226 says that all of it went out.
        content = os.urandom(1024 * 1024)
        server = self.start_server({"DataTimeout": 1})
        with open(os.path.join(self.root, "f.bin"), "wb") as f:
            f.write(content)
        client = self.client(server)
        data = client.pasv()
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.assertEqual(client.command("RETR f.bin")[0], 150)
        self.assertEqual(client.reply()[0], 226)
        time.sleep(3)  # longer than the limit, reading nothing
        self.assertEqual(read_all(data), content)
        data.close()

    def test_a_stalled_upload_gets_426_keeps_what_came_and_releases_the_file(self):
        server = self.start_server({"DataTimeout": 1})
        client = self.client(server)
        data = client.pasv()
        self.assertEqual(client.command("STOR up.bin")[0], 150)
        data.sendall(b"x" * 1000)
        code, lines = client.reply()  # and then nothing more
        self.assertEqual(code, 426, lines)
        data.close()
        with open(os.path.join(self.root, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 1000)
        first, final = client.transfer_out("STOR up.bin", b"again")
        self.assertEqual((first[0], final[0]), (150, 226))

    def test_a_passive_wait_ends_after_the_data_timeout(self):
        server = self.start_server({"DataTimeout": 1}, [("small.txt", 10)])
        client = self.client(server)
        self.assertEqual(client.command("PASV")[0], 227)  # and never connects
        self.assertEqual(client.command("RETR small.txt")[0], 150)
        self.assertEqual(client.reply()[0], 426)
        self.assertEqual(client.command("NOOP")[0], 200)

    # --- passive listeners ---------------------------------------------------------

    def test_passive_listeners_no_transfer_used_are_closed_after_the_wait(self):
        # Ten idle sessions, each from an address of its own, hold every port of the
        # range; the passive wait is the DataTimeout.
        server = self.start_server({"DataTimeout": 1}, [("keep.txt", 0)],
                                   passive=free_port_range(10))
        with open(os.path.join(self.root, "keep.txt"), "wb") as f:
            f.write(b"content")
        idle = [self.client(server, source=f"127.0.0.{i}") for i in range(1, 11)]
        for client in idle:
            self.assertEqual(client.command("PASV")[0], 227)
        other = self.client(server, source="127.0.0.11")
        self.assertEqual(other.command("PASV")[0], 425)

        def served():
            for client in idle:
                self.assertEqual(client.command("NOOP")[0], 200)
            return other.command("PASV")[0] == 227
        self.assertTrue(wait_until(served, TIMEOUT_S, 0.2), "the idle sessions still hold the range")
        # A late transfer command finds no channel, and nothing is opened or emptied.
        self.assertEqual(idle[0].command("STOR keep.txt")[0], 425)
        with open(os.path.join(self.root, "keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"content")
        # The session goes on with a new channel.
        first, content, final = idle[0].transfer_in("RETR keep.txt")
        self.assertEqual((first[0], content, final[0]), (150, b"content", 226))

    def test_one_client_address_holds_at_most_half_of_the_passive_range(self):
        server = self.start_server({"Extensions": 1}, [("f.txt", 10)],
                                   passive=free_port_range(6))
        sessions = [self.client(server) for _ in range(4)]
        listeners = [session.pasv() for session in sessions[:3]]
        for listener in listeners:
            self.addCleanup(listener.close)
        self.assertEqual(sessions[3].command("PASV")[0], 425)
        self.assertEqual(sessions[3].command("EPSV")[0], 425)
        self.assertEqual(self.client(server, source="127.0.0.2").command("PASV")[0], 227)
        # A port the address lets go of is its own again.
        self.assertEqual(sessions[0].command("RETR f.txt")[0], 150)
        self.assertEqual(len(read_all(listeners[0])), 10)
        self.assertEqual(sessions[0].reply()[0], 226)
        self.assertEqual(sessions[3].command("PASV")[0], 227)

    # --- MaxConnections, MaxConnectionsPerIP ------------------------------------

    def test_a_client_beyond_max_connections_gets_421_and_the_close(self):
        server = self.start_server({"MaxConnections": 2})
        first, second = self.served_client(server), self.served_client(server)
        third = self.raw_client(server)
        self.assertEqual(third.greeting[0], 421, third.greeting)
        self.assert_closed(third)
        first.close()
        # Once a session has ended there is room again.
        late = wait_until(lambda: self.raw_client(server).greeting[0] == 220, TIMEOUT_S, 0.2)
        self.assertTrue(late)

    def test_a_client_address_beyond_its_limit_gets_421_while_others_are_served(self):
        server = self.start_server({"MaxConnectionsPerIP": 1})
        first = self.served_client(server)
        again = self.raw_client(server)
        self.assertEqual(again.greeting[0], 421, again.greeting)
        self.assert_closed(again)
        other = self.raw_client(server, source="127.0.0.2")
        self.assertEqual(other.greeting[0], 220)

    # --- MaxLoginFailures and the failure report --------------------------------

    def test_guessing_is_answered_ever_later_and_ended_with_421(self):
        server = self.start_server({"MaxLoginFailures": 3})
        guesser = self.raw_client(server)
        pauses = []
        for user, guess in (("alice", "guess-one"), ("bob", "guess-two")):
            self.assertEqual(guesser.command("USER " + user)[0], 331)
            started = time.monotonic()
            self.assertEqual(guesser.command("PASS " + guess)[0], 530)
            pauses.append(time.monotonic() - started)
        self.assertGreaterEqual(pauses[0], 0.5)
        self.assertGreaterEqual(pauses[1], 1.0)

        # While the last guess waits for its answer, another client logs in.
        self.assertEqual(guesser.command("USER alice")[0], 331)
        guesser.send_raw(b"PASS guess-three\r\n")
        events = []
        # From another address: the guesser's own address now waits too (below).
        honest = self.raw_client(server, source="127.0.0.2")
        honest.login(USER, PASSWORD)
        events.append("honest logged in")
        code, lines = guesser.reply()
        events.append("guesser answered")
        self.assertEqual(code, 421, lines)
        self.assertEqual(events, ["honest logged in", "guesser answered"])
        self.assert_closed(guesser)

        errors = server.error_text()
        for user in ("alice", "bob"):
            self.assertIn(f'Failed login for user "{user}" from 127.0.0.1', errors)
        self.assertEqual(errors.count("Failed login"), 3, errors)
        everything = errors + server.log_text()
        self.assertNotIn("guess-", everything)
        self.assertNotIn("Failed", server.log_text())

    def test_guessing_one_guess_per_session_is_slowed_for_the_address(self):
        # With MaxLoginFailures=1 a session's own pause is 0.5 s and its one guess
        # ends it: on its own that lets a guesser who reconnects make 120 a minute.
        server = self.start_server({"MaxLoginFailures": 1})
        started = time.monotonic()
        guesses = 0
        while time.monotonic() - started < 4 and guesses < 50:
            guesser = self.raw_client(server)
            self.assertEqual(guesser.command("USER alice")[0], 331)
            code, lines = guesser.command(f"PASS guess-{guesses}")
            self.assertEqual(code, 421, lines)
            guesser.close()
            guesses += 1
        elapsed = time.monotonic() - started
        per_minute = guesses * 60 / elapsed
        print(f"\none address, one guess per session: {guesses} guesses in {elapsed:.1f} s,"
              f" {per_minute:.0f} a minute", flush=True)
        self.assertLess(per_minute, 60)

    def test_a_slowed_address_waits_for_a_good_password_too_and_its_sessions_take_turns(self):
        server = self.start_server({"MaxLoginFailures": 1})
        guesser = self.raw_client(server)
        guesser.command("USER alice")
        self.assertEqual(guesser.command("PASS wrong")[0], 421)

        # The address's next session: even the good password is answered only after
        # the delay a second failure would get (1 s).
        honest = self.raw_client(server)
        self.assertEqual(honest.command("USER alice")[0], 331)
        started = time.monotonic()
        self.assertEqual(honest.command("PASS " + PASSWORD)[0], 230)
        waited = time.monotonic() - started
        other = self.raw_client(server, source="127.0.0.2")
        started = time.monotonic()
        other.login(USER, PASSWORD)
        other_waited = time.monotonic() - started
        print(f"\ngood password: {waited:.2f} s from the slowed address,"
              f" {other_waited:.3f} s from another", flush=True)
        self.assertGreaterEqual(waited, 0.95)

        # Three sessions of the address guess at once: answered in turn, each at
        # least 1 s after the one before, not all after 1 s.
        guessers = [self.raw_client(server) for _ in range(3)]
        for guesser in guessers:
            self.assertEqual(guesser.command("USER alice")[0], 331)
        started = time.monotonic()
        for i, guesser in enumerate(guessers):
            guesser.send_raw(f"PASS wrong-{i}\r\n".encode())
        answered = []
        for guesser in guessers:
            self.assertEqual(guesser.reply()[0], 421)
            answered.append(time.monotonic() - started)
        print("parallel guesses answered after " + ", ".join(f"{t:.2f}" for t in answered)
              + " s", flush=True)
        self.assertGreaterEqual(max(answered), 2.9)

    def test_without_the_limit_every_failure_is_reported_and_the_session_stays(self):
        server = self.start_server({})
        client = self.raw_client(server)
        for i in range(5):
            client.command("USER alice")
            self.assertEqual(client.command(f"PASS wrong-{i}")[0], 530)
        client.login(USER, PASSWORD)
        self.assertTrue(wait_until(lambda: server.error_text().count("Failed login") == 5,
                                   TIMEOUT_S))
        self.assertNotIn("wrong-", server.error_text() + server.log_text())

    # --- the descriptor limit -----------------------------------------------------

    def test_at_the_descriptor_limit_a_new_client_gets_421_at_once(self):
        limit = 48

        def low_descriptor_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        server = self.start_server({}, preexec_fn=low_descriptor_limit)
        with open(f"/proc/{server.process.pid}/maps") as maps:
            if "libubsan" in maps.read():
                # Its checks probe memory through a pipe: with the table full they
                # report errors that are none and stop the server.
                self.skipTest("the undefined-behaviour sanitizer needs descriptors of its own")
        clients, codes = [], []
        for _ in range(2 * limit):
            client = self.raw_client(server)  # the greeting, or a time-out error
            clients.append(client)
            codes.append(client.greeting[0])
            if client.greeting[0] == 421:
                self.assert_closed(client)
                if codes.count(421) == 3:
                    break
        self.assertEqual(set(codes), {220, 421}, codes)
        for client in clients:
            client.close()
        # The listener goes on: once sessions have ended, clients are served again.
        self.assertTrue(wait_until(lambda: self.raw_client(server).greeting[0] == 220,
                                   TIMEOUT_S, 0.2))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: limits_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
