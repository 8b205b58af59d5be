"""Benchmark of qntftpd beside vsftpd, pure-ftpd, proftpd and pyftpdlib on loopback.

Run through bench/run, which installs the peers and builds qntftpd first. Every server runs
on its own temporary configuration and the same fixtures, in rounds. In each round all servers
are first started at once for the short cases (transfers of 1 GiB, small files, NOOP, LIST),
whose runs alternate between them, so that a machine whose speed drifts from one second to the
next weighs on every server alike; then each server is started alone in turn for the cases that
load the machine (concurrent sessions, log-ins) and stopped fully before the next one starts.
The orders turn by one each round or pass: the connections a server leaves closing slow the one
after it for a while. The table at the end shows each server's median over its runs and the
ratio of qntftpd to the best peer for each case (failures: the worst run); the lines after it
tell how noisy the machine was. The cases that show how a cost grows (listings, idle sessions,
log-in clients) are also drawn as curves, one per server, in a picture beside the table.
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
# Transfers of the big file in one run of the bulk cases: a run of a few seconds averages
# over the machine's short swings in speed that decided single 1 GiB runs of half a second.
BULK_TRANSFERS = 3
SMALL_COUNT, SMALL_SIZE = 1000, 4096
CONCURRENT_SIZE = 16 * MiB
CONCURRENT_COUNTS = (64, 256)
SHARED_FILE = "conc/s000.bin"  # the one file every session fetches where downloads may share it
NOOP_COUNT = 20000
LIST_COUNTS = (1000, 10000, 100000)
LOGIN_CLIENTS, LOGIN_SECONDS = (1, 16, 64), 3
IDLE_COUNTS = (100, 1000, 10000)
IDLE_PROBES = 5  # new clients that log in and download while the idle sessions are held
FIXTURE_VERSION = "2"
ROUNDS = 4  # with the order turned by one each round, every server runs once in each place
SERVER_NAMES = ("vsftpd", "pure-ftpd", "proftpd", "pyftpdlib", "qntftpd")

HIGHER, LOWER = "higher", "lower"
# The cases whose runs take a second or less and scatter most with the machine's speed of
# the moment: all servers run at once and take turns run by run (measure_alternating). The
# others load the machine or leave thousands of connections closing, so each server meets
# them alone.
ALTERNATING_GROUPS = ("down", "up", "small", "noop", "list")


def log(text):
    print(text, file=sys.stderr, flush=True)


class Case:
    """One row of the table: values per server, the unit and which direction is better."""

    def __init__(self, key, title, unit, better, repeats, pick=statistics.median, group=None):
        self.key, self.title, self.unit, self.better = key, title, unit, better
        self.group = group or key  # the --cases key that selects it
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
    log(f"fixtures: writing {root} (about 5.1 GiB and 111000 empty files)")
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
    for count in LIST_COUNTS:
        folder = os.path.join(root, list_folder_name(count))
        os.makedirs(folder)
        for i in range(count):
            open(os.path.join(folder, f"entry{i:06d}.txt"), "wb").close()
    os.makedirs(os.path.join(root, "upload"))
    for folder, dirs, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    os.chmod(os.path.join(root, "upload"), 0o1777)  # the bench user of vsftpd and pure-ftpd writes here
    with open(marker, "w") as f:
        f.write(FIXTURE_VERSION)
    return root


def list_folder_name(count):
    return f"list{count}"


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


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def bulk_run(server, key, transfer):
    """BULK_TRANSFERS transfers of the big file one after the other, each checked by
    transfer() (which returns its seconds): the rate over all of them, and the processor
    seconds per GiB of the server's process group and of the client (curl, a waited child)."""
    server_before, client_before = servers.group_cpu_seconds(server.pid()), children_cpu_seconds()
    seconds = sum(transfer() for _ in range(BULK_TRANSFERS))
    client_cpu = children_cpu_seconds() - client_before
    time.sleep(0.3)  # a server's session processes end and are waited for
    server_cpu = servers.group_cpu_seconds(server.pid()) - server_before
    gib = BULK_TRANSFERS * BIG_SIZE / GiB
    return {key: BULK_TRANSFERS * BIG_SIZE / seconds / MB,
            f"{key}_scpu": server_cpu / gib, f"{key}_ccpu": client_cpu / gib}


