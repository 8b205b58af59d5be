"""Hostile clients against the built qntftpd: abrupt disconnects, hundreds of dropped
sessions, oversized lines, binary garbage, PORT bounces and path escapes through ".."
and symbolic links. After each attack the server must still be running, hold no more
descriptors or threads than before, and still serve a normal session.

Run: python3 hostile_client_test.py --server build/.../qntftpd [unittest options]
"""

import concurrent.futures
import os
import random
import socket
import sys
import unittest

from hostile_harness import (SECRET, SOCKET_TIMEOUT_S, ConnectionClosed, FtpClient,
                             HostileServer, OutsideSnapshot, read_all, reset_close,
                             run_with_server, wait_until)

SERVER_PATH = None  # from --server, set by run_with_server

# Names that exist only outside the root: a listing that shows one has escaped.
OUTSIDE_NAMES = ("outside-secret.txt", "outside-dir", "kept.txt", "empty-dir", "Config",
                 "server.stdout")


class HostileTestCase(unittest.TestCase):
    maxDiff = 4000
    SETTINGS = None  # further Config.ini keys for the server
    tls = None  # a dict of [TLS] keys: the server offers TLS with a certificate of its own

    def setUp(self):
        self.server = HostileServer(SERVER_PATH, self.SETTINGS, tls=self.tls)
        self.addCleanup(self.server.remove)
        self.server.start()
        self.idle_fds = self.server.fd_count()
        self.idle_threads = self.server.thread_count()
        # A complete session first, so that the baseline is what an idle server that
        # has served holds, and a normal session is shown to release everything.
        self.assert_still_serving()
        self.assert_released("a complete normal session")

    def tearDown(self):
        problem = self.server.stop()
        self.assertIsNone(problem, f"{problem}\n{self.server.diagnostics()}")

    def assert_alive(self, context):
        self.assertTrue(self.server.running(),
                        f"qntftpd died after {context}\n{self.server.diagnostics()}")

    def assert_released(self, context):
        """The server is back to its idle descriptors and threads after `context`."""
        self.assert_alive(context)
        fds = self.server.settle_fds(self.idle_fds)
        self.assertLessEqual(fds, self.idle_fds,
                             f"{fds - self.idle_fds} descriptors left after {context}:\n"
                             f"{self.server.diagnostics()}")
        threads = wait_until(lambda: self.server.thread_count() <= self.idle_threads and
                             self.server.thread_count(), 10) or self.server.thread_count()
        self.assertLessEqual(threads, self.idle_threads, f"threads left after {context}")

    def assert_still_serving(self):
        with FtpClient(self.server.port) as client:
            client.login()
            first, data, final = client.transfer_in("RETR inside.txt")
            self.assertEqual(first[0], 150, first)
            self.assertEqual(data, b"inside the root\n")
            self.assertEqual(final[0], 226, final)
            self.assertEqual(client.command("QUIT")[0], 221)


class AbruptDisconnectTest(HostileTestCase):
    """The client vanishes at every step of a session and of a transfer."""

    def steps(self):
        def greeting_unread(c):
            return []

        def after_user(c):
            c.command("USER " + "hostile")
            return []

        def after_pass(c):
            c.login()
            return []

        def after_pasv_connected(c):
            c.login()
            return [c.pasv()]

        def after_pasv_unconnected(c):
            c.login()
            c.command("PASV")
            return []

        def retr_before_data_connects(c):
            c.login()
            c.command("PASV")
            c.send_raw(b"RETR big.bin\r\n")
            return []

        def mid_download(c):
            c.login()
            data = c.pasv()
            c.command("RETR big.bin")
            data.recv(65536)
            return [data]

        def mid_upload(c):
            c.login()
            data = c.pasv()
            c.command("STOR upload.bin")
            data.sendall(b"u" * (1024 * 1024))
            return [data]

        def mid_listing(c):
            c.login()
            data = c.pasv()
            c.send_raw(b"LIST\r\n")
            return [data]

        def active_before_connect(c):
            c.login()
            listener = socket.create_server(("127.0.0.1", 0))
            port = listener.getsockname()[1]
            c.command(f"PORT 127,0,0,1,{port // 256},{port % 256}")
            c.send_raw(b"RETR big.bin\r\n")
            return [listener]

        return [greeting_unread, after_user, after_pass, after_pasv_connected,
                after_pasv_unconnected, retr_before_data_connects, mid_download, mid_upload,
                mid_listing, active_before_connect]

    def test_every_step_with_orderly_close_and_with_reset(self):
        for step in self.steps():
            for closing in ("close", "reset"):
                with self.subTest(step=step.__name__, closing=closing):
                    client = FtpClient(self.server.port,
                                       read_greeting=step.__name__ != "greeting_unread")
                    extra = step(client)
                    for sock in [client.sock] + extra:
                        if closing == "reset":
                            reset_close(sock)
                        else:
                            sock.close()
                    self.assert_released(f"{step.__name__} ({closing})")
        self.assert_still_serving()


