#!/usr/bin/env python3
"""End-to-end tests of the checksum commands of the built qntftpd (Extensions=1): HASH
with OPTS HASH and RANG, and XCRC, XMD5, XSHA1, XSHA256, XSHA512 with and without
offsets, checked against Python's hashlib and zlib over a plain and a TLS control
connection, and through curl against md5sum and sha256sum.

rclone (1.60, as Debian ships it) takes no hash from an FTP server ("No common hash
found"), so curl stands in for a client that checks what it transferred.

Usage: checksum_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: each client call has a timeout.
"""

import ftplib
import hashlib
import os
import random
import re
import ssl
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login, tls_section, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 30
USER, PASSWORD = "alice", "Wonderland"

ALGORITHMS = ["SHA-256", "SHA-512", "SHA-1", "MD5", "CRC32"]
X_COMMANDS = {"XSHA256": "SHA-256", "XSHA512": "SHA-512", "XSHA1": "SHA-1", "XMD5": "MD5",
              "XCRC": "CRC32"}

# Sizes around the server's read block (256 KiB) and an empty file.
FILES = {
    "empty.bin": 0,
    "abc.txt": 3,
    "block.bin": 256 * 1024,
    "big.bin": 3 * 1024 * 1024 + 17,
    "two words 2024.bin": 1000,  # quoted for the X commands: it ends in a number
}


