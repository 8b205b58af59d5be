"""Benchmark of qntftpd beside vsftpd, pure-ftpd and pyftpdlib on loopback.

Run through bench/run, which installs the peers and builds qntftpd first. The servers take
turns in rounds: in each round every server is started on its own temporary configuration,
measured on the same fixtures and stopped fully before the next one starts, so that a machine
whose speed drifts during the run weighs on every server alike. The order turns by one each
round: the connections a server leaves closing slow the one after it for a while. The table at the end
shows each server's median over the rounds and the ratio of qntftpd to the best peer for each
case (failures: the worst round); the lines after it tell how noisy the machine was.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

import load
import servers

GiB = 1 << 30
MiB = 1 << 20
MB = 1e6

BIG_SIZE = GiB
SMALL_COUNT, SMALL_SIZE = 1000, 4096
CONCURRENT_SIZE = 16 * MiB
CONCURRENT_COUNTS = (64, 256)
NOOP_COUNT = 20000
LIST_COUNT = 10000
LOGIN_CLIENTS, LOGIN_SECONDS = 16, 3
IDLE_SESSIONS = 500
FIXTURE_VERSION = "1"
ROUNDS = 4  # with the order turned by one each round, every server runs once in each place

HIGHER, LOWER = "higher", "lower"


def log(text):
    print(text, file=sys.stderr, flush=True)


class Case:
    """One row of the table: values per server, the unit and which direction is better."""

    def __init__(self, key, title, unit, better, repeats, pick=statistics.median):
        self.key, self.title, self.unit, self.better = key, title, unit, better
        self.repeats = repeats  # runs per round
        self.pick = pick        # what the table shows of the runs
        self.values = {}  # server name -> list of measured values
        self.errors = {}  # server name -> why there is no value

    def figure(self, server):
        values = self.values.get(server)
        return self.pick(values) if values else None

    def spread(self, server):
        """Half the range of the repeats relative to their median, in percent."""
        values = self.values.get(server)
        if not values or len(values) < 2:
            return None
        m = statistics.median(values)
        return 100.0 * (max(values) - min(values)) / 2 / m if m else 0.0


# ---------------------------------------------------------------- fixtures

def prepare_fixtures(root):
    """Builds (once) the files every server serves; returns the folder."""
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker) and open(marker).read() == FIXTURE_VERSION:
        log(f"fixtures: reusing {root}")
        return root
    log(f"fixtures: writing {root} (about 5.1 GiB)")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    chunk = os.urandom(16 * MiB)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(BIG_SIZE // len(chunk)):
            f.write(chunk)
    os.makedirs(os.path.join(root, "small"))
    for i in range(SMALL_COUNT):
        with open(os.path.join(root, "small", f"f{i:04d}.bin"), "wb") as f:
            f.write(chunk[i * SMALL_SIZE:(i + 1) * SMALL_SIZE])
    os.makedirs(os.path.join(root, "conc"))
    for i in range(max(CONCURRENT_COUNTS)):
        with open(os.path.join(root, "conc", f"s{i:03d}.bin"), "wb") as f:
            f.write(chunk[:CONCURRENT_SIZE])
    os.makedirs(os.path.join(root, "list10k"))
    for i in range(LIST_COUNT):
        open(os.path.join(root, "list10k", f"entry{i:05d}.txt"), "wb").close()
    os.makedirs(os.path.join(root, "upload"))
    for folder, dirs, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    os.chmod(os.path.join(root, "upload"), 0o1777)  # the bench user of vsftpd and pure-ftpd writes here
    with open(marker, "w") as f:
        f.write(FIXTURE_VERSION)
    return root


def fixture_folder(build_dir):
    needed = 7 * GiB  # fixtures plus one uploaded copy of the big file
    try:
        shm = os.statvfs("/dev/shm")
        if shm.f_bavail * shm.f_frsize >= needed or os.path.exists("/dev/shm/qntftpd-bench/.complete"):
            return "/dev/shm/qntftpd-bench"  # memory-backed: the disk does not enter the figures
    except OSError:
        pass
    return os.path.join(build_dir, "fixtures")


# ---------------------------------------------------------------- machine

def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields  # user nice system idle iowait irq softirq steal ...


def time_wait_sockets():
    """TCP sockets in TIME_WAIT on the machine: many of them leave few ports to bind."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("tw") + 1])
    return -1


def loopback_ceiling(seconds=3):
    """Single-stream TCP over loopback with iperf3, in MB/s."""
    port = servers.free_port()
    server = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while True:
            result = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"],
                                    capture_output=True, text=True, timeout=seconds + 30)
            try:
                report = json.loads(result.stdout)
                return report["end"]["sum_received"]["bits_per_second"] / 8 / MB
            except (ValueError, KeyError):
                pass  # its server was not listening yet, or the run failed: try again
            if time.monotonic() > deadline:
                raise RuntimeError(f"iperf3 failed: {result.stdout[-300:]} {result.stderr[-300:]}")
            time.sleep(0.2)
    finally:
        server.kill()
        server.wait(timeout=10)


