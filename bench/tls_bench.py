"""TLS benchmark: qntftpd beside vsftpd, pure-ftpd and pyftpdlib, each configured for explicit
TLS (AUTH TLS, PROT P) with the same certificate, TLS 1.3 where the server offers it, and data
sessions that resume the control session.

Run through `bench/run --tls`, which installs the peers and builds qntftpd first; the other
arguments are those of bench.py (--servers, --cases, --quick). Cases: `down` and `up` (1 GiB),
`small` (1000 downloads of 4 KiB in one protected session), each with bench/tls_client.cc, a
client that spends little processor time per byte, so that the rate shows the server's limit;
the server's and the client's processor time per GiB (per file) stand beside each rate;
`curl` and `lftp` (200 downloads of 4 KiB in one protected session of that client, whose
waits per transfer show); and `logins` (AUTH TLS, USER, PASS, QUIT per connection, parallel
ftplib clients). The table and its ratios are built as bench.py builds its own, and written
to build/bench/tls-results.txt.
"""

import argparse
import concurrent.futures
import ftplib
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import bench
import servers

LOGIN_CLIENTS, LOGIN_SECONDS = 16, 3
SOCKET_TIMEOUT_S = 60


def make_certificate(folder):
    """A self-signed certificate and key for 127.0.0.1, made once in `folder`."""
    certificate = os.path.join(folder, "tls-cert.pem")
    key = os.path.join(folder, "tls-key.pem")
    if not (os.path.exists(certificate) and os.path.exists(key)):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate],
                       check=True, capture_output=True, timeout=60)
        os.chmod(key, 0o644)  # the peers read it as their own users
    return certificate, key


# ---------------------------------------------------------------- the servers, with TLS

class TlsVsftpd(servers.Vsftpd):
    def __init__(self, fixtures, workdir, certificate, key):
        super().__init__(fixtures, workdir)
        self.tls = {"ssl_enable": "YES", "rsa_cert_file": certificate, "rsa_private_key_file": key,
                    "force_local_logins_ssl": "YES", "force_local_data_ssl": "YES",
                    "require_ssl_reuse": "YES", "ssl_ciphers": "HIGH"}

    def command(self):
        argv, cwd = super().command()
        conf = os.path.join(self.workdir, "vsftpd.conf")
        with open(conf) as f:
            lines = [line for line in f.read().splitlines() if not line.startswith("ssl_enable=")]
        with open(conf, "w") as f:
            f.write("\n".join(lines + [f"{k}={v}" for k, v in self.tls.items()]) + "\n")
        return argv, cwd


class TlsPureFtpd(servers.PureFtpd):
    def __init__(self, fixtures, workdir, binary, certificate, key):
        super().__init__(fixtures, workdir, binary)
        self.certificate, self.key = certificate, key

    def command(self):
        argv, cwd = super().command()
        # -Y 3: TLS for the log-in and every data connection; -2: the certificate and key.
        return argv + ["-Y", "3", "-2", f"{self.certificate},{self.key}"], cwd


class TlsPyftpdlib(servers.Pyftpdlib):
    def __init__(self, fixtures, workdir, certificate, key):
        super().__init__(fixtures, workdir)
        self.certificate, self.key = certificate, key

    def command(self):
        return (["/usr/bin/python3", os.path.join(servers.HERE, "pyftpdlib_peer.py"),
                 str(self.port), self.fixtures, servers.BENCH_USER, servers.BENCH_PASSWORD,
                 self.certificate, self.key], self.workdir)


class TlsQntftpd(servers.Qntftpd):
    def __init__(self, fixtures, workdir, binary, certificate, key):
        super().__init__(fixtures, workdir, binary)
        self.certificate, self.key = certificate, key

    def command(self):
        argv, cwd = super().command()
        with open(os.path.join(self.workdir, "Config", "Config.ini"), "a") as f:
            f.write(f"[TLS]\r\nCertificate={self.certificate}\r\nPrivateKey={self.key}\r\n"
                    "Require=1\r\nRequireReuse=1\r\n")
        return argv, cwd


