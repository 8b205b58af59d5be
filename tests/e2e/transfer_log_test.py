#!/usr/bin/env python3
"""End-to-end tests of [Server] TransferLog: the built qntftpd writes one xferlog line per
file transfer that ends, finished or failed, and none for listings.

Usage: transfer_log_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded by a deadline; each client call has a timeout.
"""

import ftplib
import io
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login  # noqa: E402

QNTFTPD = None
TIMEOUT = 20  # seconds for any one client call

# `mkpasswd -m yescrypt 'Open sesame'`: the uploading account has a hashed password.
HASH = "$y$j9T$Hf5K3/q6ZYICztmEgVTKm1$FD1TfIeR8d22RnfPJc0S9.eUTMwZLX41vX.nTVxx1F1"

LINE = re.compile(r"^(?P<time>\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) (?P<seconds>\d+) "
                  r"(?P<host>\S+) (?P<bytes>\d+) (?P<file>\S+) (?P<type>[ab]) _ "
                  r"(?P<direction>[oi]) (?P<mode>[ar]) (?P<user>\S+) ftp 0 \* (?P<status>[ci])$")


class TransferLogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-xferlog-"))
        cls.root = os.path.join(cls.work, "served")
        os.makedirs(cls.root)
        cls.log_file = os.path.join(cls.work, "logs", "xferlog")
        os.makedirs(os.path.dirname(cls.log_file))
        with open(os.path.join(cls.root, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        # Sparse: big enough that a transfer is surely still running when it is aborted.
        with open(os.path.join(cls.root, "big.bin"), "wb") as f:
            f.truncate(1 << 30)

        def configure(port):
            config = os.path.join(cls.work, "Config")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "Config.ini"), "w") as f:
                f.write("[HOST]\nIP=127.0.0.1\nPort=%d\n[Server]\nRoot=served\n"
                        "TransferLog=logs/xferlog\n" % port)
            with open(os.path.join(config, "Accounts.txt"), "w") as f:
                f.write("alice Wonderland Alice\ncarol %s Carol\n" % HASH)
            with open(os.path.join(config, "Welcome.txt"), "w") as f:
                f.write("Hello.\n")

        cls.server = ServerProcess(QNTFTPD, cls.work, TIMEOUT, TIMEOUT)
        cls.server.start_or_remove(configure)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_and_remove()

    def login(self, user, password):
        return ftp_login(self, self.server.port, user, password, TIMEOUT)

    def lines(self):
        with open(self.log_file) as f:
            return f.read().splitlines()

    def new_line(self, before):
        """The one line the log gained since it held `before` lines, parsed."""
        lines = self.lines()
        self.assertEqual(len(lines), before + 1, lines)
        match = LINE.match(lines[-1])
        self.assertIsNotNone(match, lines[-1])
        self.assertEqual(match["host"], "127.0.0.1")
        self.assertGreaterEqual(int(match["seconds"]), 1)
        return match

    def test_a_download_an_upload_and_an_aborted_download_each_append_one_line(self):
        before = len(self.lines())
        alice = self.login("alice", "Wonderland")
        received = io.BytesIO()
        alice.retrbinary("RETR data.bin", received.write)  # TYPE I, passive
        self.assertEqual(len(received.getvalue()), 10240)
        line = self.new_line(before)
        self.assertEqual((line["bytes"], line["file"], line["type"], line["direction"],
                          line["mode"], line["user"], line["status"]),
                         ("10240", self.root + "/data.bin", "b", "o", "r", "alice", "c"))

        alice.nlst()  # a listing is no file transfer: no line
        self.assertEqual(len(self.lines()), before + 1)

        carol = self.login("carol", "Open sesame")
        carol.storlines("STOR notes.txt", io.BytesIO(b"one\ntwo\n"))  # TYPE A
        line = self.new_line(before + 1)
        self.assertEqual((line["bytes"], line["file"], line["type"], line["direction"],
                          line["user"], line["status"]),
                         ("10", self.root + "/notes.txt", "a", "i", "carol", "c"))

        alice.voidcmd("TYPE I")
        data = alice.transfercmd("RETR big.bin")
        try:
            self.assertGreater(len(data.recv(1)), 0)
            alice.putcmd("ABOR")  # plain, not urgent: the server reads it as a line
            self.assertTrue(alice.getline().startswith("426"))
            self.assertTrue(alice.getline().startswith("226"))
        finally:
            data.close()
        line = self.new_line(before + 2)
        self.assertEqual((line["file"], line["direction"], line["status"]),
                         (self.root + "/big.bin", "o", "i"))
        # What the system had taken when the abort came, counted in blocks of the
        # kernel's file send: less than the file, possibly 0.
        self.assertLess(int(line["bytes"]), 1 << 30)

    def test_a_refused_transfer_writes_nothing(self):
        alice = self.login("alice", "Wonderland")
        before = len(self.lines())
        with self.assertRaises(ftplib.error_perm):
            alice.retrbinary("RETR missing.bin", lambda _: None)
        self.assertEqual(len(self.lines()), before)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
