#!/usr/bin/env python3
"""End-to-end tests of the storage quotas of Users.ini (QuotaBytes, QuotaFiles): the built
qntftpd with small quotas, real uploads over ftplib, and the files they leave on disk.

Usage: quota_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets time out, loops end at a deadline.
"""

import ftplib
import io
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
from qntftpd_process import ServerProcess, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 10
ACCOUNTS = ["alice a1 Alice", "bob b1 Bob"]
EXCEEDED = "552 Requested file action aborted. Exceeded storage allocation."


class QuotaTest(unittest.TestCase):
    def start(self, users_ini, files=(), server=None):
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-quota-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.root = os.path.join(work, "root")
        os.makedirs(os.path.join(self.root, "home"))
        for name, size in files:
            with open(os.path.join(self.root, "home", name), "wb") as f:
                f.write(b"o" * size)
        self.server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S)
        self.addCleanup(self.server.remove)

        def configure(port):
            write_config(work, port, self.root, ACCOUNTS, ["Hello"], {"Server": server or {}})
            with open(os.path.join(work, "Config", "Users.ini"), "w") as f:
                f.write(users_ini)

        self.server.start(configure)

    def ftp(self, user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        ftp.login(user, password)
        # The home is measured in the background after the first log-in; a tiny
        # one takes a moment.
        time.sleep(0.3)
        return ftp

    def upload(self, ftp, name, size):
        """The final reply of STOR of `size` bytes, refused or not."""
        try:
            return ftp.storbinary("STOR " + name, io.BytesIO(b"u" * size))
        except ftplib.error_perm as e:
            return str(e)

    def size_on_disk(self, name):
        return os.path.getsize(os.path.join(self.root, "home", name))

    def test_an_upload_past_the_quota_keeps_exactly_the_bytes_that_fit(self):
        self.start("[alice]\nHome = /home\nQuotaBytes = 100000\n", [("old.bin", 30000)])
        ftp = self.ftp("alice", "a1")
        self.assertEqual(self.upload(ftp, "new.bin", 100000), EXCEEDED)
        self.assertEqual(self.size_on_disk("new.bin"), 70000)
        self.assertEqual(self.upload(ftp, "more.bin", 1), EXCEEDED)
        # A delete gives its bytes back, a replaced file counts only its new size,
        # and a rename keeps what the home holds.
        ftp.delete("old.bin")
        self.assertTrue(self.upload(ftp, "more.bin", 20000).startswith("226"))
        self.assertTrue(self.upload(ftp, "more.bin", 30000).startswith("226"))
        ftp.rename("more.bin", "moved.bin")
        self.assertEqual(self.upload(ftp, "over.bin", 1), EXCEEDED)
        ftp.delete("moved.bin")
        self.assertTrue(self.upload(ftp, "last.bin", 30000).startswith("226"))
        self.assertEqual(self.upload(ftp, "over.bin", 1), EXCEEDED)
        # The session goes on after a refusal.
        self.assertTrue(ftp.voidcmd("NOOP").startswith("200"))
        # Each refused upload is told to the operator once, apart from the log.
        told = "Upload by alice at 127.0.0.1 stopped: QuotaBytes (100000) reached"
        self.assertEqual(self.server.error_text().count(told), 4)
        self.assertNotIn("QuotaBytes", self.server.log_text())

    def test_past_the_file_quota_mkd_and_new_files_get_552(self):
        self.start("[alice]\nHome = /home\nQuotaFiles = 3\n", [("one.txt", 1)])
        ftp = self.ftp("alice", "a1")
        ftp.mkd("two")
        self.assertTrue(self.upload(ftp, "three.txt", 5).startswith("226"))
        with self.assertRaises(ftplib.error_perm) as caught:
            ftp.mkd("four")
        self.assertEqual(str(caught.exception), EXCEEDED)
        self.assertEqual(self.upload(ftp, "four.txt", 5), EXCEEDED)
        self.assertFalse(os.path.exists(os.path.join(self.root, "home", "four.txt")))
        told = "New entry by alice at 127.0.0.1 refused: QuotaFiles (3) reached"
        self.assertEqual(self.server.error_text().count(told), 2)
        # Replacing a file adds none.
        self.assertTrue(self.upload(ftp, "three.txt", 7).startswith("226"))
        ftp.rmd("two")
        ftp.mkd("four")

    def test_two_accounts_with_one_home_share_its_usage(self):
        self.start("[alice]\nHome = /home\nQuotaBytes = 100000\n"
                   "[bob]\nHome = /home\nQuotaBytes = 100000\n")
        alice, bob = self.ftp("alice", "a1"), self.ftp("bob", "b1")
        self.assertTrue(self.upload(alice, "a.bin", 60000).startswith("226"))
        self.assertEqual(self.upload(bob, "b.bin", 60000), EXCEEDED)
        self.assertEqual(self.size_on_disk("b.bin"), 40000)
        bob.delete("a.bin")
        self.assertTrue(self.upload(alice, "c.bin", 60000).startswith("226"))

    def test_with_atomic_uploads_a_failed_upload_leaves_the_count_as_the_disk(self):
        for mode in ("1", "2"):
            with self.subTest(AtomicUploads=mode):
                self.start("[alice]\nHome = /home\nQuotaBytes = 100000\n", [("old.bin", 30000)],
                           {"AtomicUploads": mode})
                ftp = self.ftp("alice", "a1")
                # Cut at the quota: mode 1 keeps nothing, mode 2 what arrived.
                self.assertEqual(self.upload(ftp, "new.bin", 100000), EXCEEDED)
                kept = os.path.join(self.root, "home", "new.bin")
                self.assertEqual(os.path.exists(kept), mode == "2")
                if mode == "2":
                    ftp.delete("new.bin")
                # A replacement cut short leaves the old file, and its count.
                self.assertEqual(self.upload(ftp, "old.bin", 100000), EXCEEDED)
                self.assertEqual(self.size_on_disk("old.bin"), 30000)
                # So the room left is what the disk says: 70000 bytes.
                self.assertTrue(self.upload(ftp, "fill.bin", 70000).startswith("226"))
                self.assertEqual(self.upload(ftp, "one.bin", 1), EXCEEDED)
                # A replacement that lands counts only the new size.
                ftp.delete("fill.bin")
                self.assertTrue(self.upload(ftp, "old.bin", 50000).startswith("226"))
                self.assertTrue(self.upload(ftp, "fill.bin", 50000).startswith("226"))
                self.assertEqual(self.upload(ftp, "one.bin", 1), EXCEEDED)
                ftp.quit()

    def test_a_reload_recounts_what_other_programs_changed_in_a_home(self):
        self.start("[alice]\nHome = /home\nQuotaBytes = 100000\n", [("old.bin", 30000)])
        ftp = self.ftp("alice", "a1")
        os.remove(os.path.join(self.root, "home", "old.bin"))
        with open(os.path.join(self.root, "home", "theirs.bin"), "wb") as f:
            f.write(b"t" * 90000)
        self.server.process.send_signal(signal.SIGHUP)
        told = 'Recounted home "/home": 90000 bytes in 1 entries'
        deadline = time.monotonic() + TIMEOUT_S
        while told not in self.server.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(told, self.server.log_text())
        self.assertTrue(self.upload(ftp, "fits.bin", 10000).startswith("226"))
        self.assertEqual(self.upload(ftp, "over.bin", 1), EXCEEDED)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: quota_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