class DroppedConnectionsTest(HostileTestCase):
    """300 sessions dropped mid-login and mid-transfer, many at once."""

    @staticmethod
    def drop(index, port):
        kind = index % 3
        client = FtpClient(port)
        try:
            if kind == 0:  # mid-login: after USER
                client.command("USER hostile")
            elif kind == 1:  # mid-login: half a PASS line
                client.command("USER hostile")
                client.send_raw(b"PASS h0st")
            else:  # mid-transfer
                client.login()
                data = client.pasv()
                try:
                    code, lines = client.command(f"RETR sparse-{index}.bin")
                    assert code == 150, lines
                    data.recv(32768)
                finally:
                    reset_close(data)
        finally:
            if index % 2:
                client.reset()
            else:
                client.close()
        return kind

    def test_300_dropped_sessions_release_every_descriptor(self):
        self.server.make_sparse_files(300)
        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            futures = [pool.submit(self.drop, i, self.server.port) for i in range(300)]
            errors = [f.exception(timeout=120) for f in futures]
        failed = [repr(e) for e in errors if e is not None]
        self.assertEqual(failed, [], "clients that could not even reach their step")
        self.assert_released("300 dropped sessions")
        self.assert_still_serving()


class LongLineTest(HostileTestCase):
    def test_a_line_just_below_the_limit_is_answered_and_the_session_goes_on(self):
        with FtpClient(self.server.port) as client:
            code, _ = client.command("X" * 16382)  # 16383 bytes before the LF, CR included
            self.assertEqual(code, 500)
            self.assertEqual(client.command("NOOP")[0], 200)

    def test_a_line_above_the_limit_is_not_dispatched(self):
        with FtpClient(self.server.port) as client:
            client.login()
            try:
                code, lines = client.command("NOOP " + "x" * 20000)
            except (ConnectionClosed, OSError):
                code, lines = None, []
            self.assertNotEqual(code, 200, lines)
        self.assert_released("an oversized line")
        self.assert_still_serving()

    def test_endless_line_is_cut_off_without_holding_it_in_memory(self):
        _, rss_before = self.server.memory_kib()
        with FtpClient(self.server.port) as client:
            closed = False
            try:
                for _ in range(64):  # 64 MiB without a line end
                    client.send_raw(b"A" * (1024 * 1024))
            except (ConnectionClosed, OSError):
                closed = True
            if not closed:
                try:
                    closed = client.sock.recv(1) == b""
                except (ConnectionResetError, socket.timeout):
                    closed = True
            self.assertTrue(closed, "the server kept reading an endless line")
        _, rss_after = self.server.memory_kib()
        self.assertLess(rss_after - rss_before, 32 * 1024, "the endless line was buffered")
        self.assert_released("an endless line")
        self.assert_still_serving()


class GarbageTest(HostileTestCase):
    def test_binary_garbage_before_and_after_login_gets_replies_not_crashes(self):
        for seed in range(12):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                garbage = rng.randbytes(4096)
                with FtpClient(self.server.port) as client:
                    if seed % 2:
                        client.login()
                    replies = []
                    try:
                        client.send_raw(garbage + b"\r\nNOOP\r\n")
                        for _ in range(garbage.count(b"\n") + 2):
                            code, lines = client.reply()
                            replies.append(lines)
                            self.assertTrue(code >= 100, f"malformed reply {lines!r}")
                            if lines[-1].startswith("200 NOOP"):
                                break
                    except ConnectionClosed:
                        pass
                self.assert_alive(f"garbage seed {seed}")
        self.assert_released("binary garbage")
        self.assert_still_serving()

    def test_nul_and_control_bytes_in_names_reach_nothing(self):
        with FtpClient(self.server.port) as client:
            client.login()
            for name in ("inside.txt\x00/../../outside/outside-secret.txt",
                         "\x00", "\x7f\xff\xfe", "sub\rRETR inside.txt"):
                try:
                    first, data, _ = client.transfer_in("RETR " + name)
                except ConnectionClosed:
                    break
                self.assertNotIn(SECRET, data, repr(name))
        self.assert_still_serving()


