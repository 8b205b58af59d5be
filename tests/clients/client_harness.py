"""Runs the built qntftpd on a private configuration and drives it with real clients.

Every test gets its own server: a temporary working directory holding Config/Config.ini,
Config/Accounts.txt and Config/Welcome.txt, a served root folder beside it, and a free
loopback port. The server's standard output (its activity log) and standard error are kept
in files so that a failure can show what the server said.

Every wait in here has a deadline and every subprocess a timeout: a client or a server that
hangs ends the test with an explanation instead of hanging the suite.
"""

import argparse
import filecmp
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, tail, tls_section, write_config  # noqa: E402

USER = "alice"
PASSWORD = "s3cret"
REAL_NAME = "Alice"

CLIENT_TIMEOUT_S = 120   # one client command (a whole mirror of a tree included)

SERVER_PATH = None  # set by main() from --server


def pattern_bytes(size, seed):
    """Deterministic, incompressible-looking content; the seed tells files apart."""
    return random.Random(seed).randbytes(size)


class ServerUnderTest(ServerProcess):
    """One qntftpd process with its own working directory, root folder and port."""

    def __init__(self, server_path, welcome_lines=("QNT FTP test server ready.",),
                 settings=None, tls=None, server_keys=None, host="127.0.0.1"):
        super().__init__(server_path, tempfile.mkdtemp(prefix="qntftpd-clients-"), host=host)
        self.root = os.path.join(self.workdir, "root")
        os.mkdir(self.root)
        self.welcome_lines = list(welcome_lines)
        self.settings = settings  # further Config.ini keys, see write_config
        # TLS: the [TLS] keys beside Certificate and PrivateKey (a certificate is made).
        self.extra_ini = tls_section(self.workdir, tls) if tls is not None else ""
        # More [Server] keys (the section may appear twice: its keys add up).
        if server_keys:
            self.extra_ini += "".join(f"{line}\r\n" for line in
                                      ["[Server]"] + [f"{k}={v}" for k, v in server_keys.items()])

    def start(self):
        """Launches the server and waits for its greeting; raises AssertionError on failure."""
        super().start(lambda port: write_config(self.workdir, port, self.root,
                                                [f"{USER} {PASSWORD} {REAL_NAME}"],
                                                self.welcome_lines, self.settings,
                                                self.extra_ini, self.host))

    def path(self, *parts):
        """The local path of a name under the served root."""
        return os.path.join(self.root, *parts)

    def put(self, relative, content):
        """Creates a file under the served root (folders as needed)."""
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
        return full

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()


class ServerTestCase(unittest.TestCase):
    """A test case with a fresh server per test; tearDown insists that it exits cleanly.
    A subclass sets SETTINGS for further Config.ini keys (see write_config), and HOST
    for the address to listen on (127.0.0.1 or ::1)."""

    maxDiff = 4000
    SETTINGS = None
    # None: no TLS; a dict: a certificate plus these [TLS] keys (e.g. {"Require": 1}).
    tls = None
    server_keys = None  # more [Server] keys, e.g. {"Extensions": 1}
    HOST = "127.0.0.1"

    def setUp(self):
        self.server = ServerUnderTest(SERVER_PATH, settings=self.SETTINGS, tls=self.tls,
                                      server_keys=self.server_keys, host=self.HOST)
        self.addCleanup(self.server.remove)
        self.server.start()
        self.scratch = os.path.join(self.server.workdir, "client")
        os.mkdir(self.scratch)

    def tearDown(self):
        problem = self.server.stop()
        if problem:
            self.fail(problem + "\n" + self.server.diagnostics())

    def url(self, path=""):
        host = f"[{self.HOST}]" if ":" in self.HOST else self.HOST
        return f"ftp://{USER}:{PASSWORD}@{host}:{self.server.port}/{path}"

    def run_client(self, argv, timeout=CLIENT_TIMEOUT_S, transcript=None, check=True, what=None):
        """Runs one client command with a timeout.

        transcript names a file the client writes its protocol trace to; it is shown with
        the server's log when the command fails, times out, or (check) exits non-zero.
        """
        what = what or " ".join(argv)
        try:
            result = subprocess.run(argv, cwd=self.scratch, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=timeout, start_new_session=True)
        except subprocess.TimeoutExpired as e:
            self.fail(f"{what}: the client did not finish within {timeout} s; it hangs, most "
                      f"likely waiting for a reply or a data connection the server never gave.\n"
                      + self._client_report(e.stdout, e.stderr, transcript))
        except FileNotFoundError:
            self.fail(f"{what}: client program {argv[0]!r} is not installed "
                      f"(scripts/test installs curl, lftp, tnftp, python3 and procps)")
        if check and result.returncode != 0:
            self.fail(f"{what}: the client exited with code {result.returncode}.\n"
                      + self._client_report(result.stdout, result.stderr, transcript))
        return result

    def _client_report(self, stdout, stderr, transcript):
        def text(data):
            if not data:
                return "<empty>"
            if isinstance(data, bytes):
                data = data.decode(errors="replace")
            return "\n".join(data.splitlines()[-60:])
        report = f"--- client stdout ---\n{text(stdout)}\n--- client stderr ---\n{text(stderr)}\n"
        if transcript:
            report += f"--- client protocol trace (tail) ---\n{tail(transcript, 80)}\n"
        return report + self.server.diagnostics()

    def assertSameFile(self, got_path, want_bytes, what):
        with open(got_path, "rb") as f:
            got = f.read()
        if got != want_bytes:
            first = next((i for i, (a, b) in enumerate(zip(got, want_bytes)) if a != b),
                         min(len(got), len(want_bytes)))
            self.fail(f"{what}: content differs: {len(got)} bytes instead of {len(want_bytes)}, "
                      f"first difference at offset {first}\n" + self.server.diagnostics())