def run_download_big(server, fixtures):
    def download():
        size, seconds = curl_transfer(["-o", "/dev/null", curl_url(server, "big.bin")],
                                      "size_download")
        if size != BIG_SIZE:
            raise RuntimeError(f"downloaded {size} bytes of {BIG_SIZE}")
        return seconds
    return bulk_run(server, "down", download)


def run_upload_big(server, fixtures):
    # A name of this run's own: other runs of the bench may share the fixture folder.
    name = f"up-{server.name}-{os.getpid()}.bin"
    target = os.path.join(fixtures, "upload", name)

    def upload():
        try:
            size, seconds = curl_transfer(["-T", os.path.join(fixtures, "big.bin"),
                                           curl_url(server, f"upload/{name}")],
                                          "size_upload")
            stored = os.path.getsize(target) if os.path.exists(target) else -1
            if size != BIG_SIZE or stored != BIG_SIZE:
                raise RuntimeError(f"sent {size} bytes, stored {stored}, of {BIG_SIZE}")
            return seconds
        finally:
            if os.path.exists(target):
                os.remove(target)
    return bulk_run(server, "up", upload)


def run_small_files(server, fixtures):
    names = [f"small/f{i:04d}.bin" for i in range(SMALL_COUNT)]
    seconds = load.many_small_files(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                    names, SMALL_SIZE)
    return SMALL_COUNT / seconds


def run_concurrent(server, count, shared):
    """count sessions at once; with shared, all of them download one file."""
    jobs = [(SHARED_FILE if shared else f"conc/s{i:03d}.bin", CONCURRENT_SIZE) for i in range(count)]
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
    return {"rate": aggregate, "p99": p99, "fail": failures}


def run_noop(server, fixtures):
    seconds = load.noop_round_trips(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD, NOOP_COUNT)
    return NOOP_COUNT / seconds


def run_list(server, count):
    seconds, lines = load.list_folder(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                      list_folder_name(count))
    if lines < count:
        raise RuntimeError(f"LIST gave {lines} lines for {count} files")
    return seconds * 1000


def run_logins(server, clients):
    # Up to 8 processes whatever the processors: with dozens of client threads behind one
    # interpreter lock, the case would measure the lock's hand-overs instead of the server.
    processes = max(1, min(8, clients))
    rate, errors = load.logins_per_second(server.port, servers.BENCH_USER, servers.BENCH_PASSWORD,
                                          clients, LOGIN_SECONDS, processes)
    if errors:
        log(f"  {server.name}: {len(errors)} failed logins, e.g. {errors[0]}")
    return rate


def run_idle(server, count):
    """count sessions logged in and left idle, on a fresh server (memory that earlier cases
    made it allocate and free would be reused and hide the cost): what each costs in memory
    and threads, the processor they use while idle, and how long a new client then takes to
    log in and download a small file."""
    user, password = servers.BENCH_USER, servers.BENCH_PASSWORD
    probe = ("small/f0000.bin", SMALL_SIZE)
    load.fresh_session_download(server.port, user, password, *probe)  # warm-up
    time.sleep(0.5)
    pid = server.pid()
    pss_before, threads_before = servers.tree_pss_kib(pid), servers.tree_threads(pid)
    kernel_before = servers.kernel_memory_kib()
    sessions, errors = load.idle_sessions(server.port, user, password, count)
    try:
        if errors:
            log(f"  {server.name}: {len(errors)} of {count} idle sessions not served, "
                f"e.g. {errors[0]}")
        held = max(1, len(sessions))
        time.sleep(1.0)  # let every session settle into its idle wait
        pss_after, threads_after = servers.tree_pss_kib(pid), servers.tree_threads(pid)
        kernel_after = servers.kernel_memory_kib()
        window_s = 2.0
        cpu_before = servers.tree_cpu_seconds(pid)
        time.sleep(window_s)
        cpu_idle = (servers.tree_cpu_seconds(pid) - cpu_before) / window_s * 1000
        probes = []
        for _ in range(IDLE_PROBES):
            try:
                probes.append(load.fresh_session_download(server.port, user, password, *probe) * 1000)
            except (OSError, load.FtpError) as e:
                log(f"  {server.name}: new client during {count} idle sessions: {e}")
    finally:
        for ftp in sessions:
            ftp.close()
    figures = {"pss": (pss_after - pss_before) / held,
               "kernel": (kernel_after - kernel_before) / held,
               "threads": (threads_after - threads_before) / held,
               "cpu": cpu_idle, "fail": len(errors)}
    if probes:
        figures["fresh"] = statistics.median(probes)
    return figures


