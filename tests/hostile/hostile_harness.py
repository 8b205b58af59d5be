"""A qntftpd under attack: the server on a private configuration, and a raw FTP client
that can stop at any byte, reset its connections and send whatever it likes.

The served root holds ordinary files and three symbolic links that lead outside it:
"escape" (a folder link to the outside folder), "secret_link" (a file link to the
outside secret) and "sub/up" (a link two levels up). The outside folder sits beside the
root; OutsideSnapshot tells whether anything there was changed, created or removed.

Every wait has a deadline: sockets time out, processes are waited for with a limit, and
the loops that watch the server's descriptors end at a deadline.
"""

import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

USER = "hostile"
PASSWORD = "h0stile"

START_DEADLINE_S = 15     # launch until the greeting
STOP_DEADLINE_S = 10      # SIGTERM until exit
SOCKET_TIMEOUT_S = 10     # any one read or connect of the client
SETTLE_DEADLINE_S = 30    # dropped sessions until the server has released them

SECRET = b"outside the root: must never be served\n"
BIG_SIZE = 8 * 1024 * 1024


class ConnectionClosed(Exception):
    """The server closed (or reset) the control connection."""


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def tail(path, lines=30):
    try:
        with open(path, "r", errors="replace") as f:
            content = f.read().splitlines()
    except OSError as e:
        return f"<cannot read {path}: {e}>"
    return "\n".join(content[-lines:]) if content else "<empty>"


def reset_close(sock):
    """Closes with a reset instead of an orderly close (SO_LINGER with a zero time)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def wait_until(condition, deadline_s, pause_s=0.05):
    """Re-tests `condition` until it holds or `deadline_s` have passed; its last value."""
    deadline = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(pause_s)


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


class HostileServer:
    """One qntftpd with its own working directory, root, outside folder and port."""

    def __init__(self, server_path):
        self.server_path = os.path.abspath(server_path) if server_path else None
        self.workdir = tempfile.mkdtemp(prefix="qntftpd-hostile-")
        self.root = os.path.join(self.workdir, "root")
        self.outside = os.path.join(self.workdir, "outside")
        self.stdout_path = os.path.join(self.workdir, "server.stdout")
        self.stderr_path = os.path.join(self.workdir, "server.stderr")
        self.port = None
        self.process = None
        self._lay_out_folders()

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

    def _write_config(self):
        config = os.path.join(self.workdir, "Config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "Config.ini"), "w") as f:
            f.write("[HOST]\r\nIP=127.0.0.1\r\nPort=%d\r\n[Server]\r\nRoot=%s\r\n"
                    % (self.port, self.root))
        with open(os.path.join(config, "Accounts.txt"), "w") as f:
            f.write("%s %s Hostile Client\r\n" % (USER, PASSWORD))
        with open(os.path.join(config, "Welcome.txt"), "w") as f:
            f.write("hostile test server\r\n")

    def start(self):
        if not self.server_path or not os.access(self.server_path, os.X_OK):
            raise AssertionError(f"server program {self.server_path!r} is missing")
        for attempt in range(3):  # a port found free may be taken before the server binds it
            self.port = free_loopback_port()
            self._write_config()
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen([self.server_path], cwd=self.workdir,
                                                stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=err, start_new_session=True)
            if wait_until(self._greets, START_DEADLINE_S):
                return
            self.kill()
            if attempt == 2 or "in use" not in tail(self.stderr_path):
                raise AssertionError(f"qntftpd did not start:\n{self.diagnostics()}")

    def _greets(self):
        if self.process.poll() is not None:
            raise AssertionError(f"qntftpd exited during start-up:\n{self.diagnostics()}")
        try:
            with FtpClient(self.port, timeout=2) as client:
                return client.greeting[0] == 220
        except (OSError, ConnectionClosed):
            return False

    def running(self):
        return self.process is not None and self.process.poll() is None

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

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=STOP_DEADLINE_S)

    def stop(self):
        """SIGTERM and wait; a problem description, or None for a clean exit."""
        if self.process is None:
            return None
        code = self.process.poll()
        if code is not None:
            return f"qntftpd had exited with code {code}"
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=STOP_DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.kill()
            return f"qntftpd did not exit within {STOP_DEADLINE_S} s of SIGTERM"
        return None if code == 0 else f"qntftpd exited with code {code} on SIGTERM"

    def remove(self):
        self.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def diagnostics(self):
        return (f"--- server stdout (tail) ---\n{tail(self.stdout_path)}\n"
                f"--- server stderr (tail) ---\n{tail(self.stderr_path)}")

    def root_path(self, *parts):
        return os.path.join(self.root, *parts)


class FtpClient:
    """A raw control connection. Every read has the socket time-out; replies are parsed
    (multi-line included) but never trusted to be well formed."""

    def __init__(self, port, timeout=SOCKET_TIMEOUT_S, read_greeting=True):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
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