class PortTest(HostileTestCase):
    def test_port_naming_another_host_is_refused_and_keeps_the_old_channel(self):
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(SOCKET_TIMEOUT_S)
        port = listener.getsockname()[1]
        with listener, FtpClient(self.server.port) as client:
            client.login()
            self.assertEqual(client.command(f"PORT 127,0,0,1,{port // 256},{port % 256}")[0],
                             200)
            for other in ("10,1,2,3,4,1", "192,168,0,1,0,21", "127,0,0,2,4,1",
                          "0,0,0,0,4,1", "255,255,255,255,4,1"):
                code, lines = client.command("PORT " + other)
                self.assertGreaterEqual(code, 500, f"PORT {other}: {lines}")
            client.send_raw(b"RETR inside.txt\r\n")
            self.assertEqual(client.reply()[0], 150)
            data, _ = listener.accept()
            with data:
                data.settimeout(SOCKET_TIMEOUT_S)
                self.assertEqual(read_all(data), b"inside the root\n")
            self.assertEqual(client.reply()[0], 226)

    def test_port_bytes_out_of_range_are_not_accepted(self):
        for argument in ("127,0,0,1,256,1", "127,0,0,1,1,256", "127,0,0,1,-1,5",
                         "127,0,0,1,99999999,99999999", "127,0,0,1,0,-1"):
            with self.subTest(argument=argument), FtpClient(self.server.port) as client:
                client.login()
                try:
                    code, lines = client.command("PORT " + argument)
                except ConnectionClosed:
                    code, lines = None, ["(closed)"]
                self.assertNotEqual(code, 200, lines)
        self.assert_released("out-of-range PORT arguments")
        self.assert_still_serving()


# Ways out of the root: "..", absolute climbs, and the three links of the fixture.
READ_ESCAPES = ("../outside/outside-secret.txt", "/../outside/outside-secret.txt",
                "../../../../../../etc/passwd", "escape/outside-secret.txt", "secret_link",
                "sub/up/outside/outside-secret.txt", "sub/../../outside/outside-secret.txt")
FOLDER_ESCAPES = ("..", "../outside", "/..", "/../..", "escape", "escape/outside-dir",
                  "sub/up", "sub/up/outside", "sub/../..")