def make_cases(repeats):
    # The short cases run twice per round: their runs scatter most.
    cases = [
        Case("down", "download 1 GiB (MB/s)", "MB/s", HIGHER, repeats),
        Case("down_scpu", "  server CPU s per GiB", "s", LOWER, 0, group="down"),
        Case("down_ccpu", "  client CPU s per GiB", "s", LOWER, 0, group="down"),
        Case("up", "upload 1 GiB (MB/s)", "MB/s", HIGHER, repeats),
        Case("up_scpu", "  server CPU s per GiB", "s", LOWER, 0, group="up"),
        Case("up_ccpu", "  client CPU s per GiB", "s", LOWER, 0, group="up"),
        Case("small", f"{SMALL_COUNT} x 4 KiB in one session (files/s)", "files/s", HIGHER, repeats),
    ]
    for n in CONCURRENT_COUNTS:
        for key, what in ((f"c{n}", "one 16 MiB file"), (f"c{n}own", "16 MiB, own file")):
            cases += [
                Case(f"{key}_rate", f"{n} sessions x {what}: aggregate (MB/s)", "MB/s", HIGHER, 1,
                     group=key),
                Case(f"{key}_p99", f"{n} sessions x {what}: p99 session (s)", "s", LOWER, 1, group=key),
                Case(f"{key}_fail", f"{n} sessions x {what}: failures", "", LOWER, 1, pick=max,
                     group=key),
            ]
    cases.append(Case("noop", f"{NOOP_COUNT} NOOP round trips (per s)", "1/s", HIGHER, repeats))
    for n in LIST_COUNTS:
        cases.append(Case(f"list{n}", f"LIST of {n} files (ms)", "ms", LOWER,
                          repeats if n <= 10000 else 1, group="list"))
    for n in LOGIN_CLIENTS:
        cases.append(Case(f"logins{n}", f"logins/s, {n} parallel clients", "1/s", HIGHER, 1,
                          group="logins"))
    for n in IDLE_COUNTS:
        cases += [
            Case(f"idle{n}_pss", f"{n} idle sessions: PSS per session (KiB)", "KiB", LOWER, 1,
                 group="idle"),
            Case(f"idle{n}_kernel", f"{n} idle sessions: kernel memory per session (KiB)", "KiB",
                 LOWER, 1, group="idle"),
            Case(f"idle{n}_threads", f"{n} idle sessions: threads per session", "", LOWER, 1,
                 group="idle"),
            Case(f"idle{n}_cpu", f"{n} idle sessions: processor while idle (ms/s)", "ms/s", LOWER,
                 1, group="idle"),
            Case(f"idle{n}_fresh", f"{n} idle sessions: new client log-in + 4 KiB (ms)", "ms",
                 LOWER, 1, group="idle"),
            Case(f"idle{n}_fail", f"{n} idle sessions: not served", "", LOWER, 1, pick=max,
                 group="idle"),
        ]
    return cases


def selected_cases(cases, selected):
    return [c for c in cases if not selected or c.group in selected
            or c.key in selected or c.key.split("_")[0] in selected]


def record(server, by_key, prefix, run, title):
    """Runs one case that yields several rows (prefix_suffix); a failure marks them all."""
    try:
        figures = run()
        for suffix, value in figures.items():
            if value is not None:
                by_key[f"{prefix}_{suffix}"].values.setdefault(server.name, []).append(value)
        log(f"  {server.name}: {title}: " + ", ".join(
            f"{k} {v:.2f}" for k, v in figures.items() if v is not None))
    except Exception as e:  # one failed case must not end the whole run
        for key, case in by_key.items():
            if key.startswith(prefix + "_"):
                case.errors[server.name] = f"{type(e).__name__}: {e}"
        log(f"  {server.name}: {title}: ERROR {e}")