# ---------------------------------------------------------------- cases

def curl_url(server, path):
    return f"ftp://{servers.BENCH_USER}:{servers.BENCH_PASSWORD}@127.0.0.1:{server.port}/{path}"


def curl_transfer(args, size_field):
    """Runs curl once; returns (bytes, seconds) from its own timing."""
    result = subprocess.run(["curl", "-sS", "--disable-epsv", "--max-time", "300",
                             "-w", f"%{{{size_field}}} %{{time_total}}", *args],
                            capture_output=True, text=True, timeout=330)
    if result.returncode != 0:
        raise RuntimeError(f"curl exit {result.returncode}: {result.stderr.strip()[-300:]}")
    size, seconds = result.stdout.split()
    return int(size), float(seconds)


def run_download_big(server, fixtures):
    size, seconds = curl_transfer(["-o", "/dev/null", curl_url(server, "big.bin")], "size_download")
    if size != BIG_SIZE:
        raise RuntimeError(f"downloaded {size} bytes of {BIG_SIZE}")
    return size / seconds / MB


def run_upload_big(server, fixtures):
    target = os.path.join(fixtures, "upload", f"up-{server.name}.bin")
    try:
        size, seconds = curl_transfer(["-T", os.path.join(fixtures, "big.bin"),
                                       curl_url(server, f"upload/up-{server.name}.bin")], "size_upload")
        stored = os.path.getsize(target) if os.path.exists(target) else -1
        if size != BIG_SIZE or stored != BIG_SIZE:
            raise RuntimeError(f"sent {size} bytes, stored {stored}, of {BIG_SIZE}")
        return size / seconds / MB
    finally:
        if os.path.exists(target):
            os.remove(target)


def run_small_files(server, fixtures):
    names = [f"small/f{i:04d}.bin" for i in range(SMALL_COUNT)]
    seconds = load.many_small_files(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                    names, SMALL_SIZE)
    return SMALL_COUNT / seconds


def run_concurrent(server, count):
    jobs = [(f"conc/s{i:03d}.bin", CONCURRENT_SIZE) for i in range(count)]
    processes = max(2, min(8, load.cpu_count()))
    _, results = load.concurrent_downloads(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                              jobs, processes)
    good = [seconds for ok, seconds, _ in results if ok]
    failures = len(results) - len(good)
    errors = [e for ok, _, e in results if not ok]
    if errors:
        kinds = sorted(set(errors))
        log(f"  {server.name}: {failures} failed sessions: " + "; ".join(kinds[:3]))
    # The rate counts what arrived by the end of the last good session; failed sessions
    # (which may have waited for their time-out) are counted in the failures row.
    aggregate = len(good) * CONCURRENT_SIZE / max(good) / MB if good else 0.0
    p99 = sorted(good)[max(0, int(len(good) * 0.99 + 0.5) - 1)] if good else None
    return aggregate, p99, failures


def run_noop(server, fixtures):
    seconds = load.noop_round_trips(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD, NOOP_COUNT)
    return NOOP_COUNT / seconds


def run_list(server, fixtures):
    seconds, lines = load.list_folder(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD, "list10k")
    if lines < LIST_COUNT:
        raise RuntimeError(f"LIST gave {lines} lines for {LIST_COUNT} files")
    return seconds * 1000


def run_logins(server, fixtures):
    processes = max(2, min(8, load.cpu_count()))
    rate, errors = load.logins_per_second(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                          LOGIN_CLIENTS, LOGIN_SECONDS, processes)
    if errors:
        log(f"  {server.name}: {len(errors)} failed logins, e.g. {errors[0]}")
    return rate


def run_idle_memory(server, fixtures):
    user, password = servers.BENCH_USER, servers.BENCH_PASSWORD
    load.idle_sessions(server.port, user, password, 1)[0].quit()  # warm-up
    time.sleep(0.5)
    before = servers.tree_pss_kib(server.pid())
    sessions = load.idle_sessions(server.port, user, password, IDLE_SESSIONS)
    try:
        time.sleep(1.0)  # let every session settle into its idle wait
        after = servers.tree_pss_kib(server.pid())
    finally:
        for ftp in sessions:
            ftp.close()
    return (after - before) / IDLE_SESSIONS