class PathEscapeTest(HostileTestCase):
    """No command that takes a path reaches outside the root, through ".." or a link."""

    def setUp(self):
        super().setUp()
        self.before = OutsideSnapshot(self.server.outside)
        self.client = FtpClient(self.server.port)
        self.addCleanup(self.client.close)
        self.client.login()

    def assert_outside_unchanged(self, context):
        after = OutsideSnapshot(self.server.outside)
        self.assertEqual(self.before.differences(after), [], f"outside changed by {context}")

    def assert_listing_stays_inside(self, listing, context):
        for name in OUTSIDE_NAMES:
            self.assertNotIn(name.encode(), listing, f"{context} listed {name}")

    def test_retr_and_size(self):
        for path in READ_ESCAPES:
            with self.subTest(path=path):
                first, data, _ = self.client.transfer_in("RETR " + path)
                self.assertNotIn(SECRET, data)
                self.assertFalse(data.startswith(b"root:"), "served /etc/passwd")
                if first[0] == 150:
                    self.fail(f"RETR {path} opened a transfer: {first}")
                self.assertNotEqual(self.client.command("SIZE " + path)[0], 213)

    def test_stor_and_appe(self):
        for verb in ("STOR", "APPE"):
            for path in READ_ESCAPES[:2] + READ_ESCAPES[3:] + ("escape/new.txt",
                                                                "sub/up/new.txt"):
                with self.subTest(verb=verb, path=path):
                    first, final = self.client.transfer_out(f"{verb} {path}", b"PWNED\n")
                    self.assert_outside_unchanged(f"{verb} {path}")
                    self.assertFalse(os.path.exists(os.path.join(self.server.workdir,
                                                                 "new.txt")))

    def test_list_nlst_and_cwd(self):
        for verb in ("LIST", "NLST"):
            for path in FOLDER_ESCAPES:
                with self.subTest(verb=verb, path=path):
                    first, listing, _ = self.client.transfer_in(f"{verb} {path}")
                    self.assert_listing_stays_inside(listing, f"{verb} {path}")
        for path in FOLDER_ESCAPES:
            with self.subTest(verb="CWD", path=path):
                self.client.command("CWD " + path)
                _, listing, _ = self.client.transfer_in("LIST")
                self.assert_listing_stays_inside(listing, f"LIST after CWD {path}")
                _, listing, _ = self.client.transfer_in("NLST")
                self.assert_listing_stays_inside(listing, f"NLST after CWD {path}")
                self.client.command("CWD /")

    def test_mkd_rmd_and_dele(self):
        for path in ("../made", "../outside/made", "escape/made", "sub/up/made",
                     "sub/up/outside/made", "/../made"):
            with self.subTest(verb="MKD", path=path):
                self.client.command("MKD " + path)
                self.client.command("XMKD " + path)
        for path in ("../outside/empty-dir", "escape/empty-dir", "sub/up/outside/empty-dir",
                     "/../outside/empty-dir"):
            with self.subTest(verb="RMD", path=path):
                self.client.command("RMD " + path)
                self.client.command("XRMD " + path)
        for path in READ_ESCAPES[:2] + READ_ESCAPES[3:4] + READ_ESCAPES[5:]:
            with self.subTest(verb="DELE", path=path):
                self.client.command("DELE " + path)
        self.assert_outside_unchanged("MKD, RMD and DELE")
        self.assertFalse(os.path.exists(os.path.join(self.server.workdir, "made")))

    def test_rnfr_rnto_in_both_directions(self):
        stolen = self.server.root_path("stolen.txt")
        for source in READ_ESCAPES[:2] + READ_ESCAPES[3:]:
            with self.subTest(direction="in", source=source):
                self.client.command("RNFR " + source)
                self.client.command("RNTO stolen.txt")
                # Renaming the link "secret_link" itself stays inside; a regular file
                # holding the secret would have been moved in from outside.
                if os.path.isfile(stolen) and not os.path.islink(stolen):
                    with open(stolen, "rb") as f:
                        self.assertNotEqual(f.read(), SECRET, f"RNFR {source} moved it in")
                if os.path.lexists(stolen):
                    os.remove(stolen)
        for target in ("../outside/moved.txt", "/../outside/moved.txt", "escape/moved.txt",
                       "sub/up/outside/moved.txt", "sub/up/moved.txt"):
            with self.subTest(direction="out", target=target):
                self.client.command("RNFR inside.txt")
                self.client.command("RNTO " + target)
                self.assertTrue(os.path.exists(self.server.root_path("inside.txt")),
                                f"RNTO {target} moved inside.txt away")
        self.assert_outside_unchanged("RNFR/RNTO")
        self.assertFalse(os.path.exists(os.path.join(self.server.workdir, "moved.txt")))


class ModernCommandSetPathEscapeTest(PathEscapeTest):
    """The same escapes with the modern command set on (LIST options, among others), and
    its own commands that take a path: MDTM, MFMT, MLST and MLSD."""
    SETTINGS = {"Server": {"Extensions": 1}}

    def test_mdtm_mfmt_mlst_and_mlsd(self):
        for path in READ_ESCAPES + FOLDER_ESCAPES:
            with self.subTest(path=path):
                self.assertNotEqual(self.client.command("MDTM " + path)[0], 213, path)
                self.client.command("MFMT 20000101000000 " + path)
                code, lines = self.client.command("MLST " + path)
                if code == 250:  # a refusal names the path as given; an entry must not
                    self.assert_listing_stays_inside("\n".join(lines[1:-1]).encode(),
                                                     f"MLST {path}")
                _, listing, _ = self.client.transfer_in("MLSD " + path)
                self.assert_listing_stays_inside(listing, f"MLSD {path}")
                _, listing, _ = self.client.transfer_in("LIST -la " + path)
                self.assert_listing_stays_inside(listing, f"LIST -la {path}")
        self.assert_outside_unchanged("MFMT")

    def test_hash_and_stat(self):
        for path in READ_ESCAPES + FOLDER_ESCAPES:
            with self.subTest(path=path):
                for verb in ("HASH", "XCRC", "XMD5", "XSHA256"):
                    code, lines = self.client.command(f"{verb} {path}")
                    self.assertNotIn(code, (213, 250), f"{verb} {path}: {lines}")
                _, lines = self.client.command("STAT " + path)
                self.assert_listing_stays_inside("\n".join(lines).encode(), f"STAT {path}")

    def test_links_that_lead_outside_are_not_listed(self):
        # Listed, a name that every command refuses sends a mirroring client into errors.
        links = (b"escape", b"secret_link", b"up")
        for command in ("LIST", "NLST", "MLSD", "LIST -la", "LIST sub", "MLSD sub"):
            with self.subTest(command=command):
                first, listing, _ = self.client.transfer_in(command)
                self.assertIn(first[0], (125, 150), first)
                names = [line.rsplit(b" " if command.startswith("LIST") else b"; ", 1)[-1]
                         for line in listing.splitlines()]
                self.assertTrue(set(names).isdisjoint(links), f"{command} listed {names}")
                self.assertTrue(b"inside.txt" in names or command.endswith("sub"), names)
        for path in ("escape", "secret_link", "sub/up"):
            with self.subTest(path=path):
                self.assertEqual(self.client.command("MLST " + path)[0], 550)
                _, listing, _ = self.client.transfer_in("LIST " + path)
                self.assertEqual(listing, b"", f"LIST {path}")
                _, lines = self.client.command("STAT " + path)
                self.assertEqual(len(lines), 2, f"STAT {path}: {lines}")


