"""Python's ftplib against qntftpd: binary transfers, restarts, NLST, folder commands and the
error_perm exceptions that 5xx refusals raise.
"""

import ftplib
import io
import os
import ssl
import time

import client_harness as h

SIZES = [0, 1, 32767, 32768, 32769, (1 << 20) + 3]
TIMEOUT_S = 20  # ftplib applies it to every control and data socket operation


class ExplainingFTP(ftplib.FTP):
    """ftplib.FTP whose time-outs fail the test with what it was waiting for."""

    def __init__(self, diagnostics):
        super().__init__()
        self.diagnostics = diagnostics
        self.last_command = "<greeting>"

    def explain(self, waited_for, error):
        raise AssertionError(f"ftplib waited {TIMEOUT_S} s for {waited_for} after "
                             f"{self.last_command!r} and got nothing ({error}): the server left it "
                             f"unanswered\n" + self.diagnostics()) from error

    def putcmd(self, line):
        self.last_command = line if not line.startswith("PASS ") else "PASS ****"
        super().putcmd(line)

    def getline(self):
        try:
            return super().getline()
        except TimeoutError as e:
            self.explain("a reply", e)

    def transfer(self, method, *args, **kwargs):
        try:
            return method(*args, **kwargs)
        except TimeoutError as e:
            self.explain("the data connection", e)

    def retrbinary(self, *args, **kwargs):
        return self.transfer(super().retrbinary, *args, **kwargs)

    def storbinary(self, *args, **kwargs):
        return self.transfer(super().storbinary, *args, **kwargs)

    def retrlines(self, *args, **kwargs):
        return self.transfer(super().retrlines, *args, **kwargs)


class FtplibTest(h.ServerTestCase):

    def connect(self, passive=True, login=True):
        ftp = ExplainingFTP(self.server.diagnostics)
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        if login:
            ftp.login(h.USER, h.PASSWORD)
        ftp.set_pasv(passive)
        return ftp

    def retrieve(self, ftp, name, rest=None):
        chunks = []
        ftp.retrbinary(f"RETR {name}", chunks.append, rest=rest)
        return b"".join(chunks)

    def test_binary_transfers_round_trip_in_both_modes(self):
        for passive in (True, False):
            ftp = self.connect(passive)
            for size in SIZES:
                with self.subTest(passive=passive, size=size):
                    data = h.pattern_bytes(size, size + passive)
                    name = f"m{int(passive)}_{size}.bin"
                    ftp.storbinary(f"STOR {name}", io.BytesIO(data))
                    self.assertEqual(self.server.read(name), data, "stored bytes")
                    self.assertEqual(self.retrieve(ftp, name), data, "retrieved bytes")

    def test_restart_offset_applies_to_the_next_download_only(self):
        data = h.pattern_bytes(250000, 9)
        self.server.put("r.bin", data)
        ftp = self.connect()
        for rest, want in ((100000, data[100000:]), (None, data), (len(data), b"")):
            with self.subTest(rest=rest):
                self.assertEqual(self.retrieve(ftp, "r.bin", rest=rest), want)

    def test_a_negative_restart_offset_stops_the_upload_before_it_empties_the_file(self):
        self.server.put("keep.bin", b"0123456789")
        ftp = self.connect()
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.storbinary("STOR keep.bin", io.BytesIO(b"tail"), rest=-5)
        self.assertTrue(str(caught.exception).startswith("501"), caught.exception)
        self.assertEqual(self.server.read("keep.bin"), b"0123456789")
        self.assertEqual(self.retrieve(ftp, "keep.bin"), b"0123456789", "an offset was left")

    def test_abort_during_a_download_answers_and_keeps_the_session_in_step(self):
        # Larger than the socket buffers on both ends: the transfer still runs at the ABOR.
        self.server.put("big.bin", h.pattern_bytes(32 << 20, 6))
        ftp = self.connect()
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR big.bin")
        self.addCleanup(conn.close)
        self.assertTrue(conn.recv(8192), "no data before the abort")
        # ftplib sends "ABOR" CR LF as urgent data and expects 426, 225 or 226 to it.
        self.assertTrue(ftp.abort().startswith("426"))
        conn.close()
        self.assertTrue(ftp.getresp().startswith("226"))
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(self.retrieve(ftp, "big.bin", rest=(32 << 20) - 5),
                         self.server.read("big.bin")[-5:])

    def test_nlst_names_the_entries_of_a_folder(self):
        self.server.put("a.txt", b"a")
        self.server.put("sub/c.txt", b"c")
        os.mkdir(self.server.path("sub", "deeper"))
        ftp = self.connect()
        self.assertEqual(set(ftp.nlst()) - {".", ".."}, {"a.txt", "sub"})
        self.assertEqual(set(ftp.nlst("sub")) - {".", ".."}, {"c.txt", "deeper"})

    def test_folder_and_file_commands_change_the_disk(self):
        ftp = self.connect()
        ftp.mkd("d")
        self.assertTrue(os.path.isdir(self.server.path("d")), "MKD made no folder")
        ftp.cwd("d")
        self.assertEqual(ftp.pwd(), "/d")
        ftp.storbinary("STOR f.txt", io.BytesIO(b"payload"))
        self.assertEqual(self.server.read("d/f.txt"), b"payload")
        ftp.rename("f.txt", "g.txt")
        self.assertFalse(os.path.exists(self.server.path("d", "f.txt")))
        self.assertEqual(self.server.read("d/g.txt"), b"payload")
        ftp.delete("g.txt")
        self.assertFalse(os.path.exists(self.server.path("d", "g.txt")), "DELE left the file")
        ftp.cwd("..")  # ftplib sends CDUP
        self.assertEqual(ftp.pwd(), "/")
        ftp.rmd("d")
        self.assertFalse(os.path.exists(self.server.path("d")), "RMD left the folder")

    def test_refusals_raise_error_perm_and_keep_the_session(self):
        os.mkdir(self.server.path("exists"))
        self.server.put("full/inside.txt", b"keep")
        cases = [
            ("RETR of a missing file", lambda f: self.retrieve(f, "nope.bin")),
            ("RETR of a folder", lambda f: self.retrieve(f, "exists")),
            ("CWD into a missing folder", lambda f: f.cwd("nope")),
            ("DELE of a missing file", lambda f: f.delete("nope.bin")),
            ("rename of a missing file", lambda f: f.rename("nope.bin", "made.bin")),
            ("MKD of an existing folder", lambda f: f.mkd("exists")),
            ("RMD of a folder that is not empty", lambda f: f.rmd("full")),
            ("STOR into a missing folder",
             lambda f: f.storbinary("STOR nodir/x.bin", io.BytesIO(b"x"))),
        ]
        for passive in (True, False):
            ftp = self.connect(passive)
            for what, call in cases:
                with self.subTest(what=what, passive=passive):
                    with self.assertRaises(ftplib.error_perm, msg=what) as caught:
                        call(ftp)
                    self.assertTrue(str(caught.exception).startswith("550"),
                                    f"{what}: {caught.exception}")
                    self.assertTrue(ftp.voidcmd("NOOP").startswith("200"), "session lost")
        self.assertEqual(self.server.read("full/inside.txt"), b"keep")
        for made in ("made.bin", "nodir"):
            self.assertFalse(os.path.exists(self.server.path(made)), f"{made} was created")

    def test_wrong_password_raises_530_and_a_retry_logs_in(self):
        ftp = self.connect(login=False)
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.login(h.USER, "wrong")
        self.assertTrue(str(caught.exception).startswith("530"), str(caught.exception))
        with self.assertRaises(ftplib.error_perm, msg="a command before login"):
            ftp.pwd()
        self.assertTrue(ftp.login(h.USER, h.PASSWORD).startswith("230"))
        self.assertEqual(ftp.pwd(), "/")

        want = f'User : {h.USER} Login in Home Directory "/"'
        deadline = time.monotonic() + 5
        while want not in self.server.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)  # the log line is written by the server process; bounded wait
        self.assertIn(want, self.server.log_text())


