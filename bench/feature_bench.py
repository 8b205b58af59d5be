"""Bench cases for what qntftpd adds beside its described behaviour, qntftpd alone (no peers):

- rate:  256 sessions at once, each limited to 1 MiB/s (Users.ini SessionDownloadRate), each
         downloading 16 MiB: every session's own rate from its RETR to the last byte (min,
         median, max against the limit), and the server's processor time per session, beside
         the same 256 sessions on a server without a limit.
- idle:  500 idle sessions on a fresh server with the example configuration (everything on)
         beside the described default: PSS, kernel memory and threads per session.
- views: the short cases and the 256-session case on (a) qntftpd with the default
         configuration, (b) qntftpd with [Metrics] on and a scraper reading /metrics and
         /sessions every second, (c) the window program under Xvfb with [Metrics] on and
         its sessions table in view.

Each case's servers take turns run by run (A, B, A, B ...), so that every one meets the
machine at the same speeds; each figure is the median of the runs with its range. Run
through `bench/run --features` (root: packages, a network namespace of its own); the
arguments after it go here. Not part of CI, and nothing here is asserted.
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import bench
import load
import servers

RATE_SESSIONS = 256
RATE_KIB = 1024  # each session's limit, KiB/s
RATE_FILE, RATE_FILE_SIZE = "conc/s000.bin", 16 << 20  # 16 s at the limit
IDLE_SESSIONS = 500
VIEW_CASES = ("down", "up", "small", "noop", "list", "c256")
SCRAPE_PERIOD_S = 1.0


# ---------------------------------------------------------------- servers

class QntftpdSessionLimit(servers.Qntftpd):
    """qntftpd whose bench user downloads at most RATE_KIB KiB/s in each session."""

    name = "qnt-limited"

    def command(self):
        argv, cwd = super().command()
        with open(os.path.join(self.workdir, "Config", "Users.ini"), "w") as f:
            f.write(f"[{servers.BENCH_USER}]\nSessionDownloadRate = {RATE_KIB}\n")
        return argv, cwd


class QntftpdConsole(servers.Qntftpd):
    """qntftpd with the described default, under a name of its own: the shared fixture
    folder's upload target is named after the server, and other runs may upload as
    qntftpd meanwhile."""

    name = "qnt-console"


class QntftpdMetrics(servers.Qntftpd):
    """qntftpd with the metrics listener on; with `scrape`, a process that reads /metrics
    and /sessions once a second for as long as the server runs."""

    name = "qnt-metrics"

    def __init__(self, fixtures, workdir, binary, scrape=True):
        super().__init__(fixtures, workdir, binary)
        self.metrics_port = servers.free_port()
        self.scrape = scrape
        self.scraper = None

    def command(self):
        argv, cwd = super().command()
        with open(os.path.join(self.workdir, "Config", "Config.ini"), "a") as f:
            f.write(f"[Metrics]\r\nAddress=127.0.0.1\r\nPort={self.metrics_port}\r\n")
        return argv, cwd

    def start(self, attempts=3):
        super().start(attempts)
        if self.scrape:
            self.scraper = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--scrape", str(self.metrics_port)],
                stdout=subprocess.DEVNULL, start_new_session=True)

    def stop(self, deadline_s=15):
        if self.scraper is not None:
            self.scraper.kill()
            self.scraper.wait(timeout=10)
            self.scraper = None
        super().stop(deadline_s)


class QntWindow(QntftpdMetrics):
    """The window program on an Xvfb display, the metrics listener on (nobody scraping),
    resized so that its sessions table (the first tab) shows; its settings go to a home
    folder of its own."""

    name = "qnt-window"

    def __init__(self, fixtures, workdir, binary, display):
        super().__init__(fixtures, workdir, binary, scrape=False)
        self.display = display

    def command(self):
        argv, cwd = super().command()
        home = os.path.join(self.workdir, "home")
        os.makedirs(home, exist_ok=True)
        return ["env", f"HOME={home}", f"DISPLAY={self.display}", "QT_QPA_PLATFORM=xcb"] + argv, cwd

    def start(self, attempts=3):
        super().start(attempts)
        # Without a window manager the window stays where the program put it: a resize
        # from outside is what the operator's drag would be.
        subprocess.run(["xdotool", "search", "--sync", "--pid", str(self.pid()), "--name",
                        "QNT FTP Server", "windowsize", "1240", "700"],
                       env={**os.environ, "DISPLAY": self.display}, check=True,
                       capture_output=True, timeout=30)


def scrape(port):
    """Reads /metrics and /sessions once a second until killed."""
    while True:
        began = time.monotonic()
        for path in ("/metrics", "/sessions"):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
                    reply.read()
            except OSError:
                pass  # the server is stopping
        time.sleep(max(0.0, SCRAPE_PERIOD_S - (time.monotonic() - began)))


class Xvfb:
    """A virtual X display for the window program."""

    def __init__(self):
        self.display = f":{90 + os.getpid() % 100}"
        self.process = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1600x1000x24",
                                         "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        socket_path = f"/tmp/.X11-unix/X{self.display[1:]}"
        deadline = time.monotonic() + 20
        while not os.path.exists(socket_path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"Xvfb did not start on {self.display}")
            time.sleep(0.1)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


# ---------------------------------------------------------------- the rate case

def timed_download(port, name, size, start_at):
    """One session: log in, RETR name. (data rate in bytes/s, or None, and why not)."""
    delay = start_at - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    buffer = bytearray(1 << 16)
    try:
        ftp = load.Ftp(port)
        try:
            ftp.login(servers.BENCH_USER, servers.BENCH_PASSWORD)
            ftp.command("TYPE I", "200")
            data = ftp.passive()
            try:
                began = time.monotonic()
                ftp.command(f"RETR {name}", "150", "125")
                view, got = memoryview(buffer), 0
                while True:
                    n = data.recv_into(view)
                    if n == 0:
                        break
                    got += n
                ended = time.monotonic()
            finally:
                data.close()
            ftp.expect(ftp.reply(), "226")
            ftp.quit()
        finally:
            ftp.close()
        if got != size:
            return None, f"{got} bytes instead of {size}"
        return got / (ended - began), ""
    except (OSError, load.FtpError) as e:
        return None, f"{type(e).__name__}: {e}"


def _download_threads(port, count, start_at):
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        return list(pool.map(lambda _: timed_download(port, RATE_FILE, RATE_FILE_SIZE, start_at),
                             range(count)))


def sessions_at_once(server, count, processes=8):
    """count sessions start together: (rates of the good ones, errors, server CPU s)."""
    cpu_before = servers.group_cpu_seconds(server.pid())
    start_at = time.monotonic() + 1.0
    shares = [count // processes + (1 if i < count % processes else 0) for i in range(processes)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=processes) as pool:
        futures = [pool.submit(_download_threads, server.port, n, start_at) for n in shares if n]
        results = [r for f in futures for r in f.result(timeout=600)]
    cpu = servers.group_cpu_seconds(server.pid()) - cpu_before
    return [r for r, _ in results if r is not None], [e for r, e in results if r is None], cpu


def run_rate_case(args, fixtures, workdir):
    limited = QntftpdSessionLimit(fixtures, workdir, args.qntftpd)
    free = servers.Qntftpd(fixtures, workdir, args.qntftpd)
    limit = RATE_KIB * 1024
    figures = {limited.name: [], free.name: []}
    started = []
    try:
        for server in (limited, free):
            server.start()
            started.append(server)
        for run in range(args.runs):
            for server in ((limited, free) if run % 2 == 0 else (free, limited)):
                rates, errors, cpu = sessions_at_once(server, RATE_SESSIONS)
                figures[server.name].append((rates, errors, cpu))
                text = (f"min {min(rates) / limit:.3f} median {statistics.median(rates) / limit:.3f} "
                        f"max {max(rates) / limit:.3f} of the limit" if rates else "no session")
                bench.log(f"  {server.name}: run {run + 1}: {len(rates)} sessions, {text}, "
                          f"CPU {cpu * 1000 / RATE_SESSIONS:.2f} ms per session, "
                          f"{len(errors)} failed{': ' + errors[0] if errors else ''}")
    finally:
        for server in started:
            server.stop()
    lines = [f"{RATE_SESSIONS} sessions x {RATE_FILE_SIZE >> 20} MiB at once, {args.runs} runs "
             f"each, alternating; rates are each session's RETR to its last byte"]
    for name, runs in figures.items():
        every = [r for rates, _, _ in runs for r in rates]
        cpu = [c * 1000 / RATE_SESSIONS for _, _, c in runs]
        failed = sum(len(e) for _, e, _ in runs)
        if name == limited.name and every:
            within = sum(1 for r in every if abs(r / limit - 1) <= 0.05)
            lines.append(
                f"  {name} (SessionDownloadRate={RATE_KIB}): session rate / limit: min "
                f"{min(every) / limit:.3f}, median {statistics.median(every) / limit:.3f}, max "
                f"{max(every) / limit:.3f}; within 5%: {within} of {len(every)}")
        elif every:
            lines.append(f"  {name} (no limit): session rate MB/s: min {min(every) / 1e6:.0f}, "
                         f"median {statistics.median(every) / 1e6:.0f}, max {max(every) / 1e6:.0f}")
        lines.append(f"    server CPU ms per session: median {statistics.median(cpu):.2f} "
                     f"({min(cpu):.2f} - {max(cpu):.2f}); failed sessions: {failed}")
    return lines


# ---------------------------------------------------------------- the idle case

def run_idle_case(args, fixtures, workdir):
    factories = [lambda: servers.Qntftpd(fixtures, workdir, args.qntftpd),
                 lambda: servers.QntftpdEverything(fixtures, workdir, args.qntftpd)]
    figures = {}
    for run in range(args.runs):
        for factory in (factories if run % 2 == 0 else factories[::-1]):
            server = factory()  # fresh each run: freed memory of a used one would hide the cost
            server.start()
            try:
                result = bench.run_idle(server, IDLE_SESSIONS)
            finally:
                server.stop()
            figures.setdefault(server.name, []).append(result)
            bench.log(f"  {server.name}: run {run + 1}: " +
                      ", ".join(f"{k} {v:.2f}" for k, v in result.items()))
    lines = [f"{IDLE_SESSIONS} idle sessions on a fresh server, {args.runs} runs each, alternating"]
    for name, runs in figures.items():
        parts = []
        for key, title in (("pss", "PSS KiB"), ("kernel", "kernel KiB"), ("threads", "threads"),
                           ("cpu", "idle CPU ms/s"), ("fail", "not served")):
            values = [r[key] for r in runs]
            parts.append(f"{title} {statistics.median(values):.2f} "
                         f"({min(values):.2f} - {max(values):.2f})")
        lines.append(f"  {name}: per session: " + ", ".join(parts))
    return lines


# ---------------------------------------------------------------- the views case

def run_views_case(args, fixtures, workdir):
    cases = bench.selected_cases(bench.make_cases(2), set(VIEW_CASES))
    alternating = [c for c in cases if c.group in bench.ALTERNATING_GROUPS]
    alone = [c for c in cases if c not in alternating]
    display = Xvfb()
    factories = {
        "qnt-console": lambda: QntftpdConsole(fixtures, workdir, args.qntftpd),
        "qnt-metrics": lambda: QntftpdMetrics(fixtures, workdir, args.qntftpd),
        "qnt-window": lambda: QntWindow(fixtures, workdir, args.window, display.display),
    }
    names = list(factories)
    absent, passes = {}, 0
    try:
        for round_number in range(1, args.rounds + 1):
            turn = (round_number - 1) % len(names)
            order = names[turn:] + names[:turn]
            label = f"round {round_number} of {args.rounds}"
            running = [s for s in (bench.start_server(factories[n], n, label, absent) for n in order)
                       if s is not None]
            try:
                passes = bench.measure_alternating(running, fixtures, alternating, passes)
            finally:
                for server in running:
                    server.stop()
            for name in order:
                server = bench.start_server(factories[name], name, label, absent)
                if server is None:
                    continue
                try:
                    bench.measure(server, fixtures, alone)
                finally:
                    server.stop()
    finally:
        display.stop()
    noise = [f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}"]
    noise += [f"{n}: {why}" for n, why in absent.items()]
    return bench.report(cases, names, noise).splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qntftpd", help="path of the Release-built qntftpd")
    parser.add_argument("--window", help="path of the Release-built window program (views)")
    parser.add_argument("--build-dir", help="scratch folder (build/bench)")
    parser.add_argument("--cases", default="rate,idle,views")
    parser.add_argument("--runs", type=int, default=4, help="runs of each server (rate, idle)")
    parser.add_argument("--rounds", type=int, default=4, help="rounds of the views case")
    parser.add_argument("--scrape", type=int, help=argparse.SUPPRESS)  # the scraper process
    args, _ = parser.parse_known_args()  # bench/run's own arguments for the peers are ignored
    if args.scrape:
        scrape(args.scrape)
        return
    for attribute in ("qntftpd", "window", "build_dir"):
        if getattr(args, attribute):
            setattr(args, attribute, os.path.abspath(getattr(args, attribute)))
    bench.raise_descriptor_limit()
    fixtures = bench.prepare_fixtures(bench.fixture_folder(args.build_dir))
    workdir = tempfile.mkdtemp(prefix="features-", dir=args.build_dir)
    out = []
    runs = {"rate": run_rate_case, "idle": run_idle_case, "views": run_views_case}
    for key in args.cases.split(","):
        bench.log(f"case {key}")
        out += [f"== {key}"] + runs[key](args, fixtures, workdir) + [""]
    out.append(f"processors usable: {load.cpu_count()}; load average at the end: "
               f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    text = "\n".join(out) + "\n"
    print(text)
    with open(os.path.join(args.build_dir, "feature-results.txt"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
