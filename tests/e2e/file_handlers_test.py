#!/usr/bin/env python3
"""End-to-end tests of the file handlers of the built qntftpd: a new file is never served
empty while its upload creates it, names with a line break are neither made nor listed, and
error replies name the client's path, never where the root lies.

Usage: file_handlers_test.py PATH_TO_QNTFTPD [unittest options]
Every loop is bounded, every wait has a deadline and each client call a timeout.
"""

import ftplib
import io
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT = 20  # seconds for any one client call or wait
USER, PASSWORD = "alice", "Wonderland"
LONG_LINE = re.compile(r"^[d-]rwxrwxrwx   1 Brightfen     User +\d+ \w{3} [ \d]\d +[\d:]+ \S")


class FileHandlersTest(unittest.TestCase):
    """One server for the class, with the modern command set (for MLSD)."""

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-files-"))
        cls.root = os.path.join(cls.work, "served")
        os.makedirs(os.path.join(cls.root, "pub"))
        cls.server = ServerProcess(QNTFTPD, cls.work, TIMEOUT, TIMEOUT)
        cls.server.start_or_remove(lambda port: write_config(
            cls.work, port, "served", [f"{USER} {PASSWORD} Alice"], ["Hello."],
            {"Server": {"Extensions": 1}}))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_and_remove()

    def login(self):
        ftp = ftp_login(self, self.server.port, USER, PASSWORD, TIMEOUT)
        ftp.voidcmd("TYPE I")
        return ftp

    def put(self, relative, content):
        with open(os.path.join(self.root, relative), "wb") as f:
            f.write(content)

    @staticmethod
    def raw(ftp, line):
        """Sends `line` as it stands (ftplib refuses a CR or LF in a command); the reply."""
        ftp.sock.sendall(line.encode("latin-1") + b"\r\n")
        try:
            return ftp.getresp()
        except ftplib.Error as e:
            return str(e)

    def test_a_new_file_is_never_served_empty_while_its_upload_creates_it(self):
        rounds = 150
        content = bytes(range(256)) * 64
        os.mkdir(os.path.join(self.root, "race"))
        uploader = self.login()
        poller = self.login()
        downloads, failed_uploads = [], []
        for round_number in range(rounds):
            name = f"race/new{round_number}.bin"
            polling = threading.Event()
            stored = threading.Event()

            def poll():
                # A RETR of a missing or busy file answers 550 and leaves the passive
                # channel, so that RETR follows RETR as fast as the replies come.
                host, port = ftplib.parse227(poller.sendcmd("PASV"))
                for attempt in range(200000):
                    try:
                        poller.sendcmd("RETR " + name)
                    except ftplib.error_perm:
                        polling.set()
                        if stored.is_set():
                            return
                        continue
                    with socket.create_connection((host, port), timeout=TIMEOUT) as data:
                        received = b""
                        while chunk := data.recv(65536):
                            received += chunk
                    poller.voidresp()
                    downloads.append((round_number, len(received), received == content))
                    return
                polling.set()

            thread = threading.Thread(target=poll)
            thread.start()
            self.assertTrue(polling.wait(TIMEOUT))
            try:
                uploader.storbinary("STOR " + name, io.BytesIO(content))
            except ftplib.error_perm as e:
                failed_uploads.append((round_number, str(e)))
            stored.set()
            thread.join(TIMEOUT)
            self.assertFalse(thread.is_alive())
        # A download that took the file got all of it, after its upload.
        self.assertEqual([d for d in downloads if not d[2]], [], "downloads of partial files")
        self.assertEqual(failed_uploads, [])

    def test_names_with_a_line_break_are_neither_made_nor_listed(self):
        os.mkdir(os.path.join(self.root, "names"))
        self.put("names/kept.txt", b"kept")
        ftp = self.login()
        refused = "553 Requested action not taken. File name not allowed."
        ftp.sendcmd("PASV")
        self.assertEqual(self.raw(ftp, "STOR names/new\rname.txt"), refused)
        self.assertEqual(self.raw(ftp, "MKD names/new\rfolder"), refused)
        ftp.sendcmd("RNFR names/kept.txt")
        self.assertEqual(self.raw(ftp, "RNTO names/kept\r.txt"), refused)
        self.assertEqual(os.listdir(os.path.join(self.root, "names")), ["kept.txt"])

        # Names made on the disk itself are left out, each with a log line.
        os.mkdir(os.path.join(self.root, "planted"))
        for name in ["a.txt", "bad\nname.txt", "bad\r\nname2", "z.txt"]:
            self.put(os.path.join("planted", name), b"x")
        ftp.cwd("/planted")
        self.assertEqual(sorted(ftp.nlst()), ["a.txt", "z.txt"])
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertEqual(len(lines), 4, lines)  # . .. a.txt z.txt
        for line in lines:
            self.assertRegex(line, LONG_LINE)
        self.assertEqual(sorted(name for name, _ in ftp.mlsd()), [".", "..", "a.txt", "z.txt"])
        status = ftp.sendcmd("STAT .").splitlines()
        self.assertEqual(len(status), 6, status)  # the two reply lines around four entries
        for line in status[1:-1]:
            self.assertRegex(line, LONG_LINE)
        deadline = time.monotonic() + TIMEOUT
        left_out = []
        while len(left_out) < 8 and time.monotonic() < deadline:
            left_out = [line for line in self.server.log_text().splitlines()
                        if line.startswith('Listing of "%s/planted/' % self.root)
                        and '" leaves out "bad' in line]
            time.sleep(0.05)
        self.assertEqual(len(left_out), 8, left_out)  # two names in each of four listings

    def test_error_replies_name_the_ftp_path_not_the_local_one(self):
        self.put("pub/dl.bin", b"download me")
        self.put("pub/other.txt", b"other")
        holder = self.login()
        ftp = self.login()
        # An upload that has not finished holds the file.
        data = holder.transfercmd("STOR pub/dl.bin")
        try:
            ftp.sendcmd("PASV")
            for command, reply in [
                    ("RETR /pub/dl.bin",
                     '550 Cannot open file "/pub/dl.bin". Resource temporarily unavailable'),
                    ("STOR /pub/dl.bin",
                     '550 Cannot create file "/pub/dl.bin". Resource temporarily unavailable'),
                    ("APPE pub/dl.bin",
                     '550 Cannot open file "/pub/dl.bin". Resource temporarily unavailable'),
                    ("STOR /nowhere/x.bin",
                     '550 Cannot create file "/nowhere/x.bin". No such file or directory'),
                    ("RNFR pub/missing", "350 Requested file action pending further information."),
                    ("RNTO pub/moved", '550 File "/pub/missing" not found'),
                    ("RNFR /pub/dl.bin", "350 Requested file action pending further information."),
                    ("RNTO pub/other.txt", "550 Can not rename file : /pub/dl.bin"),
                    ("DELE pub/dl.bin",
                     '550 Cannot delete file "pub/dl.bin". Resource temporarily unavailable')]:
                self.assertEqual(self.raw(ftp, command), reply, command)
        finally:
            data.close()
            holder.voidresp()
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")
        # The activity log keeps the local paths.
        self.assertIn('User : alice Store File "%s/pub/dl.bin"' % self.root,
                      self.server.log_text().splitlines())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: file_handlers_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