def runners(server, fixtures):
    """(key, run) for every case but the idle ones, in the order they run."""
    runs = [("down", lambda: run_download_big(server, fixtures)),
            ("up", lambda: run_upload_big(server, fixtures)),
            ("small", lambda: run_small_files(server, fixtures))]
    for n in CONCURRENT_COUNTS:
        for key, shared in ((f"c{n}", True), (f"c{n}own", False)):
            runs.append((key, lambda n=n, shared=shared: run_concurrent(server, n, shared)))
    runs.append(("noop", lambda: run_noop(server, fixtures)))
    runs += [(f"list{n}", lambda n=n: run_list(server, n)) for n in LIST_COUNTS]
    runs += [(f"logins{n}", lambda n=n: run_logins(server, n)) for n in LOGIN_CLIENTS]
    return runs


def run_once(server, case, run, by_key=None):
    """One run of a case; False once it failed. A run that gives several figures (a dict of
    row keys, the case's own among them) fills the rows in by_key that follow the case."""
    try:
        value = run()
        figures = value if isinstance(value, dict) else {case.key: value}
        for key, figure in figures.items():
            row = case if key == case.key else by_key[key]
            row.values.setdefault(server.name, []).append(figure)
        log(f"  {server.name}: {case.title}: " + ", ".join(f"{v:.2f}" for v in figures.values()))
        return True
    except Exception as e:
        case.errors[server.name] = f"{type(e).__name__}: {e}"
        log(f"  {server.name}: {case.title}: ERROR {e}")
        return False


def measure(server, fixtures, cases):
    """Every selected case but the idle ones, on one running server."""
    by_key = {c.key: c for c in cases}
    groups = {c.group for c in cases}
    for key, run in runners(server, fixtures):
        if key in by_key:
            case = by_key[key]
            for _ in range(case.repeats):
                if not run_once(server, case, run, by_key):
                    break
        elif key in groups:
            record(server, by_key, key, run, key)


def measure_alternating(running, fixtures, cases, first_turn):
    """The alternating cases on servers that all run at once: each run of a case goes to
    every server in turn before the next run begins, the order turned by one each pass, so
    that neighbouring runs of different servers meet the machine at the same speed. Returns
    the turn the next call starts at."""
    by_key = {c.key: c for c in cases}
    runs = {server.name: dict(runners(server, fixtures)) for server in running}
    failed = set()  # (server, case) pairs that stop after their first error
    turn = first_turn
    for case in cases:
        for _ in range(case.repeats):
            shift = turn % len(running)
            turn += 1
            for server in running[shift:] + running[:shift]:
                if (server.name, case.key) not in failed and \
                        not run_once(server, by_key[case.key], runs[server.name][case.key], by_key):
                    failed.add((server.name, case.key))
    return turn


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


def paired_ratio(case, server, other):
    """The median over the passes of server's run divided by other's run of the same pass,
    and half the range of those ratios relative to it in percent; None unless both ran
    every pass (the runs of one pass neighbour each other and meet the machine at the same
    speed, so their ratio scatters far less than either's runs)."""
    mine, theirs = case.values.get(server), case.values.get(other)
    if not mine or not theirs or len(mine) != len(theirs) or len(mine) < 2 \
            or server in case.errors or other in case.errors or min(theirs) <= 0:
        return None
    ratios = [a / b for a, b in zip(mine, theirs)]
    m = statistics.median(ratios)
    return m, 100.0 * (max(ratios) - min(ratios)) / 2 / m if m else 0.0


def ratio_text(case, server, other):
    paired = paired_ratio(case, server, other)
    if paired is not None:
        return f"{paired[0]:.2f} ±{paired[1]:.0f}%"
    mine, theirs = case.figure(server), case.figure(other)
    return f"{mine / theirs:.2f}" if mine is not None and theirs else "-"


