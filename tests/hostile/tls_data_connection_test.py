"""Hostile clients on protected (PROT P) data connections of the built qntftpd.

A thief on the victim's own address takes the victim's passive port with a full TLS
handshake of its own and then tries to resume the session it got there on the victim's
next passive port: with RequireReuse the server must refuse it, so that it neither reads
the victim's download nor writes into the victim's upload. And a client that falls
silent in the middle of a protected upload must lose it after DataTimeout, so that its
file is released.

Run: python3 tls_data_connection_test.py --server build/.../qntftpd [unittest options]
"""

import random
import socket
import ssl
import sys
import unittest

from hostile_harness import (FtpClient, HostileServer, client_tls_context, read_all,
                             run_with_server)

SERVER_PATH = None  # from --server, set by run_with_server

VICTIM_FILE = random.Random(24).randbytes(300000)
THIEF_BYTES = b"written by the thief\n" * 1000


def passive_port(client):
    code, lines = client.command("PASV")
    assert code == 227, lines
    numbers = lines[0][lines[0].index("(") + 1:lines[0].index(")")].split(",")
    return int(numbers[4]) * 256 + int(numbers[5])


def thief_context(version, tickets):
    """A client context that speaks only `version`; without `tickets` it asks for none, so
    that a TLS 1.2 session can be resumed only through the server's session cache."""
    context = client_tls_context()
    context.minimum_version = context.maximum_version = version
    if not tickets:
        context.options |= ssl.OP_NO_TICKET
    return context


class ProtectedSession(FtpClient):
    """A logged-in control connection under TLS (with `context`, or the harness's) and
    PROT P; its data connections resume its session."""

    def __init__(self, port, context=None):
        super().__init__(port)
        code, lines = self.command("AUTH TLS")
        assert code == 234, lines
        self.tls_context = context or client_tls_context()
        self.sock = self.tls_context.wrap_socket(self.sock)
        self.login()
        assert self.command("PBSZ 0")[0] == 200
        assert self.command("PROT P")[0] == 200


class TlsSessionTheftTest(unittest.TestCase):
    """RequireReuse: a data connection serves only the control connection's session."""

    @classmethod
    def setUpClass(cls):
        cls.server = HostileServer(SERVER_PATH, tls={"RequireReuse": 1})
        with open(cls.server.root_path("victim.bin"), "wb") as f:
            f.write(VICTIM_FILE)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        problem = cls.server.stop()
        cls.server.remove()
        if problem:
            raise AssertionError(f"{problem}\n{cls.server.diagnostics()}")

    def take_transfer(self, victim, command, context, session=None):
        """The thief connects to the victim's passive port before the victim's `command`
        starts and runs its handshake there (resuming `session` when given): (the final
        reply the victim gets, what the thief read, the thief's TLS session)."""
        raw = socket.create_connection(("127.0.0.1", passive_port(victim)), timeout=10)
        received = b""
        taken = None
        try:
            victim.send_raw(f"{command}\r\n".encode())
            try:
                thief = context.wrap_socket(raw, session=session)
                taken = thief.session
                if command.startswith("STOR"):
                    thief.sendall(THIEF_BYTES)
                    thief.unwrap()  # close_notify: an upload that ended well
                else:
                    received = read_all(thief)
            except (OSError, ssl.SSLError):
                pass  # refused: the server broke off the handshake or the connection
            first = victim.reply()
            self.assertEqual(first[0], 150, first)
            final = victim.reply()
        finally:
            raw.close()
        return final, received, taken

    def test_a_session_made_on_the_victims_data_connection_takes_no_later_transfer(self):
        thieves = (
            ("TLS 1.2 with a ticket", ssl.TLSVersion.TLSv1_2, True),
            ("TLS 1.2 through the session cache", ssl.TLSVersion.TLSv1_2, False),
            ("TLS 1.3", ssl.TLSVersion.TLSv1_3, True),
        )
        for what, version, tickets in thieves:
            for command in ("RETR victim.bin", "STOR upload.bin"):
                with self.subTest(thief=what, command=command):
                    # The victim speaks the thief's TLS as well: its own data
                    # connections resume its control session in the same way.
                    context = thief_context(version, tickets)
                    own = thief_context(version, tickets)
                    with ProtectedSession(self.server.port, own) as victim:
                        # The thief's own handshake on the first port: refused, as it
                        # resumes nothing, but it leaves the thief with a session.
                        final, _, session = self.take_transfer(victim, command, context)
                        self.assertEqual(final[0], 425, final)
                        final, stolen, _ = self.take_transfer(victim, command, context, session)
                        self.assertEqual(final[0], 425, f"the thief was served: {final}")
                        self.assertEqual(len(stolen), 0, "the thief read the download")
                        self.assertFalse(session is not None and session.has_ticket,
                                         "a data connection issued a ticket")
                        if command.startswith("STOR"):
                            with open(self.server.root_path("upload.bin"), "rb") as f:
                                self.assertNotIn(b"thief", f.read())
                        # The victim itself, resuming its control session, is served.
                        data = victim.protected_pasv()
                        self.assertEqual(victim.command("RETR victim.bin")[0], 150)
                        self.assertTrue(read_all(data) == VICTIM_FILE)
                        data.close()
                        self.assertEqual(victim.reply()[0], 226)
                        self.assertEqual(victim.command("QUIT")[0], 221)


class SilentProtectedUploadTest(unittest.TestCase):
    """DataTimeout ends a protected upload whose client sends nothing more."""

    def setUp(self):
        self.server = HostileServer(SERVER_PATH, {"Server": {"DataTimeout": 1}}, tls={})
        self.addCleanup(self.server.remove)
        with open(self.server.root_path("held.bin"), "wb") as f:
            f.write(b"h" * 50000)
        self.server.start()

    def tearDown(self):
        problem = self.server.stop()
        self.assertIsNone(problem, f"{problem}\n{self.server.diagnostics()}")

    def test_a_silent_protected_upload_gets_426_and_releases_its_file(self):
        with ProtectedSession(self.server.port) as uploader:
            data = uploader.protected_pasv()
            self.assertEqual(uploader.command("STOR held.bin")[0], 150)
            data.sendall(b"0123456789")
            # Nothing more: the reply comes within the client's 10 s read time-out.
            self.assertEqual(uploader.reply()[0], 426)
            data.close()
            with FtpClient(self.server.port) as other:
                other.login()
                first, received, final = other.transfer_in("RETR held.bin")
                self.assertEqual(first[0], 150, f"the file is still held: {first}")
                self.assertEqual(received, b"0123456789")
                self.assertEqual(final[0], 226, final)


if __name__ == "__main__":
    run_with_server(sys.modules[__name__])