def digest(algorithm, data):
    if algorithm == "CRC32":
        return "%08x" % zlib.crc32(data)
    return hashlib.new(algorithm.replace("-", "").lower(), data).hexdigest()


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class ChecksumTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-checksum-"))
        cls.root = os.path.join(cls.work, "root")
        os.makedirs(os.path.join(cls.root, "pub"))
        generator = random.Random(29)
        cls.data = {}
        for name, size in FILES.items():
            data = b"abc" if name == "abc.txt" else generator.randbytes(size)
            with open(os.path.join(cls.root, "pub", name), "wb") as f:
                f.write(data)
            cls.data[name] = data
        tls = tls_section(cls.work, {})
        cls.server = ServerProcess(QNTFTPD, cls.work, TIMEOUT_S, TIMEOUT_S)
        cls.server.start_or_remove(lambda port: write_config(
            cls.work, port, cls.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
            {"Server": {"Extensions": 1}}, extra_ini=tls))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_and_remove()

    def login(self, tls):
        ftp = ftp_login(self, self.server.port, USER, PASSWORD, TIMEOUT_S,
                        ftplib.FTP_TLS(context=client_context()) if tls else None)
        ftp.cwd("/pub")
        return ftp

    def check_hash(self, ftp):
        """HASH of every file with every algorithm, whole and in ranges (RANG's last byte
        is part of the range)."""
        for algorithm in ALGORITHMS:
            self.assertEqual(ftp.sendcmd("OPTS HASH " + algorithm), "200 " + algorithm)
            for name, data in self.data.items():
                want = digest(algorithm, data)
                last = max(len(data) - 1, 0)
                self.assertEqual(ftp.sendcmd("HASH " + name),
                                 f"213 {algorithm} 0-{last} {want} {name}", name)
                for first, end in [(0, 0), (1, 2), (100, 262144), (262143, 262145)]:
                    if first >= len(data):
                        continue
                    self.assertEqual(ftp.sendcmd(f"RANG {first} {end}"),
                                     f"350 Restarting at {first}. Ending at {end}.")
                    shown = min(end, len(data) - 1)
                    want = digest(algorithm, data[first:end + 1])
                    self.assertEqual(ftp.sendcmd("HASH " + name),
                                     f"213 {algorithm} {first}-{shown} {want} {name}",
                                     f"{name} RANG {first} {end}")

    def check_x_commands(self, ftp):
        """Each X command on every file: whole, up to an end, from a start to an end."""
        for command, algorithm in X_COMMANDS.items():
            for name, data in self.data.items():
                quoted = f'"{name}"'
                # An end past the file's end stops there; a start past it is an error.
                cases = [("", 0, None), (" 2", 0, 2), (" 1 3", 1, 3),
                         (", 100, 300000", 100, 300000), (" 262144 262144", 262144, 262144)]
                for offsets, start, end in cases:
                    if start > len(data):
                        continue
                    self.assertEqual(ftp.sendcmd(command + " " + quoted + offsets),
                                     "250 " + digest(algorithm, data[start:end]),
                                     f"{command} {quoted}{offsets}")
        # Unquoted, with a folder in the name, and the errors.
        self.assertEqual(ftp.sendcmd("XMD5 /pub/big.bin 10 20"),
                         "250 " + digest("MD5", self.data["big.bin"][10:20]))
        for line, code in [("XCRC abc.txt 3 2", "501"), ("XCRC abc.txt 9 10", "501"),
                           ("XCRC missing.bin", "550"), ("HASH missing.bin", "550"),
                           ("HASH /pub", "550"), ("RANG 9 1", "501")]:
            with self.assertRaises(ftplib.Error, msg=line) as raised:
                ftp.sendcmd(line)
            self.assertTrue(str(raised.exception).startswith(code), f"{line}: {raised.exception}")

    def test_feat_lists_the_checksums(self):
        ftp = self.login(tls=False)
        features = ftp.sendcmd("FEAT").splitlines()
        self.assertIn(" HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32", features)
        for command in X_COMMANDS:
            self.assertIn(" " + command, features)

    def test_hash_and_x_commands_match_hashlib_and_zlib(self):
        ftp = self.login(tls=False)
        self.check_hash(ftp)
        self.check_x_commands(ftp)

    def test_hash_and_x_commands_over_tls(self):
        ftp = self.login(tls=True)
        self.check_hash(ftp)
        self.check_x_commands(ftp)

    def test_a_file_being_uploaded_is_not_digested_half_written(self):
        uploader = self.login(tls=False)
        uploader.voidcmd("TYPE I")
        data = uploader.transfercmd("STOR growing.bin")
        try:
            data.sendall(b"x" * 1000)
            checker = self.login(tls=False)
            for line in ["HASH growing.bin", "XSHA256 growing.bin"]:
                with self.assertRaises(ftplib.error_temp, msg=line) as raised:
                    checker.sendcmd(line)
                self.assertTrue(str(raised.exception).startswith("450 "), raised.exception)
                self.assertNotIn(self.root, str(raised.exception))  # no local path
        finally:
            data.close()
        self.assertTrue(uploader.voidresp().startswith("226"))
        self.assertEqual(checker.sendcmd("XSHA256 growing.bin"),
                         "250 " + digest("SHA-256", b"x" * 1000))

    def test_a_checksum_through_curl_matches_md5sum_and_sha256sum(self):
        local = os.path.join(self.root, "pub", "big.bin")
        for command, tool, tls in [("XMD5", "md5sum", False), ("XSHA256", "sha256sum", True)]:
            argv = ["curl", "-sS", "-v", "--max-time", str(TIMEOUT_S), "--list-only",
                    "-Q", f"{command} /pub/big.bin", "-o", os.devnull,
                    f"ftp://{USER}:{PASSWORD}@127.0.0.1:{self.server.port}/"]
            if tls:
                argv[1:1] = ["--ssl-reqd", "-k"]
            result = subprocess.run(argv, capture_output=True, timeout=TIMEOUT_S * 2,
                                    stdin=subprocess.DEVNULL)
            log = result.stderr.decode(errors="replace")
            self.assertEqual(result.returncode, 0, log)
            replies = re.findall(r"^< 250 ([0-9a-f]+)\r?$", log, re.MULTILINE)
            expected = subprocess.run([tool, local], capture_output=True, check=True,
                                      timeout=TIMEOUT_S).stdout.split()[0].decode()
            self.assertEqual(replies, [expected], log)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