# ---------------------------------------------------------------- the cases

def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


CLIENT = None  # the path of the built tls_client (main sets it)


def build_client(build_dir):
    """Builds bench/tls_client.cc into `build_dir` when the source is newer than the program."""
    source = os.path.join(servers.HERE, "tls_client.cc")
    program = os.path.join(build_dir, "tls_client")
    if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-o", program, source,
                        "-lssl", "-lcrypto"], check=True, timeout=300)
    return program


def run_client(server, *args):
    """Runs tls_client once; returns (bytes, seconds, client CPU s, server CPU s)."""
    before = servers.group_cpu_seconds(server.pid())
    result = subprocess.run([CLIENT, str(server.port), servers.BENCH_USER, servers.BENCH_PASSWORD,
                             *args], capture_output=True, text=True, timeout=330)
    if result.returncode != 0:
        raise RuntimeError(f"tls_client exit {result.returncode}: {result.stderr.strip()[-300:]}")
    time.sleep(0.3)  # the session's processes end and are waited for
    server_cpu = servers.group_cpu_seconds(server.pid()) - before
    size, seconds, user, system = result.stdout.split()
    return int(size), float(seconds), float(user) + float(system), server_cpu


def bulk_figures(key, size, seconds, client_cpu, server_cpu):
    per_gib = bench.GiB / size
    return {key: size / seconds / bench.MB, f"{key}-scpu": server_cpu * per_gib,
            f"{key}-ccpu": client_cpu * per_gib}


def run_download_big(server, fixtures):
    size, seconds, client_cpu, server_cpu = run_client(server, "get", "big.bin")
    if size != bench.BIG_SIZE:
        raise RuntimeError(f"downloaded {size} bytes of {bench.BIG_SIZE}")
    return bulk_figures("down", size, seconds, client_cpu, server_cpu)


def run_upload_big(server, fixtures):
    target = os.path.join(fixtures, "upload", f"tls-up-{server.name}.bin")
    try:
        size, seconds, client_cpu, server_cpu = run_client(
            server, "put", os.path.join(fixtures, "big.bin"), f"upload/tls-up-{server.name}.bin")
        stored = os.path.getsize(target) if os.path.exists(target) else -1
        if size != bench.BIG_SIZE or stored != bench.BIG_SIZE:
            raise RuntimeError(f"sent {size} bytes, stored {stored}, of {bench.BIG_SIZE}")
        return bulk_figures("up", size, seconds, client_cpu, server_cpu)
    finally:
        if os.path.exists(target):
            os.remove(target)


def run_small_files(server, fixtures):
    size, seconds, client_cpu, server_cpu = run_client(
        server, "many", str(bench.SMALL_COUNT), "small/f%04d.bin")
    if size != bench.SMALL_COUNT * bench.SMALL_SIZE:
        raise RuntimeError(f"downloaded {size} bytes of {bench.SMALL_COUNT * bench.SMALL_SIZE}")
    return {"small": bench.SMALL_COUNT / seconds,
            "small-scpu": server_cpu * 1000 / bench.SMALL_COUNT,
            "small-ccpu": client_cpu * 1000 / bench.SMALL_COUNT}


CLIENT_FILES = 200  # small protected downloads in one session of a real client


def _timed_client(argv):
    """Runs a client program; returns its seconds, raising when it fails."""
    start = time.monotonic()
    result = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} exit {result.returncode}: {result.stderr.strip()[-300:]}")
    return seconds, result.stdout


def run_curl_files(server, fixtures):
    """200 files of 4 KiB in one curl session (PROT P, each with its own passive connection):
    curl starts each data connection's handshake before TYPE and RETR and reads no reply
    until the server answers it."""
    account = f"{servers.BENCH_USER}:{servers.BENCH_PASSWORD}"
    argv = ["curl", "-s", "--ssl-reqd", "-k", "-u", account, "-w", "%{response_code}\n"]
    for i in range(CLIENT_FILES):
        argv += [f"ftp://127.0.0.1:{server.port}/small/f{i:04d}.bin", "-o", "/dev/null"]
    seconds, out = _timed_client(argv)
    if out.split().count("226") != CLIENT_FILES:
        raise RuntimeError(f"curl: {out.split().count('226')} of {CLIENT_FILES} files complete")
    return {"curl": CLIENT_FILES / seconds}


