#!/usr/bin/env python3
"""End-to-end tests: the built qntftpd on a temporary configuration, driven over
loopback by real clients (curl and Python's ftplib).

Usage: qntftpd_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded by a deadline; each client call has a timeout.
"""

import ftplib
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login  # noqa: E402

QNTFTPD = None
CURL = shutil.which("curl")
TIMEOUT = 20  # seconds for any one client call or wait


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content if isinstance(content, bytes) else content.encode())


def read(path):
    with open(path, "rb") as source:
        return source.read()


class Server(ServerProcess):
    """qntftpd started in `work_dir` by start(configure); its log is read from its output."""

    def __init__(self, work_dir):
        super().__init__(QNTFTPD, work_dir, start_deadline_s=TIMEOUT, stop_deadline_s=TIMEOUT)

    def wait_for_line(self, line):
        """Whether the log holds `line` within TIMEOUT."""
        return self.wait_for_log_line(line, TIMEOUT)


def connect(port):
    """An ftplib connection to the server on `port`, its greeting read."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
    return ftp


class ConfiguredServerTest(unittest.TestCase):
    """One server for the class, on a fresh work folder with its configuration."""

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-e2e-"))
        cls.root = os.path.join(cls.work, "served")
        cls.outside = os.path.join(cls.work, "outside")

        def configure(port):
            write(os.path.join(cls.work, "Config/Config.ini"),
                  "[host]\r\nip = 127.0.0.1\r\nPORT = \"%d\"\r\n[Server]\r\nRoot=served\r\n" % port)
            write(os.path.join(cls.work, "Config/Accounts.txt"),
                  "alice\tWonderland  Alice Liddell\r\n\r\n   bob builder\nalice other\n")
            write(os.path.join(cls.work, "Config/Welcome.txt"), "Hello.\r\nSecond line.\r\n")
        write(os.path.join(cls.root, "readme.txt"), "read me\n")
        write(os.path.join(cls.root, "pub/data.bin"), bytes(range(256)) * 64)
        write(os.path.join(cls.outside, "secret.txt"), "secret")
        os.symlink(cls.outside, os.path.join(cls.root, "escape"))
        cls.server = Server(cls.work)
        try:
            cls.server.start(configure)
            ftp = connect(cls.server.port)
        except BaseException:
            cls.server.remove()
            raise
        cls.port = cls.server.port
        cls.welcome = ftp.getwelcome()
        ftp.close()

    @classmethod
    def tearDownClass(cls):
        # A sanitizer report in the server also shows here, as a failed exit.
        cls.server.stop_and_remove()

    def login(self, user="alice", password="Wonderland"):
        return ftp_login(self, self.port, user, password, TIMEOUT)

    def curl(self, *args):
        self.assertIsNotNone(CURL, "curl is not installed")
        return subprocess.run([CURL, "-s", "-S", "--max-time", str(TIMEOUT)] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT + 10)

    def url(self, path="/", user="alice", password="Wonderland"):
        return "ftp://%s:%s@127.0.0.1:%d%s" % (user, password, self.port, path)

    def test_greets_with_the_welcome_file(self):
        self.assertEqual(self.welcome, "220-Hello.\n220 Second line.")

    def test_curl_lists_downloads_and_uploads(self):
        listing = self.curl(self.url("/"))
        self.assertEqual(listing.returncode, 0, listing.stderr)
        lines = listing.stdout.decode().splitlines()
        readme = [line for line in lines if line.endswith(" readme.txt")]
        self.assertEqual(len(readme), 1, lines)
        self.assertRegex(readme[0], r"^-rwxrwxrwx   1 Brightfen     User        8 \w{3} \d\d ")
        self.assertTrue(any(line.startswith("drwxrwxrwx") and line.endswith(" pub")
                            for line in lines), lines)

        download = self.curl(self.url("/pub/data.bin"))
        self.assertEqual(download.returncode, 0, download.stderr)
        self.assertEqual(download.stdout, bytes(range(256)) * 64)
        self.assertTrue(self.server.wait_for_line(
            'User : alice Retrieve File "%s/pub/data.bin"' % self.root), self.server.log_lines())

        upload = os.path.join(self.work, "upload.txt")
        write(upload, "uploaded by curl\r\nbytes unchanged\n")
        sent = self.curl("-T", upload, self.url("/pub/"))
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(read(os.path.join(self.root, "pub/upload.txt")),
                         b"uploaded by curl\r\nbytes unchanged\n")
        self.assertTrue(self.server.wait_for_line(
            'User : alice Store File "%s/pub/upload.txt"' % self.root), self.server.log_lines())

    def test_accounts_file_rules(self):
        self.login("ALICE", "wonderland")  # letter case is ignored
        self.login("bob", "builder")  # leading blanks, no real name
        with self.assertRaises(ftplib.error_perm) as refused:
            self.login("alice", "other")  # a later duplicate is never found
        self.assertEqual(str(refused.exception), "530 Not logged in.")
        self.assertTrue(self.server.wait_for_line('User : bob Login in Home Directory "/"'))
        self.assertFalse(any("Wonderland" in line or "builder" in line
                             for line in self.server.log_lines()))

    def test_folder_and_file_commands(self):
        ftp = self.login()
        self.assertEqual(ftp.sendcmd("SYST"), "215 Unix Type:L8")
        self.assertEqual(ftp.sendcmd("MKD work"), "257 Requested file action okay, completed.")
        self.assertTrue(os.path.isdir(os.path.join(self.root, "work")))
        self.assertEqual(ftp.cwd("work"), "250 CWD Command successful.")
        ftp.storbinary("STOR a.txt", io.BytesIO(b"first"))
        ftp.storbinary("APPE a.txt", io.BytesIO(b" second"))
        self.assertEqual(read(os.path.join(self.root, "work/a.txt")), b"first second")
        self.assertEqual(ftp.rename("a.txt", "b.txt"), "250 ")
        self.assertTrue(os.path.exists(os.path.join(self.root, "work/b.txt")))
        self.assertEqual(sorted(ftp.nlst()), [".", "..", "b.txt"])
        self.assertEqual(ftp.delete("b.txt"), "250 Requested file action okay, completed.")
        self.assertEqual(ftp.sendcmd("CDUP"), '212 "/" is  is working directory.')
        self.assertEqual(ftp.rmd("work"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(os.path.join(self.root, "work")))
        for line in ['User : alice make directory "%s/work"' % self.root,
                     'User : alice rename file : "%s/work/a.txt" -> "%s/work/b.txt"'
                     % (self.root, self.root),
                     'User : alice delete file "%s/work/b.txt"' % self.root,
                     'User : alice remove directory "%s/work"' % self.root]:
            self.assertTrue(self.server.wait_for_line(line), (line, self.server.log_lines()))

    def test_failures_answer_one_550_reply(self):
        ftp = self.login()
        cases = [
            ("CWD /nowhere", "550 Directory /nowhere does not exist"),
            ("CDUP", "550 Directory / does not exist"),
            ("MKD pub", "550 /pub: Directory exists."),
            ("RMD /nowhere", "550 /nowhere: No such file or directory."),
            ("DELE nothing.txt", '550 File "nothing.txt" not found'),
            ("RNFR pub", "350 Requested file action pending further information."),
            ("RNTO moved", '550 File "/pub" not found'),
        ]
        for command, reply in cases:
            self.assertEqual(self._reply(ftp, command), reply, command)
        ftp.sendcmd("TYPE I")
        with self.assertRaises(ftplib.error_perm) as missing:
            ftp.retrbinary("RETR /missing.txt", lambda data: None)
        self.assertEqual(str(missing.exception), "550 /missing.txt: No such file or directory.")
        # The next command gets its own reply: no second reply was left behind.
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")

    def test_a_nul_in_a_name_and_a_climb_above_the_top(self):
        write(os.path.join(self.root, "kept.txt"), "kept")
        ftp = self.login()
        # Never cut at the NUL: "kept.txt" is not what the client named.
        self.assertEqual(self._reply(ftp, "DELE kept.txt\0.bak"),
                         '550 File "kept.txt?.bak" not found')
        self.assertEqual(read(os.path.join(self.root, "kept.txt")), b"kept")
        # ".." at "/" stays at "/", and relative names keep working.
        self.assertEqual(self._reply(ftp, "CWD .."), "250 CWD Command successful.")
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(self._reply(ftp, "CWD ../pub"), "250 CWD Command successful.")
        self.assertEqual(ftp.pwd(), "/pub")
        self.assertEqual(ftp.size("data.bin"), 256 * 64)

    def test_nothing_outside_the_root_is_reached(self):
        ftp = self.login()
        ftp.sendcmd("TYPE I")
        for path in ["/escape/secret.txt", "../outside/secret.txt", "/../../outside/secret.txt"]:
            with self.assertRaises(ftplib.error_perm, msg=path):
                ftp.retrbinary("RETR " + path, lambda data: None)
        self.assertTrue(self._reply(ftp, "CWD /escape").startswith("550 "))
        self.assertEqual(self._reply(ftp, "DELE ../outside/secret.txt"),
                         '550 File "../outside/secret.txt" not found')
        self.assertEqual(self._reply(ftp, "DELE escape/secret.txt"),
                         '550 File "escape/secret.txt" not found')
        self.assertTrue(self._reply(ftp, "MKD /escape/new").startswith("550 "))
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR /escape/planted.txt", io.BytesIO(b"x"))
        self.assertEqual(ftp.nlst("/escape"), [])
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret.txt"])
        self.assertEqual(read(os.path.join(self.outside, "secret.txt")), b"secret")

    def test_twenty_sessions_log_twenty_whole_lines(self):
        errors = []

        def session(i):
            try:
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.port, timeout=TIMEOUT)
                ftp.login("alice", "Wonderland")
                ftp.sendcmd("MKD /many%02d" % i)
                ftp.quit()
            except Exception as error:  # reported below
                errors.append(repr(error))

        threads = [threading.Thread(target=session, args=(i,)) for i in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=TIMEOUT * 2)
        self.assertEqual(errors, [])
        for i in range(20):
            self.assertTrue(self.server.wait_for_line(
                'User : alice make directory "%s/many%02d"' % (self.root, i)), i)
            os.rmdir(os.path.join(self.root, "many%02d" % i))

    @staticmethod
    def _reply(ftp, command):
        try:
            return ftp.sendcmd(command)
        except ftplib.Error as error:
            return str(error)


class StartUpTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-e2e-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def configure(self, port):
        write(os.path.join(self.work, "Config/Config.ini"), "[HOST]\nIP=127.0.0.1\nPort=%d\n" % port)
        write(os.path.join(self.work, "Config/Accounts.txt"), "u p\n")
        write(os.path.join(self.work, "Config/Welcome.txt"), "")

    def run_failing(self):
        result = subprocess.run([QNTFTPD], cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        return result.returncode, result.stderr.decode()

    def test_a_missing_configuration_is_reported_and_fails(self):
        code, errors = self.run_failing()
        self.assertNotEqual(code, 0)
        self.assertEqual(errors, 'Cannot open file "%s/Config/Accounts.txt". '
                         "No such file or directory.\n" % self.work)

    def test_a_missing_ip_is_reported_unchanged(self):
        write(os.path.join(self.work, "Config/Config.ini"), "[HOST]\nPort=2121\n")
        write(os.path.join(self.work, "Config/Accounts.txt"), "u p\n")
        write(os.path.join(self.work, "Config/Welcome.txt"), "hi\n")
        code, errors = self.run_failing()
        self.assertNotEqual(code, 0)
        self.assertEqual(errors, "Can not Find IP Parameter!\n")

    def test_a_port_in_use_fails_to_start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            self.configure(holder.getsockname()[1])
            code, errors = self.run_failing()
        self.assertNotEqual(code, 0)
        self.assertTrue(errors.strip(), "no message on standard error")

    def test_sigint_and_sigterm_switch_off_and_exit_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            server = Server(self.work)
            self.addCleanup(server.kill)
            server.start(self.configure)
            ftp = connect(server.port)
            ftp.login("u", "p")  # a session that is still connected at switch-off
            self.assertEqual(ftp.getwelcome(), "220 ")
            # stop() names the problem when the program has not ended with 0 within the deadline.
            problem = server.stop(sig)
            self.assertIsNone(problem, problem and server.diagnostics())
            self.assertEqual(server.log_lines(), ['User : u Login in Home Directory "/"'])
            ftp.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