def make_cases(quick):
    # The short cases run twice per round: their runs scatter most.
    twice = 1 if quick else 2
    cases = [
        Case("down", "download 1 GiB (MB/s)", "MB/s", HIGHER, twice),
        Case("up", "upload 1 GiB (MB/s)", "MB/s", HIGHER, twice),
        Case("small", f"{SMALL_COUNT} x 4 KiB in one session (files/s)", "files/s", HIGHER, twice),
    ]
    for n in CONCURRENT_COUNTS:
        cases += [
            Case(f"c{n}_rate", f"{n} sessions x 16 MiB: aggregate (MB/s)", "MB/s", HIGHER, 1),
            Case(f"c{n}_p99", f"{n} sessions x 16 MiB: p99 session (s)", "s", LOWER, 1),
            Case(f"c{n}_fail", f"{n} sessions x 16 MiB: failures", "", LOWER, 1, pick=max),
        ]
    cases += [
        Case("noop", f"{NOOP_COUNT} NOOP round trips (per s)", "1/s", HIGHER, twice),
        Case("list", f"LIST of {LIST_COUNT} files (ms)", "ms", LOWER, twice),
        Case("logins", f"logins/s, {LOGIN_CLIENTS} parallel clients", "1/s", HIGHER, 1),
        Case("memory", f"PSS per idle session, {IDLE_SESSIONS} open (KiB)", "KiB", LOWER, 1),
    ]
    return cases


def measure(server, fixtures, cases, selected):
    by_key = {c.key: c for c in cases}
    simple = [("down", run_download_big), ("up", run_upload_big), ("small", run_small_files),
              ("noop", run_noop), ("list", run_list), ("logins", run_logins),
              ("memory", run_idle_memory)]
    # Memory comes first: memory that earlier cases made the server allocate and then free
    # would be reused by the idle sessions and hide their cost.
    order = ["memory", "down", "up", "small"] + [f"c{n}" for n in CONCURRENT_COUNTS] + \
            ["noop", "list", "logins"]
    runners = dict(simple)
    for key in order:
        if selected and key not in selected:
            continue
        if key.startswith("c") and key[1:].isdigit():
            n = int(key[1:])
            try:
                rate, p99, failures = run_concurrent(server, n)
                by_key[f"c{n}_rate"].values.setdefault(server.name, []).append(rate)
                if p99 is not None:
                    by_key[f"c{n}_p99"].values.setdefault(server.name, []).append(p99)
                by_key[f"c{n}_fail"].values.setdefault(server.name, []).append(failures)
                log(f"  {server.name}: {n} sessions: {rate:.0f} MB/s, p99 {p99} s, {failures} failures")
            except Exception as e:  # one failed case must not end the whole run
                for suffix in ("rate", "p99", "fail"):
                    by_key[f"c{n}_{suffix}"].errors[server.name] = str(e)
                log(f"  {server.name}: {n} sessions: ERROR {e}")
            continue
        case = by_key[key]
        for _ in range(case.repeats):
            try:
                value = runners[key](server, fixtures)
                case.values.setdefault(server.name, []).append(value)
                log(f"  {server.name}: {case.title}: {value:.1f}")
            except Exception as e:
                case.errors[server.name] = f"{type(e).__name__}: {e}"
                log(f"  {server.name}: {case.title}: ERROR {e}")
                break


# ---------------------------------------------------------------- report

def format_value(case, server):
    m = case.figure(server)
    if m is None:
        return "error" if server in case.errors else "n/a"
    if case.key.endswith("_fail") or abs(m) >= 100:
        text = f"{m:.0f}"
    else:
        text = f"{m:.2f}" if abs(m) < 10 else f"{m:.1f}"
    s = case.spread(server) if case.pick is statistics.median else None
    if s is not None:
        text += f" ±{s:.0f}%"
    return text + (" !" if server in case.errors else "")  # some runs failed: see Errors


