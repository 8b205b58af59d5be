"""curl and Python's ftplib against qntftpd with [Server] Extensions=1: EPSV and EPRT
(RFC 2428) used at once, with no refused command and no fallback round trip to PASV or
PORT, over IPv4 and over IPv6 ([HOST] IP=::1); and the start-up that refuses an IPv6
address while Extensions is off.

The IPv6 cases skip, saying why, on a machine that cannot listen on ::1.
"""

import ftplib
import io
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import client_harness as h
from qntftpd_process import write_config

EXTENSIONS = {"Server": {"Extensions": 1}}
TIMEOUT_S = 20
SIZES = [0, 1, 32769, (1 << 20) + 3]

PASSIVE = ("passive", [])
ACTIVE = ("active", ["--ftp-port", "-"])  # EPRT with the address of the control connection


def ipv6_loopback_problem():
    """None when this machine can listen on ::1, else why not."""
    if not socket.has_ipv6:
        return "this Python has no IPv6 support (socket.has_ipv6 is false)"
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
    except OSError as e:
        return f"this machine cannot bind ::1 ({e})"
    return None


def trace_lines(stderr, prefix):
    """The protocol lines curl -v shows as sent ("> ") or received ("< ")."""
    return [line[len(prefix):] for line in stderr.decode(errors="replace").splitlines()
            if line.startswith(prefix)]


class CurlExtendedTestCase(h.ServerTestCase):
    SETTINGS = EXTENSIONS

    def curl(self, *args):
        return self.run_client(["curl", "-sS", "-v", "--connect-timeout", "10",
                                "--max-time", "60", *args])

    def assertAddressCommands(self, result, want, refused_words):
        """`want` ("EPSV" or "EPRT") was sent and accepted each time, none of
        `refused_words` was ever sent, and no command of the run was refused."""
        sent = [line.split(" ")[0].upper() for line in trace_lines(result.stderr, "> ")]
        received = trace_lines(result.stderr, "< ")
        trace = "\n".join(trace_lines(result.stderr, ""))
        self.assertIn(want, sent, trace)
        for word in refused_words:
            self.assertNotIn(word, sent, f"{word} sent: a fallback round trip\n{trace}")
        good = "229 Entering Extended Passive Mode (|||" if want == "EPSV" else "200 EPRT"
        self.assertEqual(sum(line.startswith(good) for line in received), sent.count(want), trace)
        self.assertFalse([line for line in received if line[:1] in ("4", "5")], trace)

    def transfers_in_both_modes(self):
        """Lists, downloads and uploads with one curl per mode, checking the address
        commands of each run."""
        contents = {f"f{size}.bin": h.pattern_bytes(size, size) for size in SIZES}
        for name, data in contents.items():
            self.server.put(f"pub/{name}", data)
        for (mode, mode_args), want in ((PASSIVE, "EPSV"), (ACTIVE, "EPRT")):
            with self.subTest(mode=mode):
                listing = self.curl(*mode_args, self.url("pub/"))
                self.assertAddressCommands(listing, want, ("PASV", "PORT"))
                names = {line.split()[-1] for line in listing.stdout.decode().splitlines()
                         if line.split()}
                self.assertEqual(names - {".", ".."}, set(contents))

                args = list(mode_args)  # one session, one transfer per file
                for name in contents:
                    args += ["-o", f"{mode}-{name}", self.url(f"pub/{name}")]
                self.assertAddressCommands(self.curl(*args), want, ("PASV", "PORT"))
                for name, data in contents.items():
                    self.assertSameFile(os.path.join(self.scratch, f"{mode}-{name}"), data,
                                        f"{mode} download of {name}")

                upload = contents[f"f{SIZES[-1]}.bin"]
                with open(os.path.join(self.scratch, f"{mode}-up.bin"), "wb") as f:
                    f.write(upload)
                self.assertAddressCommands(
                    self.curl(*mode_args, "-T", f"{mode}-up.bin", self.url(f"{mode}.bin")),
                    want, ("PASV", "PORT"))
                self.assertSameFile(self.server.path(f"{mode}.bin"), upload,
                                    f"{mode} upload")


class CurlOverIPv4Test(CurlExtendedTestCase):

    def test_transfers_use_epsv_and_eprt_with_no_fallback(self):
        self.transfers_in_both_modes()


class OverIPv6Test(CurlExtendedTestCase):
    HOST = "::1"

    def setUp(self):
        problem = ipv6_loopback_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()

    def test_curl_lists_downloads_and_uploads_over_ipv6(self):
        self.transfers_in_both_modes()

    def test_ftplib_transfers_over_ipv6_in_both_modes(self):
        # ftplib sends EPSV and EPRT by itself on an IPv6 connection.
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = ftplib.FTP()
                ftp.connect("::1", self.server.port, timeout=TIMEOUT_S)
                self.addCleanup(ftp.close)
                ftp.login(h.USER, h.PASSWORD)
                ftp.set_pasv(passive)
                data = h.pattern_bytes(70000, 9 + passive)
                name = f"six{int(passive)}.bin"
                ftp.storbinary(f"STOR {name}", io.BytesIO(data))
                self.assertEqual(self.server.read(name), data)
                chunks = []
                ftp.retrbinary(f"RETR {name}", chunks.append)
                self.assertEqual(b"".join(chunks), data)
                self.assertIn(name, ftp.nlst())
                ftp.quit()


class StartUpTest(unittest.TestCase):

    def test_an_ipv6_address_without_extensions_stops_naming_the_key(self):
        work = tempfile.mkdtemp(prefix="qntftpd-ipv6-off-")
        self.addCleanup(shutil.rmtree, work, True)
        os.mkdir(os.path.join(work, "root"))
        write_config(work, 2121, os.path.join(work, "root"), [f"{h.USER} {h.PASSWORD}"],
                     ["ready"], host="::1")
        result = subprocess.run([h.SERVER_PATH], cwd=work, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=15)
        self.assertNotEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        self.assertIn("IPv6 address ::1 in [HOST] IP needs [Server] Extensions=1",
                      result.stderr.decode(errors="replace"))


if __name__ == "__main__":
    h.main()
