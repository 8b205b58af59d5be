#!/usr/bin/env python3
"""End-to-end test of implicit FTPS: the built qntftpd with [TLS] ImplicitPort beside its
plain port, driven by curl's and lftp's ftps:// (TLS from the first byte) in passive and
active mode: list, download and upload.

Usage: implicit_tls_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: each client run has a time limit.
"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
from qntftpd_process import (ServerProcess, free_loopback_port, tls_section,  # noqa: E402
                              write_config)

QNTFTPD = None
TIMEOUT_S = 20
USER = "alice"
PASSWORD = "Secret1"


class ImplicitTlsTest(unittest.TestCase):
    def setUp(self):
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-implicit-"))
        self.addCleanup(shutil.rmtree, work, True)
        self.work = work
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "hello.txt"), "wb") as f:
            f.write(b"hello over TLS\n")
        self.server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S,
                                    stop_deadline_s=TIMEOUT_S)
        self.addCleanup(self.server.remove)

        def configure(port):
            self.implicit_port = free_loopback_port()
            write_config(work, port, self.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
                         {"Server": {"TransferLog": "xferlog"}},
                         extra_ini=tls_section(work, {"ImplicitPort": self.implicit_port}))
        self.server.start(configure)

    def run_client(self, command):
        result = subprocess.run(command, capture_output=True, timeout=TIMEOUT_S + 10)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace")[-3000:] +
                         "\n" + self.server.diagnostics())
        return result

    def curl(self, path, *options):
        """curl -v on ftps://…:ImplicitPort/`path`: (standard output, its trace)."""
        url = f"ftps://{USER}:{PASSWORD}@127.0.0.1:{self.implicit_port}/{path}"
        result = self.run_client(["curl", "-sS", "-v", "--insecure", "--max-time", str(TIMEOUT_S),
                                  *options, url])
        return result.stdout, result.stderr.decode(errors="replace")

    def assert_uploaded(self, name, payload):
        with open(os.path.join(self.root, name), "rb") as f:
            self.assertTrue(f.read() == payload, f"{name} differs from what was sent")

    def test_curl_and_lftp_list_download_and_upload_in_both_modes(self):
        upload = os.path.join(self.work, "up.bin")
        payload = bytes(range(256)) * 4096  # 1 MiB
        with open(upload, "wb") as f:
            f.write(payload)
        # Passive: protected data without the client asking for it (curl sends PROT P
        # all the same, as it would after AUTH TLS).
        listing, trace = self.curl("")
        self.assertIn(b"hello.txt", listing)
        self.assertNotIn("> AUTH", trace)
        self.assertIn("> PROT P", trace)
        self.assertEqual(self.curl("hello.txt")[0], b"hello over TLS\n")
        self.curl("passive.bin", "--upload-file", upload)
        self.assert_uploaded("passive.bin", payload)
        # Active: Debian's curl 7.88 never starts TLS on an active data connection (it
        # hangs so with every server), so it runs them in the clear: PROT C.
        active = ("--ftp-port", "-", "--ftp-ssl-control")
        listing, trace = self.curl("", *active)
        self.assertIn(b"hello.txt", listing)
        self.assertIn("> PROT C", trace)
        self.assertEqual(self.curl("hello.txt", *active)[0], b"hello over TLS\n")
        self.curl("active.bin", "--upload-file", upload, *active)
        self.assert_uploaded("active.bin", payload)
        # Active and protected: lftp.
        got = os.path.join(self.work, "got.txt")
        result = self.run_client([
            "lftp", "-d", "-e",
            "set ssl:verify-certificate no; set ftp:passive-mode off; set net:max-retries 1; "
            f"set net:timeout 10; ls; get hello.txt -o {got}; put {upload} -o lftp.bin; bye",
            "-u", f"{USER},{PASSWORD}", f"ftps://127.0.0.1:{self.implicit_port}"])
        self.assertIn(b"hello.txt", result.stdout)
        self.assertIn(b"---> PROT P", result.stderr)
        self.assertIn(b"---> PORT ", result.stderr)
        with open(got, "rb") as f:
            self.assertEqual(f.read(), b"hello over TLS\n")
        self.assert_uploaded("lftp.bin", payload)
        # Every transfer complete.
        with open(os.path.join(self.work, "xferlog")) as f:
            self.assertEqual([line.split()[-1] for line in f], ["c"] * 6)
        self.assertIn(f"port {self.implicit_port} (implicit TLS)", self.server.error_text())

    def test_the_plain_port_stays_plain_and_auth_is_refused_on_the_tls_port(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT_S) as plain:
            self.assertTrue(plain.recv(100).startswith(b"220"))
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.implicit_port), timeout=TIMEOUT_S) as raw:
            with context.wrap_socket(raw) as tls:
                reader = tls.makefile("rb")
                self.assertTrue(reader.readline().startswith(b"220"))
                tls.sendall(b"AUTH TLS\r\n")
                self.assertEqual(reader.readline(), b"503 Already using TLS.\r\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: implicit_tls_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
