"""Client side of the benchmark: a minimal FTP client on raw sockets and the workloads.

The client does only what each case needs (login, TYPE I, PASV, RETR, LIST, NOOP, QUIT) and
reads data into a reused buffer, so its own cost per byte and per command stays small.
Concurrent cases run in several processes, each with threads, so that the interpreter lock
does not become the limit.
"""

import concurrent.futures
import os
import re
import socket
import threading
import time

SOCKET_TIMEOUT_S = 30
PASV_ADDRESS = re.compile(rb"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")


class FtpError(Exception):
    pass


class Ftp:
    """One control connection. Every socket operation has SOCKET_TIMEOUT_S as its bound."""

    def __init__(self, port, timeout_s=SOCKET_TIMEOUT_S):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout_s)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.expect(self.reply(), "220")

    def close(self):
        self.sock.close()

    def line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise FtpError(f"control connection closed (pending {self.pending[:80]!r})")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line

    def reply(self):
        first = self.line()
        code = first[:3]
        if first[3:4] == b"-":  # multi-line: up to the line "code SP ..."
            while True:
                line = self.line()
                if line[:3] == code and line[3:4] == b" ":
                    break
        return first

    @staticmethod
    def expect(reply, *codes):
        if reply[:3].decode(errors="replace") not in codes:
            raise FtpError(f"expected {'/'.join(codes)}, got {reply[:120]!r}")
        return reply

    def command(self, text, *codes):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.expect(self.reply(), *codes)

    def login(self, user, password):
        self.command(f"USER {user}", "331")
        self.command(f"PASS {password}", "230")

    def passive(self):
        """PASV, then a connection to the announced address."""
        reply = self.command("PASV", "227")
        found = PASV_ADDRESS.search(reply)
        if not found:
            raise FtpError(f"no address in {reply[:120]!r}")
        n = [int(x) for x in found.groups()]
        return socket.create_connection((".".join(map(str, n[:4])), n[4] * 256 + n[5]),
                                        timeout=SOCKET_TIMEOUT_S)

    def _data(self, verb, buffer):
        data = self.passive()
        try:
            self.command(verb, "150", "125")
            view = memoryview(buffer)
            total = 0
            while True:
                n = data.recv_into(view)
                if n == 0:
                    break
                total += n
        finally:
            data.close()
        self.expect(self.reply(), "226", "250")
        return total

    def retr(self, name, buffer):
        """Downloads name into nothing; returns the byte count."""
        return self._data(f"RETR {name}", buffer)

    def list_lines(self, path, buffer):
        """LISTs path; returns the number of line ends received."""
        data = self.passive()
        lines = 0
        try:
            self.command(f"LIST {path}", "150", "125")
            view = memoryview(buffer)
            while True:
                n = data.recv_into(view)
                if n == 0:
                    break
                lines += bytes(view[:n]).count(b"\n")
        finally:
            data.close()
        self.expect(self.reply(), "226", "250")
        return lines

    def quit(self):
        try:
            self.command("QUIT", "221")
        finally:
            self.close()


def session_download(port, user, password, name, size, start_at):
    """One whole session: connect, log in, download name, quit. (ok, seconds, error)."""
    buffer = bytearray(1 << 20)
    delay = start_at - time.monotonic()
    if delay > 0:
        time.sleep(delay)  # a common start for every session of the case
    began = time.monotonic()
    step = "connect and greeting"
    try:
        ftp = Ftp(port)
        try:
            step = "login"
            ftp.login(user, password)
            step = "download"
            ftp.command("TYPE I", "200")
            got = ftp.retr(name, buffer)
            if got != size:
                raise FtpError(f"{name}: {got} bytes instead of {size}")
            step = "quit"
            ftp.quit()
        finally:
            ftp.close()
        return True, time.monotonic() - began, ""
    except (OSError, FtpError) as e:
        return False, time.monotonic() - began, f"{step}: {type(e).__name__}: {e}"


def _download_slice(port, user, password, jobs, start_at):
    results = [None] * len(jobs)

    def run(i, name, size):
        results[i] = session_download(port, user, password, name, size, start_at)

    threads = [threading.Thread(target=run, args=(i, name, size), daemon=True)
               for i, (name, size) in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SOCKET_TIMEOUT_S * 4)
    return [r if r is not None else (False, SOCKET_TIMEOUT_S * 4, "session still running")
            for r in results]


def concurrent_downloads(port, user, password, jobs, processes):
    """Runs one session per (name, size) job at once; returns (wall seconds, results)."""
    start_at = time.monotonic() + 1.0
    slices = [jobs[i::processes] for i in range(processes)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=processes) as pool:
        futures = [pool.submit(_download_slice, port, user, password, s, start_at) for s in slices if s]
        results = [r for f in futures for r in f.result(timeout=SOCKET_TIMEOUT_S * 5)]
    ends = [start_at + seconds for ok, seconds, _ in results]
    return max(ends) - start_at, results


def many_small_files(port, user, password, names, size):
    """Downloads every name one after the other in one session; returns seconds."""
    buffer = bytearray(1 << 16)
    ftp = Ftp(port)
    try:
        ftp.login(user, password)
        ftp.command("TYPE I", "200")
        began = time.monotonic()
        for name in names:
            got = ftp.retr(name, buffer)
            if got != size:
                raise FtpError(f"{name}: {got} bytes instead of {size}")
        elapsed = time.monotonic() - began
        ftp.quit()
        return elapsed
    finally:
        ftp.close()


