#!/usr/bin/env python3
"""The Debian package of qntftpd, built, installed and run as the service would run it.

Usage: package_test.py CPACK BUILD_DIR

Builds the package from BUILD_DIR with CPack, installs it with dpkg -i, checks what it
installed (program, unit, configuration, the empty served folder, the system user and
who may read the accounts), verifies the installed unit with systemd-analyze where that
is available, then runs /usr/bin/qntftpd from /etc/qntftpd as the system user with only
CAP_NET_BIND_SERVICE (as the unit does) on a privileged loopback port, uploads and
downloads a file, and purges the package again, checking that nothing is left.

A qntftpd package already installed (left by a run that was killed) is purged first.
It changes the machine's packages, so it runs only when asked (QN_PACKAGE_TEST=1, which
.ci/run sets) and as root (CI runs as root on a throw-away machine), and skips, with
exit status 77 and the reason, when not asked, not root or when dpkg is missing. Runs of it on one machine take turns through a lock file. Every wait
has a deadline.
"""

import fcntl
import ftplib
import glob
import io
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
PACKAGE = "qntftpd"
USER = "qntftpd"
TIMEOUT = 20            # seconds for one client call or a start-up
LOCK_DEADLINE_S = 300   # waiting for another run of this test on the machine
DPKG_DEADLINE_S = 120   # waiting for another dpkg or apt on the machine
LOCK_FILE = "/run/lock/qntftpd-package-test.lock"
UNIT = "/usr/lib/systemd/system/qntftpd.service"


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIPPED)


def run(*args, **kwargs):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                        result.stdout, result.stderr))
    return result.stdout


def dpkg(*args):
    """dpkg with `args`, waiting a while when another package tool holds dpkg's lock."""
    deadline = time.monotonic() + DPKG_DEADLINE_S
    while True:
        result = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300)
        if result.returncode == 0:
            return
        locked = "lock" in result.stderr
        if not locked or time.monotonic() >= deadline:
            raise AssertionError("dpkg %s failed (%d):\n%s%s" % (" ".join(args),
                                 result.returncode, result.stdout, result.stderr))
        time.sleep(1)


def take_turn():
    """Holds the machine-wide lock of this test until the process ends."""
    os.makedirs(os.path.dirname(LOCK_FILE), exist_ok=True)
    lock = open(LOCK_FILE, "w")
    deadline = time.monotonic() + LOCK_DEADLINE_S
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise AssertionError("another package test held %s for %d s"
                                     % (LOCK_FILE, LOCK_DEADLINE_S))
            time.sleep(0.5)


def free_privileged_port():
    for port in range(990, 900, -1):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port between 901 and 990 on 127.0.0.1")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_package_file(deb):
    listing = run("dpkg-deb", "-c", deb)
    paths = {line.split()[-1] for line in listing.splitlines()}
    for path in ("./usr/bin/qntftpd", "./usr/lib/systemd/system/qntftpd.service",
                 "./etc/qntftpd/Config/Config.ini", "./etc/qntftpd/Config/Accounts.txt",
                 "./etc/qntftpd/Config/Welcome.txt", "./srv/qntftpd/"):
        check(path in paths, "the package lacks %s:\n%s" % (path, listing))
    check(not any(p.startswith("./srv/qntftpd/") and p != "./srv/qntftpd/" for p in paths),
          "the served folder is not empty in the package")
    conffiles = run("dpkg-deb", "-I", deb, "conffiles").split()
    check(sorted(conffiles) == ["/etc/qntftpd/Config/Accounts.txt",
                                "/etc/qntftpd/Config/Config.ini",
                                "/etc/qntftpd/Config/Welcome.txt"], conffiles)


def check_installed():
    user = pwd.getpwnam(USER)
    check(user.pw_uid < 1000, "%s is no system user (uid %d)" % (USER, user.pw_uid))
    check(user.pw_shell in ("/usr/sbin/nologin", "/sbin/nologin", "/bin/false"), user.pw_shell)
    served = os.stat("/srv/qntftpd")
    check(served.st_uid == user.pw_uid and os.listdir("/srv/qntftpd") == [],
          "/srv/qntftpd is not the service's own empty folder")
    accounts = os.stat("/etc/qntftpd/Config/Accounts.txt")
    check(accounts.st_mode & stat.S_IROTH == 0 and accounts.st_gid == user.pw_gid,
          "Accounts.txt is readable by everyone or not by the service: %o"
          % stat.S_IMODE(accounts.st_mode))
    # The unit as installed: systemd's own checker, where the machine has it.
    if shutil.which("systemd-analyze"):
        result = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True,
                                text=True, timeout=60)
        check(result.returncode == 0 and not result.stderr.strip(),
              "systemd-analyze verify %s:\n%s%s" % (UNIT, result.stdout, result.stderr))
    else:
        print("note: systemd-analyze is not installed; the unit is not verified")
    version = subprocess.run(["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups",
                              "/usr/bin/qntftpd", "--version"], capture_output=True, text=True,
                             timeout=TIMEOUT)
    check(version.returncode == 0 and version.stdout.startswith("qntftpd (QNT FTP Server) "),
          version)


