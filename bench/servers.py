"""The five FTP servers of the benchmark, each run in the foreground on a private config.

Every server listens on 127.0.0.1 at a free port, serves the same fixture folder, and admits
one user with a password. Nothing of the system's own configuration or services is changed:

- vsftpd and pure-ftpd check passwords against the system's account files, so they run in a
  private mount namespace (unshare) in which copies of /etc/passwd, /etc/shadow and
  /etc/group with one extra bench user are bind-mounted over the originals. The mounts exist
  only inside that namespace and vanish with the server.
- proftpd checks passwords against a passwd-format file of its own (AuthUserFile), so it
  needs no namespace.
- pyftpdlib runs from a small script with its in-memory authorizer.
- qntftpd runs in a temporary working directory holding its Config folder.

Each server is started in its own process group and stopped with SIGTERM to the whole group,
then SIGKILL for whatever is left, and the harness waits until no process of the group exists.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BENCH_USER = "qntbench"
BENCH_PASSWORD = "bench-Pass-42"
BENCH_UID = 64123  # a uid no Debian system account uses

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port(attempts=50):
    """A port nothing listens on. Retried: a machine churning through connections can run
    short of free ports for a moment (ports in TIME_WAIT cannot be bound)."""
    for attempt in range(attempts):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                return s.getsockname()[1]
        except OSError:
            if attempt == attempts - 1:
                raise
            time.sleep(0.2)


def proc_stats():
    """(pid, fields of /proc/pid/stat after the command name) of every process now."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                yield int(entry), f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue


def process_group_members(pgid):
    return [pid for pid, fields in proc_stats() if int(fields[2]) == pgid and fields[0] != "Z"]


def process_tree(root_pid):
    """root_pid and every descendant, from the parent links in /proc."""
    children = {}
    for pid, fields in proc_stats():
        children.setdefault(int(fields[1]), []).append(pid)
    tree, pending = [], [root_pid]
    while pending:
        pid = pending.pop()
        tree.append(pid)
        pending.extend(children.get(pid, []))
    return tree


def _tree_fields(root_pid, name, parse):
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/{name}") as f:
                total += parse(f.read())
        except (OSError, ValueError, IndexError):
            pass  # a process that ended meanwhile counts for nothing
    return total


def tree_threads(root_pid):
    """Threads of the whole process tree (every process counts at least one)."""
    def threads(status):
        for line in status.splitlines():
            if line.startswith("Threads:"):
                return int(line.split()[1])
        return 0
    return _tree_fields(root_pid, "status", threads)


def tree_cpu_seconds(root_pid):
    """Processor time every thread of the whole process tree has used so far, from the
    scheduler's own nanosecond count (the tick-based counts charge a whole 10 ms tick to
    whichever thread ran when it struck)."""
    total_ns = 0
    for pid in process_tree(root_pid):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue  # ended meanwhile
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total_ns += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total_ns / 1e9


def group_cpu_seconds(pgid):
    """Processor time of a server's process group: its live members, and the members that
    ended and were waited for (in their parents' children times). The kernel splits these
    counts from its exact run time, so their sum is exact to a tick."""
    ticks = sum(sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
                for _, fields in proc_stats() if int(fields[2]) == pgid)
    return ticks / os.sysconf("SC_CLK_TCK")


def kernel_memory_kib():
    """Memory the kernel holds for everybody (slab caches, thread stacks, page tables), in
    KiB: where sockets, threads and processes cost memory that no PSS shows."""
    wanted = {"Slab:", "KernelStack:", "PageTables:"}
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            fields = line.split()
            if fields[0] in wanted:
                total += int(fields[1])
    return total