def noop_round_trips(port, user, password, count):
    """count NOOP commands, each waiting for its reply; returns seconds."""
    ftp = Ftp(port)
    try:
        ftp.login(user, password)
        sock = ftp.sock
        began = time.monotonic()
        for _ in range(count):
            sock.sendall(b"NOOP\r\n")
            data = sock.recv(4096)
            while not data.endswith(b"\r\n"):
                more = sock.recv(4096)
                if not more:
                    raise FtpError("connection closed during NOOP")
                data += more
            if not data.startswith(b"200"):
                raise FtpError(f"NOOP answered {data[:80]!r}")
        elapsed = time.monotonic() - began
        ftp.quit()
        return elapsed
    finally:
        ftp.close()


def list_folder(port, user, password, path):
    """One LIST of path in a logged-in session; returns (seconds, lines received)."""
    buffer = bytearray(1 << 20)
    ftp = Ftp(port)
    try:
        ftp.login(user, password)
        began = time.monotonic()
        lines = ftp.list_lines(path, buffer)
        elapsed = time.monotonic() - began
        ftp.quit()
        return elapsed, lines
    finally:
        ftp.close()


def _login_loop(port, user, password, threads, start_at, stop_at):
    counts = [0] * threads
    last_end = [start_at] * threads
    errors = []

    def run(i):
        delay = start_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        while time.monotonic() < stop_at:
            try:
                ftp = Ftp(port)
                try:
                    ftp.login(user, password)
                    ftp.command("QUIT", "221")
                    # Wait for the server to close first, so that the TIME_WAIT state lands
                    # on its side and this loop does not use up the machine's free ports.
                    while ftp.sock.recv(4096):
                        pass
                    counts[i] += 1
                    last_end[i] = time.monotonic()
                finally:
                    ftp.close()
            except (OSError, FtpError) as e:
                errors.append(f"{type(e).__name__}: {e}")
                if len(errors) > 1000:
                    return  # the server refuses everything; the count already tells it

    workers = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(stop_at - time.monotonic() + SOCKET_TIMEOUT_S)
    return sum(counts), errors, max(last_end)


def logins_per_second(port, user, password, clients, seconds, processes):
    """clients loop over connect + USER + PASS + QUIT for seconds; returns (logins/s, errors)."""
    start_at = time.monotonic() + 1.0
    stop_at = start_at + seconds
    per_process = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=processes) as pool:
        futures = [pool.submit(_login_loop, port, user, password, n, start_at, stop_at)
                   for n in per_process if n]
        outcomes = [f.result(timeout=seconds + SOCKET_TIMEOUT_S * 2) for f in futures]
    ended = max(end for _, _, end in outcomes)
    total = sum(n for n, _, _ in outcomes)
    errors = [e for _, errs, _ in outcomes for e in errs]
    return total / max(ended - start_at, 1e-9), errors


TASK_RESERVE = 4000  # tasks left free on the machine for everybody else's programs


def tasks_left():
    """Processes and threads the machine can still start (every one takes a pid)."""
    with open("/proc/loadavg") as f:
        total = int(f.read().split()[3].split("/")[1])
    limits = []
    for name in ("pid_max", "threads-max"):
        with open(f"/proc/sys/kernel/{name}") as f:
            limits.append(int(f.read()))
    return min(limits) - total


def idle_sessions(port, user, password, count, give_up_after=20, timeout_s=5, parallel=16):
    """Opens up to count logged-in sessions, parallel at a time; returns (sessions, errors).
    The caller closes the sessions. After give_up_after failures in a row the rest count as
    failed too: a server that holds no more would otherwise cost a time-out for each of
    them. So do those a server would need more processes or threads for than the machine
    can spare (servers that fork per session reach the machine's pid limit first)."""
    sessions, errors = [], []
    lock = threading.Lock()
    state = {"claimed": 0, "in_a_row": 0, "stop": None}

    def claim():
        with lock:
            if state["stop"] is None and state["claimed"] % 100 == 0 \
                    and tasks_left() < TASK_RESERVE:
                state["stop"] = f"not tried: the machine has fewer than {TASK_RESERVE} tasks left"
            if state["stop"] is not None or state["claimed"] >= count:
                return False
            state["claimed"] += 1
            return True

    def run():
        while claim():
            try:
                ftp = Ftp(port, timeout_s)
                try:
                    ftp.login(user, password)
                except BaseException:
                    ftp.close()
                    raise
                with lock:
                    sessions.append(ftp)
                    state["in_a_row"] = 0
            except (OSError, FtpError) as e:
                with lock:
                    errors.append(f"{type(e).__name__}: {e}")
                    state["in_a_row"] += 1
                    if state["in_a_row"] >= give_up_after and state["stop"] is None:
                        state["stop"] = f"not tried after {give_up_after} failures in a row"

    workers = [threading.Thread(target=run, daemon=True) for _ in range(min(parallel, count))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()  # each attempt is bounded by the socket time-out
    errors += [state["stop"]] * (count - len(sessions) - len(errors))
    return sessions, errors


def fresh_session_download(port, user, password, name, size):
    """What a new client meets: connect, log in, download name, quit; returns seconds."""
    buffer = bytearray(1 << 16)
    began = time.monotonic()
    ftp = Ftp(port)
    try:
        ftp.login(user, password)
        ftp.command("TYPE I", "200")
        got = ftp.retr(name, buffer)
        if got != size:
            raise FtpError(f"{name}: {got} bytes instead of {size}")
        ftp.quit()
    finally:
        ftp.close()
    return time.monotonic() - began


def cpu_count():
    """Processors this process may run on (taskset and cgroup masks count)."""
    return len(os.sched_getaffinity(0))
