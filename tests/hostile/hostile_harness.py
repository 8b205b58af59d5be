"""A qntftpd under attack: the server on a private configuration, and a raw FTP client
that can stop at any byte, reset its connections and send whatever it likes.

The served root holds ordinary files and three symbolic links that lead outside it:
"escape" (a folder link to the outside folder), "secret_link" (a file link to the
outside secret) and "sub/up" (a link two levels up). The outside folder sits beside the
root; OutsideSnapshot tells whether anything there was changed, created or removed.

Every wait has a deadline: sockets time out, processes are waited for with a limit, and
the loops that watch the server's descriptors end at a deadline.
"""

import argparse
import os
import random
import socket
import ssl
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, tls_section, wait_until, write_config  # noqa: E402

USER = "hostile"
PASSWORD = "h0stile"

SOCKET_TIMEOUT_S = 10     # any one read or connect of the client
SETTLE_DEADLINE_S = 30    # dropped sessions until the server has released them

SECRET = b"outside the root: must never be served\n"
BIG_SIZE = 8 * 1024 * 1024


class ConnectionClosed(Exception):
    """The server closed (or reset) the control connection."""


def reset_close(sock):
    """Closes with a reset instead of an orderly close (SO_LINGER with a zero time)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def run_with_server(test_module):
    """Runs the unittest cases of `test_module` (a test script's own module), its
    SERVER_PATH set to the program that --server names; other arguments go to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args, rest = parser.parse_known_args()
    test_module.SERVER_PATH = args.server
    unittest.main(module=test_module, argv=[sys.argv[0]] + rest, verbosity=2)


class OutsideSnapshot:
    """Names, sizes, contents and times of everything in a folder tree (links not followed)."""

    def __init__(self, folder):
        self.entries = {}
        for base, dirs, files in os.walk(folder):
            for name in dirs + files:
                full = os.path.join(base, name)
                st = os.lstat(full)
                content = None
                if os.path.isfile(full) and not os.path.islink(full):
                    with open(full, "rb") as f:
                        content = f.read()
                self.entries[os.path.relpath(full, folder)] = (st.st_mode, st.st_size,
                                                                st.st_mtime_ns, content)

    def differences(self, other):
        changed = []
        for name in sorted(set(self.entries) | set(other.entries)):
            if self.entries.get(name) != other.entries.get(name):
                changed.append(name)
        return changed


class HostileServer(ServerProcess):
    """One qntftpd with its own working directory, root, outside folder and port."""

    def __init__(self, server_path, settings=None, tls=None):
        super().__init__(server_path, tempfile.mkdtemp(prefix="qntftpd-hostile-"))
        self.settings = settings  # further Config.ini keys, see write_config
        self.root = os.path.join(self.workdir, "root")
        self.outside = os.path.join(self.workdir, "outside")
        self._lay_out_folders()
        # TLS: a certificate plus these [TLS] keys; None: no TLS.
        self.extra_ini = tls_section(self.workdir, tls) if tls is not None else ""

    def _lay_out_folders(self):
        os.makedirs(os.path.join(self.root, "sub"))
        os.makedirs(os.path.join(self.outside, "outside-dir"))
        os.makedirs(os.path.join(self.outside, "empty-dir"))
        with open(os.path.join(self.outside, "outside-secret.txt"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(self.outside, "outside-dir", "kept.txt"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(self.root, "inside.txt"), "wb") as f:
            f.write(b"inside the root\n")
        self.big = random.Random(7).randbytes(BIG_SIZE)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(self.big)
        os.symlink(self.outside, os.path.join(self.root, "escape"))
        os.symlink(os.path.join(self.outside, "outside-secret.txt"),
                   os.path.join(self.root, "secret_link"))
        os.symlink("../..", os.path.join(self.root, "sub", "up"))

    def make_sparse_files(self, count, size=BIG_SIZE):
        """Files "sparse-<i>.bin" of zeros that take no disk space: downloads opened at the
        same time need files of their own, as a file is opened without sharing."""
        for i in range(count):
            with open(os.path.join(self.root, f"sparse-{i}.bin"), "wb") as f:
                f.truncate(size)

    def start(self):
        """Launches the server and waits for its greeting; raises AssertionError on failure."""
        super().start(lambda port: write_config(self.workdir, port, self.root,
                                                [f"{USER} {PASSWORD} Hostile Client"],
                                                ["hostile test server"], self.settings,
                                                self.extra_ini))

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def memory_kib(self):
        """(PSS, RSS) of the process in KiB."""
        pss = rss = 0
        try:
            with open(f"/proc/{self.process.pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss = int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss = int(line.split()[1])
        except OSError:
            pass
        return pss, rss

    def thread_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/task"))

    def settle_fds(self, baseline):
        """Waits until the server holds no more descriptors than `baseline`; the last count."""
        counts = []

        def settled():
            counts.append(self.fd_count())
            return counts[-1] <= baseline
        wait_until(settled, SETTLE_DEADLINE_S, pause_s=0.1)
        return counts[-1]

    def root_path(self, *parts):
        return os.path.join(self.root, *parts)


class FtpClient:
    """A raw control connection. Every read has the socket time-out; replies are parsed
    (multi-line included) but never trusted to be well formed."""

    def __init__(self, port, timeout=SOCKET_TIMEOUT_S, read_greeting=True, source=None,
                 host="127.0.0.1"):
        """`source`: the local address to connect from (any when None)."""
        self.port = port
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self.greeting = self.reply() if read_greeting else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        reset_close(self.sock)

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise ConnectionClosed(str(e)) from e

    def _line(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError as e:
                raise ConnectionClosed(str(e)) from e
            if not chunk:
                raise ConnectionClosed(f"closed; unterminated: {self.buffer[:80]!r}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def reply(self):
        """(code, [lines]) of one reply; code 0 for a line that carries no code."""
        first = self._line()
        lines = [first]
        code = int(first[:3]) if first[:3].isdigit() else 0
        if code and len(first) > 3 and first[3] == "-":
            while True:
                line = self._line()
                lines.append(line)
                if line[:3] == first[:3] and line[3:4] == " ":
                    break
        return code, lines

    def command(self, line):
        self.send_raw(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def start_tls(self):
        """AUTH TLS and the handshake; the control connection runs TLS from now on."""
        code, lines = self.command("AUTH TLS")
        assert code == 234, lines
        self.tls_context = client_tls_context()
        self.sock = self.tls_context.wrap_socket(self.sock)

    def protected_pasv(self):
        """PASV, then a TLS data connection that resumes the control session; its handshake
        runs with the first read or write, once the transfer command has started it."""
        data = self.pasv()
        return self.tls_context.wrap_socket(data, session=self.sock.session,
                                            do_handshake_on_connect=False)

    def login(self, user=USER, password=PASSWORD):
        code, lines = self.command("USER " + user)
        assert code == 331, lines
        code, lines = self.command("PASS " + password)
        assert code == 230, lines

    def pasv(self):
        """Opens a passive data connection; the connected data socket."""
        code, lines = self.command("PASV")
        assert code == 227, lines
        text = lines[0]
        numbers = text[text.index("(") + 1:text.index(")")].split(",")
        port = int(numbers[4]) * 256 + int(numbers[5])
        data = socket.create_connection((".".join(numbers[:4]), port), timeout=SOCKET_TIMEOUT_S)
        data.settimeout(SOCKET_TIMEOUT_S)
        return data

    def transfer_in(self, command):
        """Runs a download-type command (RETR, LIST, NLST) over PASV: (first reply, data,
        final reply or None when the first reply was negative)."""
        data_sock = self.pasv()
        try:
            first = self.command(command)
            if first[0] not in (125, 150):
                return first, b"", None
            received = read_all(data_sock)
        finally:
            data_sock.close()
        return first, received, self.reply()

    def transfer_out(self, command, payload):
        """Runs an upload-type command (STOR, APPE) over PASV, like transfer_in."""
        data_sock = self.pasv()
        try:
            first = self.command(command)
            if first[0] not in (125, 150):
                return first, None
            try:
                data_sock.sendall(payload)
            except OSError:
                pass
        finally:
            data_sock.close()
        return first, self.reply()


def client_tls_context():
    """A TLS client context that takes the test's self-signed certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def read_all(sock, limit=64 * 1024 * 1024):
    chunks = []
    total = 0
    while total < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)
