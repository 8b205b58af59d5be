#!/usr/bin/env python3
"""End-to-end tests of [Server] UploadReceipt=1: the built qntftpd answers each complete
upload with "226 Transfer complete: N bytes, SHA-256 <hex>", over plain and TLS data
connections, for new, resumed and appended files, and writes the same digest to the
activity log and, as a field beyond the xferlog ones, to the transfer log. Checked
against Python's hashlib and the files as they arrived.

Usage: upload_receipt_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: each client call has a timeout.
"""

import ftplib
import hashlib
import io
import os
import random
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login, tls_section, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 30
USER, PASSWORD = "alice", "Wonderland"


def receipt(data):
    return f"226 Transfer complete: {len(data)} bytes, SHA-256 {hashlib.sha256(data).hexdigest()}"


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


class UploadReceiptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-receipt-"))
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(cls.root)
        tls = tls_section(cls.work, {})
        cls.server = ServerProcess(QNTFTPD, cls.work, TIMEOUT_S, TIMEOUT_S)
        cls.server.start_or_remove(lambda port: write_config(
            cls.work, port, cls.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
            {"Server": {"UploadReceipt": 1, "TransferLog": "xferlog"}}, extra_ini=tls))
        cls.generator = random.Random(3)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_and_remove()

    def login(self, tls=False):
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            ftp = ResumingFTP_TLS(context=context)
        else:
            ftp = None
        ftp = ftp_login(self, self.server.port, USER, PASSWORD, TIMEOUT_S, ftp)
        if tls:
            ftp.prot_p()
        return ftp

    def file_bytes(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def check_logs(self, name, data):
        local = os.path.join(self.root, name)
        digest = hashlib.sha256(data).hexdigest()
        self.assertIn(f'Stored File "{local}" {len(data)} bytes, SHA-256 {digest}',
                      self.server.log_text())
        lines = [line for line in self.server.file_text("xferlog").splitlines()
                 if f" {local} " in line]
        self.assertTrue(lines, f"no transfer log line for {local}")
        self.assertTrue(lines[-1].endswith(f" i r {USER} ftp 0 * c sha256:{digest}"), lines[-1])

    def test_each_upload_is_answered_with_its_size_and_digest(self):
        for tls in (False, True):
            ftp = self.login(tls)
            for size in (0, 1, 1048576, 5 * 1048576 + 3):
                name = f"new-{size}-{int(tls)}.bin"
                data = self.generator.randbytes(size)
                with self.subTest(name=name):
                    self.assertEqual(ftp.storbinary("STOR " + name, io.BytesIO(data)),
                                     receipt(data))
                    self.assertEqual(self.file_bytes(name), data)
                    self.check_logs(name, data)

    def test_a_resumed_or_appended_upload_gets_the_receipt_of_what_it_brought(self):
        ftp = self.login()
        head, tail = self.generator.randbytes(300000), self.generator.randbytes(700001)
        self.assertEqual(ftp.storbinary("STOR resumed.bin", io.BytesIO(head)), receipt(head))
        self.assertEqual(ftp.storbinary("STOR resumed.bin", io.BytesIO(tail), rest=len(head)),
                         receipt(tail))
        self.assertEqual(self.file_bytes("resumed.bin"), head + tail)
        more = self.generator.randbytes(12345)
        self.assertEqual(ftp.storbinary("APPE resumed.bin", io.BytesIO(more)), receipt(more))
        self.assertEqual(self.file_bytes("resumed.bin"), head + tail + more)
        # Only uploads get a receipt.
        received = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR resumed.bin", received.write),
                         "226 Closing data connection.")
        self.assertEqual(received.getvalue(), head + tail + more)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