def configure(port):
    """What the README asks of the operator: the address and port, and one account."""
    ini = "/etc/qntftpd/Config/Config.ini"
    with open(ini) as f:
        lines = f.read().splitlines()
    check("Port=21" in lines and "Root=/srv/qntftpd" in lines, lines)
    with open(ini, "w") as f:
        f.write("\n".join("Port=%d" % port if line == "Port=21" else line for line in lines))
        f.write("\n")
    with open("/etc/qntftpd/Config/Accounts.txt", "a") as f:
        f.write("tester Test1ng Package tester\n")


def await_greeting(server, port, stderr_path):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        check(server.poll() is None, "qntftpd exited with %s:\n%s"
              % (server.returncode, open(stderr_path).read()))
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
            return ftp
        except OSError:
            time.sleep(0.1)
    raise AssertionError("qntftpd did not greet on port %d within %d s" % (port, TIMEOUT))


def serve_as_the_service_user(work):
    port = free_privileged_port()
    configure(port)
    stdout_path = os.path.join(work, "stdout")
    stderr_path = os.path.join(work, "stderr")
    with open(stdout_path, "w") as out, open(stderr_path, "w") as err:
        # What the unit grants: its own user and group and only the capability to
        # bind a privileged port.
        server = subprocess.Popen(
            ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups",
             "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
             "/usr/bin/qntftpd"],
            cwd="/etc/qntftpd", stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        ftp = await_greeting(server, port, stderr_path)
        with ftp:
            ftp.login("tester", "Test1ng")
            content = b"uploaded through the package\n" * 100
            ftp.storbinary("STOR hello.txt", io.BytesIO(content))
            received = io.BytesIO()
            ftp.retrbinary("RETR hello.txt", received.write)
            check(received.getvalue() == content, "the download differs from the upload")
            ftp.quit()
        owner = os.stat("/srv/qntftpd/hello.txt").st_uid
        check(owner == pwd.getpwnam(USER).pw_uid, "the upload belongs to uid %d" % owner)
        with open("/proc/%d/status" % server.pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        check(set(uids) == {str(pwd.getpwnam(USER).pw_uid)}, "qntftpd runs as uids %s" % uids)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
        try:
            code = server.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=TIMEOUT)
            code = "killed"
    err = open(stderr_path).read()
    check(code == 0, "qntftpd ended with %s on SIGTERM:\n%s" % (code, err))
    check(err == "qntftpd: serving 127.0.0.1 port %d, root folder /srv/qntftpd/\n" % port, err)
    with open("/var/log/qntftpd/xferlog") as f:
        transfers = f.read().splitlines()
    check(len(transfers) == 2 and all(" tester ftp 0 * c" in line for line in transfers)
          and " i r " in transfers[0] and " o r " in transfers[1], transfers)
    os.remove("/srv/qntftpd/hello.txt")


def installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True,
                            text=True)
    return status.returncode == 0 and "not-installed" not in status.stdout


def check_purged():
    check(not installed(), "the package is still installed after the purge")
    for path in ("/usr/bin/qntftpd", UNIT, "/etc/qntftpd", "/srv/qntftpd", "/var/log/qntftpd"):
        check(not os.path.exists(path), "%s is left after the purge" % path)
    try:
        pwd.getpwnam(USER)
        raise AssertionError("the user %s is left after the purge" % USER)
    except KeyError:
        pass


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    cpack, build = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.environ.get("QN_PACKAGE_TEST") != "1":
        skip("not asked: set QN_PACKAGE_TEST=1 to install and purge the package (CI does)")
    if os.geteuid() != 0:
        skip("not root: installing the package needs root (CI runs as root)")
    for tool in ("dpkg", "dpkg-deb", "setpriv"):
        if not shutil.which(tool):
            skip("%s is missing: this is no Debian system" % tool)
    lock = take_turn()
    work = tempfile.mkdtemp(prefix="qnt-package-")
    try:
        run(cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work)
        debs = glob.glob(os.path.join(work, "qntftpd_*.deb"))
        check(len(debs) == 1, "cpack made %s" % debs)
        check_package_file(debs[0])
        if installed():
            # Left by a run that was killed, its files edited: dpkg would ask about
            # them, and there is no one to answer.
            print("note: purging the qntftpd package already installed")
            dpkg("--purge", PACKAGE)
        dpkg("-i", debs[0])
        try:
            check_installed()
            serve_as_the_service_user(work)
        finally:
            dpkg("--purge", PACKAGE)
        check_purged()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        lock.close()
    print("package built, installed, served as %s and purged" % USER)


if __name__ == "__main__":
    main()