def run_lftp_files(server, fixtures):
    """200 files of 4 KiB in one lftp session over TLS 1.3 (GnuTLS, PROT P)."""
    with tempfile.TemporaryDirectory() as folder:
        script = ("set cmd:fail-exit yes; set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                  "set ssl:verify-certificate no; set net:max-retries 1; set xfer:clobber yes; "
                  f"open -u {servers.BENCH_USER},{servers.BENCH_PASSWORD} "
                  f"ftp://127.0.0.1:{server.port}; cd small; ")
        script += "".join(f"get f{i:04d}.bin -o {folder}/f.bin; " for i in range(CLIENT_FILES))
        seconds, _ = _timed_client(["lftp", "-c", script])
    return {"lftp": CLIENT_FILES / seconds}


def _login_loop(port, threads, start_at, stop_at):
    counts = [0] * threads
    errors = []
    context = client_context()

    def run(i):
        time.sleep(max(0.0, start_at - time.monotonic()))
        while time.monotonic() < stop_at:
            try:
                ftp = ftplib.FTP_TLS(context=context, timeout=SOCKET_TIMEOUT_S)
                try:
                    ftp.connect("127.0.0.1", port)
                    ftp.login(servers.BENCH_USER, servers.BENCH_PASSWORD)  # AUTH TLS first
                    ftp.voidcmd("NOOP")
                    counts[i] += 1
                    ftp.quit()
                finally:
                    ftp.close()
            except (OSError, ftplib.Error, EOFError) as e:
                errors.append(f"{type(e).__name__}: {e}")
                if len(errors) > 1000:
                    return

    workers = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(stop_at - time.monotonic() + SOCKET_TIMEOUT_S)
    return sum(counts), errors


