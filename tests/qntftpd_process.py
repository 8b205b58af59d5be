"""A built qntftpd as a child process of a Python test: its configuration, its start on
a free loopback port, its switch-off by SIGTERM, and what it wrote.

The server runs in a working directory of the caller's. Its standard output (the
activity log) and standard error go to files in that directory, so that a failure can
show what the server said. Every wait has a deadline: a server that does not greet or
does not exit ends the wait with a description of what went wrong.

Standard library only; a test script finds this module through its own location.
"""

import ftplib
import os
import shutil
import signal
import socket
import subprocess
import time

START_DEADLINE_S = 15    # from launch until the greeting arrives
STOP_DEADLINE_S = 10     # from SIGTERM until the process has exited


def free_loopback_port(attempts=50, host="127.0.0.1"):
    """Returns a TCP port on `host` (127.0.0.1 or ::1) that nothing listens on right now.

    Retried for a while: a machine busy with many short connections can run out of
    bindable ports for a moment (ports in TIME_WAIT are not free)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for attempt in range(attempts):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as probe:
                probe.bind((host, 0))
                return probe.getsockname()[1]
        except OSError:
            if attempt == attempts - 1:
                raise
            time.sleep(0.2)


def tail(path, lines=40):
    """The last `lines` lines of a text file, or why it cannot be read."""
    try:
        with open(path, "r", errors="replace") as f:
            content = f.read().splitlines()
    except OSError as e:
        return f"<cannot read {path}: {e}>"
    if not content:
        return "<empty>"
    return "\n".join(content[-lines:])


def make_certificate(folder):
    """Makes a self-signed certificate for 127.0.0.1 and its key with openssl in `folder`:
    (certificate path, key path)."""
    certificate = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    return certificate, key


def tls_section(workdir, settings):
    """The [TLS] section of Config.ini: a new certificate in `workdir`/Config, named
    relative to the working directory, and the keys of `settings` (e.g. {"Require": 1})."""
    config = os.path.join(workdir, "Config")
    os.makedirs(config, exist_ok=True)
    make_certificate(config)
    lines = ["[TLS]", "Certificate=Config/cert.pem", "PrivateKey=Config/key.pem"]
    lines += [f"{key}={value}" for key, value in settings.items()]
    return "".join(line + "\r\n" for line in lines)


def write_config(workdir, port, root, accounts, welcome_lines, settings=None, extra_ini="",
                 host="127.0.0.1"):
    """Writes Config/Config.ini (`host`:`port`, `root`), Config/Accounts.txt (one line
    of `accounts` per account) and Config/Welcome.txt under `workdir`, CRLF line ends.

    `settings` maps a section name to {key: value} for further Config.ini keys; the
    keys of [Server] join the Root line. `extra_ini` (whole sections) follows them."""
    config = os.path.join(workdir, "Config")
    os.makedirs(config, exist_ok=True)
    settings = dict(settings or {})
    server = {"Root": root, **settings.pop("Server", {})}
    sections = {"HOST": {"IP": host, "Port": port}, "Server": server, **settings}
    with open(os.path.join(config, "Config.ini"), "wb") as f:
        for section, keys in sections.items():
            f.write(b"[%s]\r\n" % section.encode())
            for key, value in keys.items():
                f.write(b"%s=%s\r\n" % (key.encode(), os.fsencode(str(value))))
        f.write(extra_ini.encode())
    with open(os.path.join(config, "Accounts.txt"), "wb") as f:
        f.write("".join(line + "\r\n" for line in accounts).encode())
    with open(os.path.join(config, "Welcome.txt"), "wb") as f:
        f.write("".join(line + "\r\n" for line in welcome_lines).encode())


def ftp_login(test, port, user, password, timeout_s, ftp=None):
    """An ftplib client (`ftp`, a new ftplib.FTP when None) connected to 127.0.0.1:`port`
    and logged in as `user`; closed when the unittest case `test` ends."""
    ftp = ftp or ftplib.FTP()
    test.addCleanup(ftp.close)
    ftp.connect("127.0.0.1", port, timeout=timeout_s)
    ftp.login(user, password)
    return ftp


def wait_until(condition, deadline_s, pause_s=0.05):
    """Re-tests `condition` until it holds or `deadline_s` have passed; its last value."""
    deadline = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(pause_s)


class ServerProcess:
    """One qntftpd process started in `workdir`.

    start() takes a `configure(port)` callable that writes the configuration for the
    port picked; stop() insists on exit code 0 after the signal. Not thread-safe: one
    test thread drives it."""

    def __init__(self, server_path, workdir, start_deadline_s=START_DEADLINE_S,
                 stop_deadline_s=STOP_DEADLINE_S, preexec_fn=None, host="127.0.0.1"):
        self.server_path = os.path.abspath(server_path) if server_path else None
        self.workdir = workdir
        self.host = host  # where the server is to listen: 127.0.0.1 or ::1
        self.start_deadline_s = start_deadline_s
        self.stop_deadline_s = stop_deadline_s
        self.stdout_path = os.path.join(workdir, "server.stdout")
        self.stderr_path = os.path.join(workdir, "server.stderr")
        self.port = None
        self.process = None
        self.preexec_fn = preexec_fn  # run in the child before the server starts

    def start(self, configure):
        """Launches the server and waits for its greeting; raises AssertionError on failure."""
        if not self.server_path or not os.access(self.server_path, os.X_OK):
            raise AssertionError(f"server program {self.server_path!r} is missing or not executable")
        # A port picked as free can be taken by someone else before the server binds it;
        # only that case is worth a second try.
        for attempt in range(3):
            self.port = free_loopback_port(host=self.host)
            configure(self.port)
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen(
                    [self.server_path], cwd=self.workdir, stdin=subprocess.DEVNULL,
                    stdout=out, stderr=err, start_new_session=True,
                    preexec_fn=self.preexec_fn)
            outcome = self._await_greeting()
            if outcome is None:
                return
            self.kill()
            if "in use" not in tail(self.stderr_path) or attempt == 2:
                raise AssertionError(
                    f"qntftpd did not start on {self.host} port {self.port}: {outcome}\n"
                    f"--- server stderr ---\n{tail(self.stderr_path)}\n"
                    f"--- server stdout ---\n{tail(self.stdout_path)}")

    def start_or_remove(self, configure):
        """start(), but a server that does not start is removed, its working directory
        with it, before the error goes on."""
        try:
            self.start(configure)
        except BaseException:
            self.remove()
            raise

    def _await_greeting(self):
        """None once a complete 220 greeting was read, else why not."""
        deadline = time.monotonic() + self.start_deadline_s
        last_error = "no attempt"
        while time.monotonic() < deadline:
            code = self.process.poll()
            if code is not None:
                return f"the process exited with code {code} during start-up"
            try:
                with socket.create_connection((self.host, self.port), timeout=2) as s:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            return f"connection closed before a complete greeting: {data!r}"
                        data += chunk
                        lines = data.split(b"\r\n")
                        # A multi-line reply ends with the line "220 ..." (code, blank).
                        if any(line.startswith(b"220 ") for line in lines[:-1]):
                            return None
                        if len(data) > 65536:
                            return f"greeting without a final 220 line: {data[:200]!r}"
            except socket.timeout:
                return f"no complete greeting within {self.start_deadline_s} s"
            except OSError as e:
                last_error = str(e)
            # Nothing listens yet: wait a little before the next connect (bounded by deadline).
            time.sleep(0.05)
        return f"not listening within {self.start_deadline_s} s (last error: {last_error})"

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        """Kills the server's whole process group, if it still runs."""
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=self.stop_deadline_s)

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits; returns a problem description, or None when it exited 0.
        A server that outlives the deadline is killed."""
        if self.process is None:
            return None
        code = self.process.poll()
        if code is not None:
            return f"qntftpd had already exited with code {code} before the test ended"
        self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=self.stop_deadline_s)
        except subprocess.TimeoutExpired:
            self.kill()
            return (f"qntftpd did not exit within {self.stop_deadline_s} s of "
                    f"{signal.Signals(sig).name} (killed)")
        if code != 0:
            return f"qntftpd exited with code {code} on {signal.Signals(sig).name}"
        return None

    def stop_and_remove(self):
        """stop(), then remove(); raises AssertionError, with what the server wrote, when
        the stop found a problem (a failed exit, which a sanitizer report also gives)."""
        problem = self.stop()
        diagnostics = self.diagnostics()
        self.remove()
        if problem:
            raise AssertionError(problem + "\n" + diagnostics)

    def remove(self):
        """Kills the server if it still runs and deletes the working directory."""
        self.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def diagnostics(self):
        return (f"--- server stdout (log, tail) ---\n{tail(self.stdout_path)}\n"
                f"--- server stderr (tail) ---\n{tail(self.stderr_path)}")

    def error_text(self):
        """All the server has written to its standard error so far."""
        with open(self.stderr_path, "r", errors="replace") as f:
            return f.read()

    def log_text(self):
        """All the server has written to its standard output so far."""
        with open(self.stdout_path, "r", errors="replace") as f:
            return f.read()

    def log_lines(self):
        """The lines of the activity log so far."""
        return self.log_text().splitlines()

    def wait_for_log_line(self, line, deadline_s):
        """Whether the activity log holds the whole line `line` within `deadline_s`."""
        return wait_until(lambda: line in self.log_lines(), deadline_s)

    def file_text(self, relative):
        """The text of the file `relative` to the working directory (a transfer log),
        empty while it does not exist."""
        try:
            with open(os.path.join(self.workdir, relative), "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