def report(cases, names, noise):
    peers = [n for n in names if not n.startswith("qnt")]  # qnt-all: qntftpd, everything on
    candidate = "qnt-cand" in names and "qntftpd" in names
    header = ["case"] + names + ["best peer", "qnt/best"] + (["cand/qnt"] if candidate else [])
    rows = []
    for case in cases:
        row = [case.title] + [format_value(case, n) for n in names]
        peer_values = {p: case.figure(p) for p in peers if case.figure(p) is not None}
        qnt = case.figure("qntftpd")
        if peer_values:
            pick = max if case.better == HIGHER else min
            best = pick(peer_values, key=peer_values.get)
            row.append(best)
            ratio = "-"  # also where the best figure is below 0: machine-wide noise
            if qnt is not None and peer_values[best] > 0:
                ratio = ratio_text(case, "qntftpd", best)
            elif qnt is not None and peer_values[best] == 0:  # no failures, no threads
                ratio = "same" if qnt == 0 else ("better" if case.better == HIGHER else "worse")
            row.append(ratio)
        else:
            row += ["-", "-"]
        if candidate:
            row.append(ratio_text(case, "qnt-cand", "qntftpd"))
        rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in [header] + rows]
    lines.insert(1, "-" * len(lines[0]))
    out = "\n".join(lines)
    out += ("\n\nEach figure is the median of the server's runs over the rounds (failures: the most "
            "in one run).\nqnt/best: qntftpd's figure divided by the best peer's; above 1 is better for rows "
            "where higher is better (rates), below 1 for the others (times, memory, failures).\n"
            "±N%: half the range of the repeated runs relative to their median; beside a ratio, "
            "the ratio is the median of\nthe two servers' runs of each pass divided, and ±N% the "
            "half range of those ratios. !: some runs failed, the figure is from the others.\n"
            + ("cand/qnt: the candidate build (qnt-cand) against qntftpd, run by run.\n"
               if candidate else ""))
    errors = [(c.title, n, e) for c in cases for n, e in c.errors.items()]
    if errors:
        out += "\nErrors:\n" + "".join(f"  {n}: {t}: {e}\n" for t, n, e in errors)
    out += "\nMachine and noise:\n" + "".join(f"  {line}\n" for line in noise)
    return out


def pin_processors(args):
    """Pins this process, and so every server and client it starts, to the processors asked
    for; returns them (None: all it may use)."""
    usable = sorted(os.sched_getaffinity(0))
    if args.cpus:
        wanted = sorted({int(x) for x in args.cpus.split(",") if x})
    elif args.cores:
        if args.cores > len(usable):
            raise SystemExit(f"--cores {args.cores}: only {len(usable)} processors usable")
        wanted = usable[-args.cores:]  # the last ones: on a shared machine the first are busiest
    else:
        return None
    os.sched_setaffinity(0, wanted)
    return wanted