def tree_pss_kib(root_pid):
    """Proportional set size of the whole process tree, in KiB (smaps_rollup)."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass  # a process that ended meanwhile holds no memory
    return total


class Server:
    """One server under test; subclasses give the command line and the files it needs."""

    name = "?"
    shares_downloads = True  # sessions may download one file at the same time

    def __init__(self, fixtures, workdir):
        self.fixtures = fixtures
        self.workdir = os.path.join(workdir, self.name)
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.workdir)
        self.port = free_port()
        self.process = None
        self.log_path = os.path.join(self.workdir, "output.log")

    def command(self):
        raise NotImplementedError

    def start(self, attempts=3):
        """Starts the server and waits for its greeting; a new port for each retry, since a
        port found free can be taken by another program's connection before the bind."""
        for attempt in range(attempts):
            try:
                return self._start_once()
            except RuntimeError:
                if attempt == attempts - 1:
                    raise
                self.port = free_port()

    def _start_once(self, deadline_s=20):
        argv, cwd = self.command()
        with open(self.log_path, "ab") as log:
            # vsftpd writes its start-up errors on descriptor 0, so that goes to the log too.
            self.process = subprocess.Popen(argv, cwd=cwd, stdin=log, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                code = self.process.returncode
                self.stop()
                raise RuntimeError(f"{self.name} exited with code {code} at start-up:\n"
                                   f"{self.log_tail()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.settimeout(5)
                    if s.recv(4096).startswith(b"220"):
                        return
            except OSError:
                pass
            time.sleep(0.1)  # not listening yet; bounded by the deadline
        self.stop()
        raise RuntimeError(f"{self.name} did not greet on port {self.port} within {deadline_s} s:\n"
                           f"{self.log_tail()}")

    def pid(self):
        return self.process.pid

    def stop(self, deadline_s=15):
        """Ends the server and every process it started; returns once none is left."""
        if self.process is None:
            return
        pgid = self.process.pid
        if self.process.poll() is not None:  # a server that ended by itself is a finding
            print(f"{self.name}: had ended by itself with code {self.process.returncode}:\n"
                  f"{self.log_tail(5)}", file=sys.stderr, flush=True)
        for sig, wait_s in ((signal.SIGTERM, deadline_s), (signal.SIGKILL, 5)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + wait_s
            while time.monotonic() < deadline:
                self.process.poll()
                if not process_group_members(pgid):
                    self.process.wait(timeout=5)
                    self.process = None
                    return
                time.sleep(0.05)
        raise RuntimeError(f"{self.name}: processes of group {pgid} survive SIGKILL")

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "\n".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""


class NamespacedAccountsServer(Server):
    """A server that checks passwords with the system's account files (see module doc).

    The copies hold the system's password hashes, so they live in a private temporary
    folder that is removed when the server stops."""

    accounts_dir = None

    def stop(self, deadline_s=15):
        super().stop(deadline_s)
        if self.accounts_dir:
            shutil.rmtree(self.accounts_dir, ignore_errors=True)
            self.accounts_dir = None

    def account_files(self):
        if self.accounts_dir is None:
            self.accounts_dir = tempfile.mkdtemp(prefix="qntftpd-bench-accounts-")  # mode 0700
        hashed = subprocess.run(["openssl", "passwd", "-6", BENCH_PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        files = {}
        for name, extra in (
                ("passwd", f"{BENCH_USER}:x:{BENCH_UID}:{BENCH_UID}:QNT bench:{self.fixtures}:/bin/sh"),
                ("shadow", f"{BENCH_USER}:{hashed}:19000:0:99999:7:::"),
                ("group", f"{BENCH_USER}:x:{BENCH_UID}:")):
            with open(f"/etc/{name}") as f:
                content = f.read()
            path = os.path.join(self.accounts_dir, name)
            with open(path, "w") as f:
                f.write(content.rstrip("\n") + "\n" + extra + "\n")
            os.chmod(path, 0o640 if name == "shadow" else 0o644)
            files[name] = path
        return files

    def in_namespace(self, argv):
        files = self.account_files()
        mounts = " && ".join(f"mount --bind {files[n]} /etc/{n}" for n in ("passwd", "shadow", "group"))
        script = f'{mounts} && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + argv


class Vsftpd(NamespacedAccountsServer):
    name = "vsftpd"

    def command(self):
        empty = os.path.join(self.workdir, "empty")
        os.makedirs(empty, 0o755, exist_ok=True)
        conf = os.path.join(self.workdir, "vsftpd.conf")
        settings = {
            "listen": "YES", "listen_ipv6": "NO", "listen_address": "127.0.0.1",
            "listen_port": self.port, "background": "NO",
            "anonymous_enable": "NO", "local_enable": "YES", "write_enable": "YES",
            "local_umask": "022", "local_root": self.fixtures, "chroot_local_user": "NO",
            "pam_service_name": "vsftpd", "userlist_enable": "NO", "tcp_wrappers": "NO",
            # The sandbox and per-session network namespaces fail inside containers.
            "seccomp_sandbox": "NO", "isolate": "NO", "isolate_network": "NO",
            "secure_chroot_dir": empty, "xferlog_enable": "NO",
            "vsftpd_log_file": os.path.join(self.workdir, "vsftpd.log"),
            "max_clients": 0, "max_per_ip": 0,
            "delay_failed_login": 0, "delay_successful_login": 0,
            "pasv_enable": "YES", "port_enable": "YES", "connect_from_port_20": "NO",
            "ssl_enable": "NO", "dirmessage_enable": "NO", "use_localtime": "YES",
            "idle_session_timeout": 900, "data_connection_timeout": 300,
            "ftpd_banner": "vsftpd bench",
        }
        with open(conf, "w") as f:
            f.write("".join(f"{k}={v}\n" for k, v in settings.items()))
        os.chmod(conf, 0o600)
        return self.in_namespace(["vsftpd", conf]), self.workdir


class PureFtpd(NamespacedAccountsServer):
    name = "pure-ftpd"

    def __init__(self, fixtures, workdir, binary):
        super().__init__(fixtures, workdir)
        self.binary = binary

    def command(self):
        argv = [self.binary,
                "-S", f"127.0.0.1,{self.port}",
                "-l", "unix",        # system accounts (the namespaced copies)
                "-E",                # no anonymous login
                "-H",                # no reverse lookups of clients
                "-c", "20000", "-C", "20000",  # clients in all and per address (default 50)
                "-L", "200000:8",    # a LIST may show 200000 entries (default 2000)
                "-u", "1000",        # lowest uid allowed to log in
                "-I", "15",          # idle minutes before a session is dropped
                "-f", "none"]        # no syslog
        return self.in_namespace(argv), self.workdir


class Proftpd(Server):
    name = "proftpd"

    def __init__(self, fixtures, workdir, binary):
        super().__init__(fixtures, workdir)
        self.binary = binary

    def command(self):
        hashed = subprocess.run(["openssl", "passwd", "-6", BENCH_PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        users = os.path.join(self.workdir, "passwd")
        with open(users, "w") as f:
            f.write(f"{BENCH_USER}:{hashed}:{BENCH_UID}:{BENCH_UID}:QNT bench:{self.fixtures}:/bin/sh\n")
        os.chmod(users, 0o600)  # proftpd refuses a password file others may read
        w = self.workdir
        settings = [
            "ServerType standalone", 'ServerName "proftpd bench"',
            f"Port {self.port}", "DefaultAddress 127.0.0.1", "SocketBindTight on", "UseIPv6 off",
            "User nobody", "Group nogroup",
            "UseReverseDNS off",
            "DelayEngine off",     # its log-in delays against timing attacks (the others have none)
            "ControlsEngine off", "WtmpLog off", "TransferLog NONE",
            "RequireValidShell off", "AuthPAM off",
            "AuthOrder mod_auth_file.c", f"AuthUserFile {users}",
            f"PidFile {w}/proftpd.pid", f"ScoreboardFile {w}/proftpd.scoreboard",
            f"SystemLog {w}/proftpd.log",
            "MaxInstances none", "MaxClients none",  # (defaults: a few dozen)
            "TimeoutIdle 900", "AllowOverwrite on", "Umask 022",
            'ListOptions "" maxfiles 1000000 maxdirs 1000000',  # (default 100000 entries)
        ]
        conf = os.path.join(w, "proftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(settings) + "\n")
        return [self.binary, "-n", "-q", "-c", conf], self.workdir


class Pyftpdlib(Server):
    name = "pyftpdlib"

    def command(self):
        return (["/usr/bin/python3", os.path.join(HERE, "pyftpdlib_peer.py"), str(self.port),
                 self.fixtures, BENCH_USER, BENCH_PASSWORD], self.workdir)


class Qntftpd(Server):
    name = "qntftpd"

    def __init__(self, fixtures, workdir, binary):
        super().__init__(fixtures, workdir)
        self.binary = binary

    def command(self):
        config = os.path.join(self.workdir, "Config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "Config.ini"), "w") as f:
            f.write(f"[HOST]\r\nIP=127.0.0.1\r\nPort={self.port}\r\n"
                    f"[Server]\r\nRoot={self.fixtures}\r\nSharedDownloads=1\r\nExtensions=1\r\n")
        with open(os.path.join(config, "Accounts.txt"), "w") as f:
            f.write(f"{BENCH_USER} {BENCH_PASSWORD} Bench\r\n")
        with open(os.path.join(config, "Welcome.txt"), "w") as f:
            f.write("qntftpd bench\r\n")
        return [self.binary], self.workdir


class QntftpdCandidate(Qntftpd):
    """Another build of qntftpd with the same configuration, to measure a change run by run
    beside the build it would replace."""

    name = "qnt-cand"


USERS_INI_ACCOUNTS = 10000


class QntftpdUsers(Qntftpd):
    """qntftpd with Config/Users.ini in use: the bench user's rights come from folder rules
    that hold for every case, so that each path is checked against several of them, and the
    file holds 10000 accounts in all."""

    name = "qntftpd-users"

    def command(self):
        argv, cwd = super().command()
        folders = ["small = list, download", "conc = read", "upload = all", "nowhere = none"] + \
                  [f"list{n} = list" for n in (1000, 10000, 100000)]
        with open(os.path.join(self.workdir, "Config", "Users.ini"), "w") as f:
            f.write(f"[{BENCH_USER}]\nHome = /\nRights = read\n" +
                    "".join(f"Rights /{rule}\n" for rule in folders))
            # 10000 accounts in all: each log-in finds its own among them.
            f.write("".join(f"[user{i:05d}]\nHome = /home/%u\nRights = read\n"
                            for i in range(1, USERS_INI_ACCOUNTS)))
        return argv, cwd


class QntftpdEverything(Qntftpd):
    """qntftpd with the example configuration (example/Config), everything a new user would
    turn on, beside the described default: atomic uploads, receipts, the transfer log, idle,
    data and log-in limits, connection limits, a passive port range, TLS with an implicit
    port, and hooks for every event. Only what would turn the bench's own load away is widened
    (the connection limits, the passive range and the server's rate limits, still set) and the
    addresses are the bench's."""

    name = "qnt-all"

    def command(self):
        argv, cwd = super().command()
        config = os.path.join(self.workdir, "Config")
        example = os.path.join(HERE, os.pardir, "example", "Config")
        shutil.copytree(os.path.join(example, "hooks"), os.path.join(config, "hooks"),
                        dirs_exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                        "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(config, "demo-key.pem"),
                        "-out", os.path.join(config, "demo-cert.pem")],
                       check=True, capture_output=True, timeout=60)
        # By section: [HOST] and [Metrics] both have a Port.
        replaced = {"HOST": {"Port": str(self.port)},
                    "Server": {"Root": self.fixtures, "MaxConnections": "100000",
                               "MaxConnectionsPerIP": "100000"},
                    "Passive": {"PortMin": "49152", "PortMax": "65535"},
                    # 100 GiB/s: every block still paced and charged, none held back.
                    "Limits": {"DownloadRate": "104857600", "UploadRate": "104857600"},
                    "TLS": {"ImplicitPort": str(free_port())},
                    "Metrics": {"Port": str(free_port())}}
        lines, section = [], {}
        with open(os.path.join(example, "Config.ini")) as f:
            for line in f.read().splitlines():
                if line.startswith("["):
                    section = replaced.get(line.strip("[] "), {})
                key = line.split("=", 1)[0]
                lines.append(f"{key}={section[key]}" if "=" in line and key in section else line)
        with open(os.path.join(config, "Config.ini"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        return argv, cwd