def make_tree(top, files_per_folder=12, seed=7):
    """Builds a nested tree of 307 files of mixed sizes; returns the file count.

    The sizes sit on both sides of the 32 KiB transfer chunk and of common buffer sizes,
    and include empty and one-byte files, a few larger ones and one empty folder.
    """
    sizes = [0, 1, 2, 100, 511, 512, 4096, 32767, 32768, 32769, 65537, 200003]
    big_sizes = [1 << 20, 3 * (1 << 20) + 17]
    rng = random.Random(seed)
    count = 0
    for a in range(5):
        for b in range(5):
            folder = os.path.join(top, f"dir{a}", f"sub{b}")
            os.makedirs(folder)
            for i in range(files_per_folder):
                size = sizes[(a * 5 + b + i) % len(sizes)]
                with open(os.path.join(folder, f"file{i:02d}.bin"), "wb") as f:
                    f.write(rng.randbytes(size))
                count += 1
        with open(os.path.join(top, f"dir{a}", "name with blanks.txt"), "wb") as f:
            f.write(rng.randbytes(777))
        count += 1
    for i, size in enumerate(big_sizes):
        with open(os.path.join(top, f"large{i}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
        count += 1
    os.makedirs(os.path.join(top, "dir0", "empty"))
    return count


def compare_trees(want, got):
    """Lists every difference between two folder trees (names, kinds, bytes); empty when equal."""
    problems = []

    def walk(relative):
        a = os.path.join(want, relative)
        b = os.path.join(got, relative)
        names_a = set(os.listdir(a))
        names_b = set(os.listdir(b))
        for name in sorted(names_a - names_b):
            problems.append(f"missing: {os.path.join(relative, name)}")
        for name in sorted(names_b - names_a):
            problems.append(f"unexpected: {os.path.join(relative, name)}")
        for name in sorted(names_a & names_b):
            pa, pb, rel = os.path.join(a, name), os.path.join(b, name), os.path.join(relative, name)
            if os.path.isdir(pa) != os.path.isdir(pb):
                problems.append(f"kind differs: {rel}")
            elif os.path.isdir(pa):
                walk(rel)
            elif not filecmp.cmp(pa, pb, shallow=False):
                problems.append(f"content differs: {rel} ({os.path.getsize(pa)} bytes wanted, "
                                f"{os.path.getsize(pb)} got)")

    walk("")
    return problems


def main():
    """Entry of each test module: takes --server PATH, passes the rest to unittest."""
    global SERVER_PATH
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--server", required=True, help="path of the built qntftpd")
    args, rest = parser.parse_known_args()
    SERVER_PATH = os.path.abspath(args.server)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