class TlsAttackTest(HostileTestCase):
    """Clients that break TLS: garbage after 234, handshakes that stall, peers that close
    without close_notify. Each ends its own session or transfer; the others are served."""

    tls = {"RequireReuse": 1}

    def assert_closed_by_server(self, client, what):
        try:
            while True:
                if not client.sock.recv(4096):
                    return
        except (ConnectionResetError, ConnectionClosed):
            return
        except socket.timeout:
            self.fail(f"the server kept the session after {what}")

    def test_garbage_after_234_ends_the_session(self):
        for garbage in (b"USER hostile\r\nPASS h0stile\r\n", random.Random(3).randbytes(5000),
                        b"\x16\x03\x01\x00\x05hello"):
            with self.subTest(garbage=garbage[:12]):
                with FtpClient(self.server.port) as client:
                    self.assertEqual(client.command("AUTH TLS")[0], 234)
                    client.send_raw(garbage)
                    self.assert_closed_by_server(client, "garbage after 234")
        self.assert_released("garbage after AUTH TLS")
        self.assert_still_serving()

    def test_stalled_handshakes_hold_nobody_else_up(self):
        stalled = []
        for i in range(20):
            client = FtpClient(self.server.port)
            self.assertEqual(client.command("AUTH TLS")[0], 234)
            if i % 2:
                client.send_raw(b"\x16\x03\x01\x02\x00\x01")  # the start of a client hello
            stalled.append(client)
        try:
            # Meanwhile a whole protected session is served.
            with FtpClient(self.server.port) as client:
                client.start_tls()
                client.login()
                self.assertEqual(client.command("PBSZ 0")[0], 200)
                self.assertEqual(client.command("PROT P")[0], 200)
                data = client.protected_pasv()
                self.assertEqual(client.command("RETR inside.txt")[0], 150)
                self.assertEqual(read_all(data), b"inside the root\n")
                data.close()
                self.assertEqual(client.reply()[0], 226)
        finally:
            for client in stalled:
                client.close()
        self.assert_released("stalled handshakes")

    def test_peers_gone_without_close_notify_end_their_transfer_or_session(self):
        with FtpClient(self.server.port) as client:
            client.start_tls()
            client.login()
            client.command("PBSZ 0")
            client.command("PROT P")
            for command in ("STOR cut.bin", "RETR big.bin"):
                with self.subTest(command=command):
                    data = client.protected_pasv()
                    self.assertEqual(client.command(command)[0], 150)
                    if command.startswith("STOR"):
                        data.sendall(b"c" * 100000)
                    else:
                        data.recv(65536)
                    reset_close(data)  # no close_notify
                    self.assertEqual(client.reply()[0], 426, command)
            self.assertEqual(client.command("NOOP")[0], 200)
            reset_close(client.sock)  # the control connection, no close_notify either
        self.assert_released("peers gone without close_notify")
        self.assert_still_serving()


if __name__ == "__main__":
    run_with_server(sys.modules[__name__])
