#!/usr/bin/env python3
"""End-to-end tests of the accounts file and the password check: the built qntftpd with
comment lines, crypt(3) hashes of several methods and one it cannot check in
Config/Accounts.txt, and a raw client that times the refusals of known and unknown users.

Usage: login_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets and the start-up time out, and every loop has a count.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hostile"))
from qntftpd_process import ServerProcess, free_loopback_port, write_config  # noqa: E402
from hostile_harness import FtpClient  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 10

# Each of "Secret pass": `mkpasswd -m yescrypt`, `htpasswd -B` (cost 5), `openssl passwd -1`.
YESCRYPT = "$y$j9T$Ce4hROQBMP8HgnzUMEmHU0$f7OdY/p9c/WwDNEWOrF1ygD/eWK9upWMJOiz9HmqhW8"
BCRYPT_2Y = "$2y$05$rTq0mWn3kXh6Lc1pB8vZ9eZOAse5I7iqC84AfZ2N6T2EIfDxj2VVi"
MD5 = "$1$Qn7xKp2w$kUIJPgSIq9k26gNsImLhl."
HASHED_PASSWORD = "Secret pass"

ACCOUNTS = [
    "# staff accounts below",
    "alice Secret1 Alice",
    "  ; retired carol",
    "",
    f"hana {YESCRYPT} Hana",
    f"erin {BCRYPT_2Y} Erin",
    f"fred {MD5} Fred",
]


class LoginTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-login-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.root = os.path.join(self.work, "root")
        os.makedirs(self.root)

    def start_server(self, accounts=ACCOUNTS):
        server = ServerProcess(QNTFTPD, self.work, start_deadline_s=TIMEOUT_S,
                               stop_deadline_s=TIMEOUT_S)
        self.addCleanup(server.remove)
        server.start(lambda port: write_config(self.work, port, self.root, accounts, ["Hello"]))
        return server

    def client(self, server):
        client = FtpClient(server.port, timeout=TIMEOUT_S)
        self.addCleanup(client.close)
        return client

    def log_in(self, client, user, password):
        self.assertEqual(client.command("USER " + user)[0], 331)
        return client.command("PASS " + password)[0]

    def test_comment_and_blank_lines_are_no_accounts(self):
        client = self.client(self.start_server())
        for user, password in (("#", "staff"), (";", "retired"), ("#", ""), (";", "")):
            self.assertEqual(self.log_in(client, user, password), 530, (user, password))
        self.assertEqual(self.log_in(client, "alice", "Secret1"), 230)

    def test_a_hash_of_any_method_takes_its_password_and_never_its_own_text(self):
        client = self.client(self.start_server())
        for user, stored in (("hana", YESCRYPT), ("erin", BCRYPT_2Y), ("fred", MD5)):
            self.assertEqual(self.log_in(client, user, stored), 530, user)
            self.assertEqual(self.log_in(client, user, stored.upper()), 530, user)
            self.assertEqual(self.log_in(client, user, HASHED_PASSWORD.lower()), 530, user)
            self.assertEqual(self.log_in(client, user, HASHED_PASSWORD), 230, user)

    def test_a_hash_it_cannot_check_stops_the_start_up_naming_its_line(self):
        accounts = ["# staff", "alice Secret1",
                    "bob $argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaA Bob"]
        write_config(self.work, free_loopback_port(), self.root, accounts, ["Hello"])
        result = subprocess.run([QNTFTPD], cwd=self.work, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn('Accounts.txt line 3: the password of "bob" is a crypt(3) hash',
                      result.stderr)
        self.assertIn('"$argon2id$"', result.stderr)
        self.assertNotIn("serving", result.stderr)

    def test_a_refusal_takes_as_long_for_an_unknown_user_as_for_a_hashed_one(self):
        # Without MaxLoginFailures no pause hides the check's own time. The kinds take
        # turns, so that a busy moment of the machine meets each of them alike.
        client = self.client(self.start_server())
        times = {"unknown": [], "hashed": [], "plain": []}
        users = {"unknown": "nobody", "hashed": "hana", "plain": "alice"}
        for round_number in range(15):
            for kind, user in users.items():
                name = f"{user}{round_number}" if kind == "unknown" else user
                self.assertEqual(client.command("USER " + name)[0], 331)
                started = time.perf_counter()
                code, lines = client.command("PASS wrong guess")
                times[kind].append(time.perf_counter() - started)
                self.assertEqual(code, 530, lines)
        print()
        for kind, measured in times.items():
            ms = sorted(1000 * t for t in measured)
            print(f"refusal of a{'n' if kind == 'unknown' else ''} {kind} user: min {ms[0]:.1f}"
                  f" ms, median {statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms", flush=True)
        # Were the unknown (or plain) users' refusals all faster than every hashed
        # one's, their time would tell which names have hashed accounts.
        for kind in ("unknown", "plain"):
            self.assertGreater(max(times[kind]), min(times["hashed"]), kind)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: login_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