def raise_descriptor_limit():
    """As many descriptors as allowed, for the 10000 idle sessions on each side (the servers
    inherit the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def start_server(factory, name, label, absent):
    """The started server, or None with the reason recorded in absent."""
    server = factory()
    log(f"{label}: {name}: starting on port {server.port}")
    try:
        server.start()
        return server
    except Exception as e:
        server.stop()
        log(f"{name}: {e}")
        absent[name] = f"did not start: {' / '.join(str(e).splitlines()[:3])}"
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qntftpd", help="path of the Release-built qntftpd")
    parser.add_argument("--pure-ftpd", dest="pure_ftpd", default="pure-ftpd")
    parser.add_argument("--proftpd", default="proftpd")
    parser.add_argument("--build-dir", required=True, help="scratch folder (build/bench)")
    parser.add_argument("--servers", default=",".join(SERVER_NAMES))
    parser.add_argument("--cases", default="", help="comma-separated keys: down,up,small,c64,c256,"
                                                     "c64own,c256own,noop,list,logins,idle, or one "
                                                     "size such as list100000 (default all)")
    parser.add_argument("--quick", action="store_true", help="one round, one run per case")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--cores", type=int, help="pin servers and clients to this many processors")
    parser.add_argument("--cpus", help="pin servers and clients to these processors (e.g. 13,14)")
    parser.add_argument("--candidate", help="another build of qntftpd, measured beside it as "
                                            "qnt-cand (column cand/qnt)")
    parser.add_argument("--everything", action="store_true",
                        help="also qntftpd with the example configuration (column qnt-all)")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.qntftpd:
        args.qntftpd = os.path.abspath(args.qntftpd)
    for attribute in ("pure_ftpd", "proftpd"):
        if os.sep in getattr(args, attribute):
            setattr(args, attribute, os.path.abspath(getattr(args, attribute)))

    pinned = pin_processors(args)
    descriptors = raise_descriptor_limit()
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
    if args.everything and "qnt-all" not in wanted:
        wanted.append("qnt-all")
    if args.candidate:
        args.candidate = os.path.abspath(args.candidate)
        if "qnt-cand" not in wanted:
            wanted.append("qnt-cand")
    selected = set(c for c in args.cases.split(",") if c)
    factories = {
        "vsftpd": lambda: servers.Vsftpd(fixtures, workdir),
        "pure-ftpd": lambda: servers.PureFtpd(fixtures, workdir, args.pure_ftpd),
        "proftpd": lambda: servers.Proftpd(fixtures, workdir, args.proftpd),
        "pyftpdlib": lambda: servers.Pyftpdlib(fixtures, workdir),
        "qntftpd": lambda: servers.Qntftpd(fixtures, workdir, args.qntftpd),
        "qntftpd-users": lambda: servers.QntftpdUsers(fixtures, workdir, args.qntftpd),
        "qnt-all": lambda: servers.QntftpdEverything(fixtures, workdir, args.qntftpd),
        "qnt-cand": lambda: servers.QntftpdCandidate(fixtures, workdir, args.candidate),
    }
    rounds = 1 if args.quick else max(1, args.rounds)
    cases = selected_cases(make_cases(1 if args.quick else 2), selected)
    by_key = {c.key: c for c in cases}
    idle_counts = [n for n in IDLE_COUNTS if f"idle{n}_pss" in by_key]
    alternating = [c for c in cases if c.group in ALTERNATING_GROUPS]
    other_cases = [c for c in cases if c.group != "idle" and c not in alternating]
    passes = 0  # alternating passes so far: the order turns by one each
    absent = {}  # server -> why it has no figures at all
    for name in ("qntftpd", "qntftpd-users", "qnt-all", "qnt-cand"):
        binary = args.candidate if name == "qnt-cand" else args.qntftpd
        if name in wanted and not (binary and os.access(binary, os.X_OK)):
            absent[name] = "not built"
            log(f"{name}: not built, skipped")
    for round_number in range(1, rounds + 1):
        # Each server leaves thousands of closing connections behind, which slow the ones that
        # follow it for a minute: the order turns by one each round.
        turn = (round_number - 1) % len(wanted) if wanted else 0
        label = f"round {round_number} of {rounds}"
        if alternating:
            running = [start_server(factories[name], name, label, absent)
                       for name in wanted[turn:] + wanted[:turn] if name not in absent]
            running = [server for server in running if server is not None]
            try:
                if running:
                    passes = measure_alternating(running, fixtures, alternating, passes)
            finally:
                for server in running:
                    server.stop()
                    log(f"{server.name}: stopped")
        for name in wanted[turn:] + wanted[:turn]:
            if name in absent:
                continue
            # The idle cases take longest and scatter least: the first round only, each size
            # on a fresh server.
            steps = [(n, None) for n in idle_counts] if round_number == 1 else []
            if other_cases:
                steps.append((None, other_cases))
            for idle_count, step_cases in steps:
                server = start_server(factories[name], name, label, absent)
                if server is None:
                    break
                try:
                    if idle_count is None:
                        measure(server, fixtures, step_cases)
                    else:
                        record(server, by_key, f"idle{idle_count}",
                               lambda: run_idle(server, idle_count), f"{idle_count} idle sessions")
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
    pinning = f"pinned to {','.join(map(str, pinned))}" if pinned else "not pinned"
    noise = [
        f"processors usable: {load.cpu_count()} of {os.cpu_count()} ({pinning}); "
        f"run time: {time.monotonic() - began:.0f} s; descriptors per process: {descriptors}",
        f"load average (1, 5, 15 min) at start: {' '.join(f'{x:.2f}' for x in load_start)}; "
        f"at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}",
        f"CPU steal during the run: {steal:.1f}%",
        f"TCP sockets in TIME_WAIT in the run's network namespace at start: {tw_start}; "
        f"at end: {time_wait_sockets()}",
        f"fixtures in {fixtures}",
    ]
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
    try:
        import plot  # matplotlib loads only for the picture
        picture = os.path.join(args.build_dir, "results.png")
        plot.draw(picture, cases, wanted,
                  {"list_counts": LIST_COUNTS, "login_clients": LOGIN_CLIENTS,
                   "idle_counts": IDLE_COUNTS},
                  f"{load.cpu_count()} processors ({pinning}); load average at start "
                  f"{load_start[0]:.1f}, at end {os.getloadavg()[0]:.1f}")
        log(f"picture: {picture}")
    except Exception as e:
        log(f"picture: not drawn: {type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
