#!/usr/bin/env python3
"""End-to-end tests of qntftpd's command line and start-up line: --help and --version
print on standard output and exit 0 whatever the working directory holds, any other
argument is refused with exit status 2, and a started server names on standard error
the address, port and root it serves.

Usage: command_line_test.py PATH_TO_QNTFTPD [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, tail  # noqa: E402

QNTFTPD = None
TIMEOUT = 20


def configure(work, port, extra=""):
    config = os.path.join(work, "Config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "Config.ini"), "w") as f:
        f.write("[HOST]\nIP=127.0.0.1\nPort=%d\n[Server]\nRoot=served\n%s" % (port, extra))
    with open(os.path.join(config, "Accounts.txt"), "w") as f:
        f.write("u p\n")
    with open(os.path.join(config, "Welcome.txt"), "w") as f:
        f.write("Hello.\n")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-cli-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        os.makedirs(os.path.join(self.work, "served"))

    def run_program(self, *args):
        return subprocess.run([QNTFTPD, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def test_help_and_version_print_and_configure_nothing(self):
        for configured in (False, True):
            if configured:
                # A transfer log that serving would create: printing must not.
                configure(self.work, 21, "TransferLog=xferlog\n")
            before = sorted(os.listdir(self.work))
            for argument, expected in (("--help", "Usage: qntftpd [--help | --version | --who]"),
                                       ("--version", "qntftpd (QNT FTP Server) ")):
                result = self.run_program(argument)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(expected), result.stdout)
                self.assertEqual(result.stderr, "")
            self.assertEqual(sorted(os.listdir(self.work)), before)

    def test_any_other_argument_is_refused_with_status_2(self):
        configure(self.work, 21)
        for args in (["-h"], ["--port=21"], ["--help", "--version"], ["--version", "x"], [""]):
            result = self.run_program(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("unexpected argument", result.stderr, args)
            self.assertIn("qntftpd --help", result.stderr, args)

    def test_start_up_names_address_port_and_root_on_standard_error(self):
        server = ServerProcess(QNTFTPD, self.work, TIMEOUT, TIMEOUT)
        self.addCleanup(server.kill)
        server.start(lambda port: configure(self.work, port))
        problem = server.stop()
        self.assertIsNone(problem, problem and server.diagnostics())
        self.assertEqual(tail(server.stderr_path).splitlines(),
                         ["qntftpd: serving 127.0.0.1 port %d, root folder %s/served/"
                          % (server.port, self.work)])
        self.assertEqual(server.log_text(), "")  # the activity log stays as it was


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