def client_context():
    """A TLS client context that takes the test's self-signed certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class ExplainingFTP_TLS(ExplainingFTP, ftplib.FTP_TLS):
    """ftplib.FTP_TLS with the explanations of ExplainingFTP."""

    def __init__(self, diagnostics):
        ftplib.FTP_TLS.__init__(self, context=client_context())
        self.diagnostics = diagnostics
        self.last_command = "<greeting>"


class ResumingFTP_TLS(ExplainingFTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session, which
    the stock class does not do."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class FtplibTlsTest(h.ServerTestCase):
    """FTP_TLS with prot_p(): binary transfers both ways in both modes, and MLSD."""

    tls = {}
    server_keys = {"Extensions": 1}  # MLSD belongs to the modern command set
    client_class = ExplainingFTP_TLS

    def connect(self, passive=True):
        ftp = self.client_class(self.server.diagnostics)
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        ftp.login(h.USER, h.PASSWORD)  # AUTH TLS first
        ftp.prot_p()
        ftp.set_pasv(passive)
        return ftp

    def test_protected_transfers_round_trip_in_both_modes(self):
        for passive in (True, False):
            ftp = self.connect(passive)
            self.assertIsInstance(ftp.sock, ssl.SSLSocket)
            for size in SIZES:
                with self.subTest(passive=passive, size=size):
                    data = h.pattern_bytes(size, size + passive)
                    name = f"t{int(passive)}_{size}.bin"
                    ftp.storbinary(f"STOR {name}", io.BytesIO(data))
                    self.assertEqual(self.server.read(name), data, "stored bytes")
                    chunks = []
                    ftp.retrbinary(f"RETR {name}", chunks.append)
                    self.assertEqual(b"".join(chunks), data, "retrieved bytes")

    def test_mlsd_over_a_protected_data_connection(self):
        self.server.put("m/a.bin", b"abc")
        ftp = self.connect()
        try:
            names = {name: facts for name, facts in ftp.mlsd("m")}
        except ftplib.error_perm as e:
            if str(e).startswith("500"):
                self.skipTest("this build answers 500 to MLSD (no modern command set)")
            raise
        self.assertIn("a.bin", names)
        self.assertEqual(names["a.bin"].get("size"), "3")


class FtplibTlsReuseTest(FtplibTlsTest):
    """RequireReuse: the resuming client is served; the stock FTP_TLS, whose data sessions
    are new, is refused."""

    tls = {"Require": 1, "RequireReuse": 1}
    client_class = ResumingFTP_TLS

    def test_a_fresh_data_session_is_refused(self):
        self.server.put("r.bin", b"refused")
        ftp = ExplainingFTP_TLS(self.server.diagnostics)
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        ftp.login(h.USER, h.PASSWORD)
        ftp.prot_p()
        with self.assertRaises((ssl.SSLError, OSError, ftplib.Error)):
            ftp.retrbinary("RETR r.bin", lambda chunk: None)
        # The refusal is told on the control connection, and the session goes on.
        reply = ftp.getline()
        self.assertTrue(reply.startswith("425"), reply)
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))

    def test_a_log_in_in_the_clear_is_refused(self):
        ftp = ExplainingFTP(self.server.diagnostics)
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.login(h.USER, h.PASSWORD)
        self.assertTrue(str(caught.exception).startswith("534"), str(caught.exception))


if __name__ == "__main__":
    h.main()
