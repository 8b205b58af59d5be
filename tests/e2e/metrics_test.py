#!/usr/bin/env python3
"""End-to-end tests of [Metrics]: the built qntftpd serves /metrics in the Prometheus
text format (checked by promtool) and /sessions as JSON, 404 for anything else; the
counters follow a known sequence of log-ins, transfers, failed data connections and a
ban, and each failed data connection is told on standard error as one sentence.

Usage: metrics_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded by a deadline; each client call has a timeout.
"""

import ftplib
import http.client
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import (ServerProcess, free_loopback_port, ftp_login,  # noqa: E402
                             write_config)

QNTFTPD = None
TIMEOUT = 20  # seconds for any one client call
SAMPLE_DEADLINE_S = 10  # the metrics follow the sessions within a sample or two
BAN_SECONDS = 3

SAMPLE = re.compile(r'^(?P<name>[a-z_]+)(?:\{(?P<labels>[^}]*)\})? (?P<value>\S+)$')


def parse_metrics(text):
    """{(name, labels): value} of a Prometheus text page."""
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SAMPLE.match(line)
        assert match, line
        values[(match["name"], match["labels"] or "")] = float(match["value"])
    return values


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-metrics-"))
        cls.root = os.path.join(cls.work, "served")
        os.makedirs(cls.root)
        with open(os.path.join(cls.root, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        cls.metrics_port = free_loopback_port()

        def configure(port):
            # DataTimeout also bounds the passive wait, so a client that never
            # connects fails within a second.
            write_config(cls.work, port, "served", ["alice Wonderland Alice"], ["Hello."],
                         settings={"Server": {"DataTimeout": 1},
                                   # One unknown user (it counts twice) bans its client.
                                   "Ban": {"Failures": 2, "Window": 60,
                                           "Duration": BAN_SECONDS},
                                   "Metrics": {"Address": "127.0.0.1",
                                               "Port": cls.metrics_port}})

        cls.server = ServerProcess(QNTFTPD, cls.work, TIMEOUT, TIMEOUT)
        cls.server.start_or_remove(configure)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_and_remove()

    def request(self, method, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=TIMEOUT)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def metrics(self):
        status, content_type, body = self.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)
        return body.decode()

    def await_metrics(self, wanted):
        """The metrics once every (name, labels) of `wanted` has its value."""
        deadline = time.monotonic() + SAMPLE_DEADLINE_S
        while True:
            values = parse_metrics(self.metrics())
            missing = {k: (values.get(k), v) for k, v in wanted.items() if values.get(k) != v}
            if not missing:
                return values
            if time.monotonic() > deadline:
                self.fail(f"metrics never reached: {missing}")
            time.sleep(0.1)

    def login(self):
        return ftp_login(self, self.server.port, "alice", "Wonderland", TIMEOUT)

    def test_counters_follow_log_ins_transfers_and_failed_data_connections(self):
        before = parse_metrics(self.metrics())
        ftp = self.login()
        stranger = ftplib.FTP()
        self.addCleanup(stranger.close)
        stranger.connect("127.0.0.1", self.server.port, timeout=TIMEOUT)
        with self.assertRaises(ftplib.error_perm):
            stranger.login("alice", "wrong")
        guesser = ftplib.FTP()
        self.addCleanup(guesser.close)
        guesser.connect("127.0.0.1", self.server.port, timeout=TIMEOUT,
                        source_address=("127.0.0.3", 0))
        with self.assertRaises(ftplib.error_perm):
            guesser.login("nobody", "guess")
        received = io.BytesIO()
        ftp.retrbinary("RETR data.bin", received.write)
        ftp.storbinary("STOR up.bin", io.BytesIO(b"x" * 5000))
        # A passive port the client never connects to.
        ftp.sendcmd("PASV")
        with self.assertRaises(ftplib.error_temp):
            ftp.sendcmd("RETR data.bin")  # 150, then 426 once the wait is over
            ftp.voidresp()
        # An active connection to a port where nothing listens.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        ftp.sendcmd("PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
        with self.assertRaises(ftplib.error_temp):
            ftp.sendcmd("RETR data.bin")
            ftp.voidresp()

        def plus(name, labels, count):
            return before.get((name, labels), 0) + count

        values = self.await_metrics({
            ("qntftpd_logins_total", 'outcome="succeeded"'): plus("qntftpd_logins_total", 'outcome="succeeded"', 1),
            ("qntftpd_logins_total", 'outcome="failed"'): plus("qntftpd_logins_total", 'outcome="failed"', 2),
            ("qntftpd_transfers_total", 'direction="download",outcome="completed"'):
                plus("qntftpd_transfers_total", 'direction="download",outcome="completed"', 1),
            ("qntftpd_transfers_total", 'direction="upload",outcome="completed"'):
                plus("qntftpd_transfers_total", 'direction="upload",outcome="completed"', 1),
            ("qntftpd_transfers_total", 'direction="download",outcome="failed"'):
                plus("qntftpd_transfers_total", 'direction="download",outcome="failed"', 2),
            ("qntftpd_transferred_bytes_total", 'direction="download"'):
                plus("qntftpd_transferred_bytes_total", 'direction="download"', 10240),
            ("qntftpd_transferred_bytes_total", 'direction="upload"'):
                plus("qntftpd_transferred_bytes_total", 'direction="upload"', 5000),
            ("qntftpd_data_connection_failures_total", 'cause="passive_no_connection"'):
                plus("qntftpd_data_connection_failures_total", 'cause="passive_no_connection"', 1),
            ("qntftpd_data_connection_failures_total", 'cause="active_connect_failed"'):
                plus("qntftpd_data_connection_failures_total", 'cause="active_connect_failed"', 1),
            # The stranger and the guesser are still connected: a banned
            # client's session ends at its next PASS.
            ("qntftpd_sessions", ""): 3,
            ("qntftpd_bans", ""): 1,  # the guesser's client, for BAN_SECONDS
            ("qntftpd_bans_total", ""): plus("qntftpd_bans_total", "", 1),
        })
        self.assertGreater(values[("process_resident_memory_bytes", "")], 0)
        self.assertGreater(values[("process_open_fds", "")], 0)
        self.assertGreater(values[("process_start_time_seconds", "")], 1.6e9)
        # The ban ends on its own; the total keeps it.
        self.await_metrics({("qntftpd_bans", ""): 0,
                            ("qntftpd_bans_total", ""): plus("qntftpd_bans_total", "", 1)})

        errors = self.server.error_text()
        self.assertRegex(errors, r"User alice at 127\.0\.0\.1 was told 127\.0\.0\.1:\d+ for a "
                                 r"passive data connection and never connected within the wait")
        self.assertIn("User alice at 127.0.0.1: the active data connection to 127.0.0.1:%d "
                      "failed" % port, errors)
        # The activity log keeps its own lines.
        self.assertNotIn("passive data connection", self.server.log_text())

    def test_promtool_accepts_the_page(self):
        self.login()
        page = self.metrics()
        checked = subprocess.run(["promtool", "check", "metrics"], input=page.encode(),
                                 capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_sessions_are_json_with_the_table_s_columns(self):
        ftp = self.login()
        ftp.sendcmd("TYPE I")
        deadline = time.monotonic() + SAMPLE_DEADLINE_S
        while True:
            status, content_type, body = self.request("GET", "/sessions")
            self.assertEqual((status, content_type), (200, "application/json"))
            sessions = json.loads(body)["sessions"]
            mine = [s for s in sessions if s["user"] == "alice" and s["state"] == "idle"]
            if mine or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(mine, sessions)
        row = mine[0]
        self.assertEqual(row["client_address"], "127.0.0.1")
        self.assertEqual((row["bytes"], row["size"], row["control_tls"], row["data_tls"]),
                         (0, -1, False, False))
        self.assertRegex(row["connected"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreater(row["id"], 0)

    def test_who_prints_the_sessions_table(self):
        self.login()
        deadline = time.monotonic() + SAMPLE_DEADLINE_S
        while True:
            who = subprocess.run([QNTFTPD, "--who"], cwd=self.work, capture_output=True,
                                 text=True, timeout=60, stdin=subprocess.DEVNULL)
            if "alice" in who.stdout or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(who.returncode, 0, who.stderr)
        lines = who.stdout.splitlines()
        self.assertTrue(lines[0].startswith("ID"), lines)
        mine = [line for line in lines[1:] if " alice " in line]
        self.assertTrue(mine, lines)
        self.assertRegex(mine[0], r"^\d+ +alice +127\.0\.0\.1 .* idle .* plain/plain$")

    def test_who_without_the_listener_says_how_to_turn_it_on(self):
        work = tempfile.mkdtemp(prefix="qnt-who-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", work], check=False))
        write_config(work, 2121, "/tmp", ["alice Wonderland Alice"], ["Hello."])
        who = subprocess.run([QNTFTPD, "--who"], cwd=work, capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(who.returncode, 1)
        self.assertEqual(who.stdout, "")
        self.assertIn("the metrics listener is off", who.stderr)
        self.assertIn("Port=9121", who.stderr)

    def test_everything_else_is_not_found(self):
        for method, path in [("GET", "/"), ("GET", "/metrics/"), ("GET", "/sessions/1"),
                             ("POST", "/metrics"), ("HEAD", "/sessions"), ("PUT", "/sessions"),
                             ("GET", "/../metrics")]:
            status, _, _ = self.request(method, path)
            self.assertEqual(status, 404, (method, path))


if __name__ == "__main__":
    QNTFTPD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
    unittest.main()