def run_logins(server, fixtures):
    processes = max(2, min(8, os.cpu_count() or 2))
    start_at = time.monotonic() + 1.0
    stop_at = start_at + LOGIN_SECONDS
    per_process = [LOGIN_CLIENTS // processes + (1 if i < LOGIN_CLIENTS % processes else 0)
                   for i in range(processes)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=processes) as pool:
        futures = [pool.submit(_login_loop, server.port, n, start_at, stop_at)
                   for n in per_process if n]
        outcomes = [f.result(timeout=LOGIN_SECONDS + SOCKET_TIMEOUT_S * 2) for f in futures]
    errors = [e for _, errs in outcomes for e in errs]
    if errors:
        bench.log(f"  {server.name}: {len(errors)} failed TLS logins, e.g. {errors[0]}")
    return {"logins": sum(n for n, _ in outcomes) / (time.monotonic() - start_at)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qntftpd")
    parser.add_argument("--pure-ftpd", dest="pure_ftpd", default="pure-ftpd")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--servers", default="vsftpd,pure-ftpd,pyftpdlib,qntftpd")
    parser.add_argument("--cases", default="",
                        help="down,up,small,curl,lftp,logins (default all)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--fixtures", help="the fixture folder (default: bench.py's)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    fixtures = bench.prepare_fixtures(os.path.abspath(args.fixtures) if args.fixtures
                                      else bench.fixture_folder(build_dir))
    certificate, key = make_certificate(os.path.join(build_dir, "tls"))
    global CLIENT
    CLIENT = build_client(build_dir)
    workdir = os.path.join(build_dir, "servers")
    os.makedirs(workdir, exist_ok=True)
    pure_ftpd = os.path.abspath(args.pure_ftpd) if os.sep in args.pure_ftpd else args.pure_ftpd
    factories = {
        "vsftpd": lambda: TlsVsftpd(fixtures, workdir, certificate, key),
        "pure-ftpd": lambda: TlsPureFtpd(fixtures, workdir, pure_ftpd, certificate, key),
        "pyftpdlib": lambda: TlsPyftpdlib(fixtures, workdir, certificate, key),
        "qntftpd": lambda: TlsQntftpd(fixtures, workdir, os.path.abspath(args.qntftpd or ""),
                                      certificate, key),
    }
    twice = 1 if args.quick else 2
    # Each runner gives the figures of its main row and of the rows that follow it (the
    # processor time per GiB or per 1000 files of the server and of the client, which tell
    # whether a rate is the server's limit or the client's).
    cases = [
        bench.Case("down", "TLS download 1 GiB (MB/s)", "MB/s", bench.HIGHER, twice),
        bench.Case("down-scpu", "  server CPU s per GiB", "s", bench.LOWER, 0),
        bench.Case("down-ccpu", "  client CPU s per GiB", "s", bench.LOWER, 0),
        bench.Case("up", "TLS upload 1 GiB (MB/s)", "MB/s", bench.HIGHER, twice),
        bench.Case("up-scpu", "  server CPU s per GiB", "s", bench.LOWER, 0),
        bench.Case("up-ccpu", "  client CPU s per GiB", "s", bench.LOWER, 0),
        bench.Case("small", f"TLS {bench.SMALL_COUNT} x 4 KiB in one session (files/s)",
                   "files/s", bench.HIGHER, twice),
        bench.Case("small-scpu", "  server CPU ms per file", "ms", bench.LOWER, 0),
        bench.Case("small-ccpu", "  client CPU ms per file", "ms", bench.LOWER, 0),
        bench.Case("curl", f"TLS {CLIENT_FILES} x 4 KiB with curl (files/s)", "files/s",
                   bench.HIGHER, twice),
        bench.Case("lftp", f"TLS {CLIENT_FILES} x 4 KiB with lftp (files/s)", "files/s",
                   bench.HIGHER, twice),
        bench.Case("logins", f"TLS logins/s, {LOGIN_CLIENTS} parallel clients", "1/s",
                   bench.HIGHER, 1),
    ]
    by_key = {c.key: c for c in cases}
    runners = {"down": run_download_big, "up": run_upload_big, "small": run_small_files,
               "curl": run_curl_files, "lftp": run_lftp_files, "logins": run_logins}
    selected = set(c for c in args.cases.split(",") if c)
    cases = [c for c in cases if not selected or c.key.split("-")[0] in selected]
    wanted = [s for s in args.servers.split(",") if s]
    absent = {}
    rounds = 1 if args.quick else bench.ROUNDS
    for round_number in range(1, rounds + 1):
        turn = (round_number - 1) % len(wanted) if wanted else 0
        for name in wanted[turn:] + wanted[:turn]:
            if name in absent:
                continue
            server = factories[name]()
            bench.log(f"TLS round {round_number} of {rounds}: {name}: port {server.port}")
            try:
                server.start()
            except Exception as e:
                absent[name] = f"did not start: {' / '.join(str(e).splitlines()[:3])}"
                bench.log(f"{name}: {e}")
                server.stop()
                continue
            try:
                for case in cases:
                    for _ in range(case.repeats if case.key in runners else 0):
                        try:
                            for row, value in runners[case.key](server, fixtures).items():
                                by_key[row].values.setdefault(name, []).append(value)
                                bench.log(f"  {name}: {by_key[row].title.strip()}: {value:.2f}")
                        except Exception as e:  # one failed case must not end the run
                            case.errors[name] = f"{type(e).__name__}: {e}"
                            bench.log(f"  {name}: {case.title}: ERROR {e}")
                            break
            finally:
                server.stop()
    noise = [f"processors: {os.cpu_count()}; load average at end: "
             f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}"]
    noise += [f"{n}: {why}" for n, why in absent.items()]
    text = bench.report(cases, wanted, noise)
    print(text)
    with open(os.path.join(build_dir, "tls-results.txt"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