def report(cases, names, noise):
    peers = [n for n in names if n != "qntftpd"]
    header = ["case"] + names + ["best peer", "qnt/best"]
    rows = []
    for case in cases:
        row = [case.title] + [format_value(case, n) for n in names]
        peer_values = {p: case.figure(p) for p in peers if case.figure(p) is not None}
        qnt = case.figure("qntftpd")
        if peer_values:
            pick = max if case.better == HIGHER else min
            best = pick(peer_values, key=peer_values.get)
            row.append(best)
            ratio = "-"
            if qnt is not None and peer_values[best]:
                ratio = f"{qnt / peer_values[best]:.2f}"
            row.append(ratio)
        else:
            row += ["-", "-"]
        rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in [header] + rows]
    lines.insert(1, "-" * len(lines[0]))
    out = "\n".join(lines)
    out += ("\n\nEach figure is the median of the server's runs over the rounds (failures: the most "
            "in one run).\nqnt/best: qntftpd's figure divided by the best peer's; above 1 is better for rows "
            "where higher is better (rates), below 1 for the others (times, memory, failures).\n"
            "±N%: half the range of the repeated runs relative to their median. "
            "!: some runs failed, the figure is from the others.\n")
    errors = [(c.title, n, e) for c in cases for n, e in c.errors.items()]
    if errors:
        out += "\nErrors:\n" + "".join(f"  {n}: {t}: {e}\n" for t, n, e in errors)
    out += "\nMachine and noise:\n" + "".join(f"  {line}\n" for line in noise)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qntftpd", help="path of the Release-built qntftpd")
    parser.add_argument("--pure-ftpd", dest="pure_ftpd", default="pure-ftpd")
    parser.add_argument("--build-dir", required=True, help="scratch folder (build/bench)")
    parser.add_argument("--servers", default="vsftpd,pure-ftpd,pyftpdlib,qntftpd")
    parser.add_argument("--cases", default="", help="comma-separated keys: down,up,small,c64,c256,"
                                                     "noop,list,logins,memory (default all)")
    parser.add_argument("--quick", action="store_true", help="one run per case (no spread)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.qntftpd:
        args.qntftpd = os.path.abspath(args.qntftpd)
    if os.sep in args.pure_ftpd:
        args.pure_ftpd = os.path.abspath(args.pure_ftpd)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    began = time.monotonic()
    load_start = os.getloadavg()
    tw_start = time_wait_sockets()
    cpu_start = cpu_times()
    fixtures = prepare_fixtures(fixture_folder(args.build_dir))
    workdir = os.path.join(args.build_dir, "servers")
    os.makedirs(workdir, exist_ok=True)

    ceilings = []
    try:
        ceilings.append(loopback_ceiling())
        log(f"iperf3 loopback ceiling: {ceilings[-1]:.0f} MB/s")
    except Exception as e:
        log(f"iperf3: {e}")

    wanted = [s for s in args.servers.split(",") if s]
    selected = set(c for c in args.cases.split(",") if c)
    factories = {
        "vsftpd": lambda: servers.Vsftpd(fixtures, workdir),
        "pure-ftpd": lambda: servers.PureFtpd(fixtures, workdir, args.pure_ftpd),
        "pyftpdlib": lambda: servers.Pyftpdlib(fixtures, workdir),
        "qntftpd": lambda: servers.Qntftpd(fixtures, workdir, args.qntftpd),
    }
    cases = make_cases(args.quick)
    absent = {}  # server -> why it has no figures at all
    if "qntftpd" in wanted and not (args.qntftpd and os.access(args.qntftpd, os.X_OK)):
        absent["qntftpd"] = "not built"
        log("qntftpd: not built, skipped")
    rounds = 1 if args.quick else ROUNDS
    for round_number in range(1, rounds + 1):
        # Each server leaves thousands of closing connections behind, which slow the ones that
        # follow it for a minute: the order turns by one each round.
        turn = (round_number - 1) % len(wanted) if wanted else 0
        for name in wanted[turn:] + wanted[:turn]:
            if name in absent:
                continue
            server = factories[name]()
            log(f"round {round_number} of {rounds}: {name}: starting on port {server.port}")
            try:
                server.start()
            except Exception as e:
                log(f"{name}: {e}")
                absent[name] = f"did not start: {' / '.join(str(e).splitlines()[:3])}"
                server.stop()
                continue
            try:
                measure(server, fixtures, cases, selected)
            finally:
                server.stop()
                log(f"{name}: stopped")

    try:
        ceilings.append(loopback_ceiling())
        log(f"iperf3 loopback ceiling: {ceilings[-1]:.0f} MB/s")
    except Exception as e:
        log(f"iperf3: {e}")

    cpu_end = cpu_times()
    delta = [b - a for a, b in zip(cpu_start, cpu_end)]
    steal = 100.0 * delta[7] / sum(delta) if len(delta) > 7 and sum(delta) else 0.0
    noise = [
        f"processors usable: {load.cpu_count()} of {os.cpu_count()}; "
        f"run time: {time.monotonic() - began:.0f} s",
        f"load average (1, 5, 15 min) at start: {' '.join(f'{x:.2f}' for x in load_start)}; "
        f"at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}",
        f"CPU steal during the run: {steal:.1f}%",
        f"TCP sockets in TIME_WAIT in the run's network namespace at start: {tw_start}; "
        f"at end: {time_wait_sockets()}",
        f"fixtures in {fixtures}",
    ]
    cases = [c for c in cases if not selected or c.key.split("_")[0] in selected]
    noise.insert(0, "loopback ceiling, iperf3 single stream (MB/s), start and end of the run: "
                 + (", ".join(f"{c:.0f}" for c in ceilings) if ceilings else "not measured"))
    noise += [f"{n}: {why}" for n, why in absent.items()]
    text = report(cases, wanted, noise)
    print(text)
    with open(os.path.join(args.build_dir, "results.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(args.build_dir, "results.json"), "w") as f:
        json.dump({c.key: {"title": c.title, "values": c.values, "errors": c.errors} for c in cases},
                  f, indent=1)


if __name__ == "__main__":
    main()
