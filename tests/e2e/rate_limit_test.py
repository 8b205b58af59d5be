#!/usr/bin/env python3
"""End-to-end tests of the bandwidth limits: the built qntftpd with [Limits] rates set
to small values, measured over real downloads and uploads on loopback.

Usage: rate_limit_test.py PATH_TO_QNTFTPD [unittest options]
A limit only ever makes a transfer slower, so the bound that counts (no faster than
the limit, beyond its 5 % and its first 0.1 s of burst) holds however loaded the
machine is; the lower bounds are kept wide. Every wait is bounded by socket time-outs.
"""

import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hostile"))
from qntftpd_process import ServerProcess, write_config  # noqa: E402
from hostile_harness import FtpClient, wait_until  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 30
USER = "alice"
PASSWORD = "Secret1"
RATE_KIB = 256                 # the limit of every case, KiB/s
RATE = RATE_KIB * 1024
SECONDS = 2.5                  # what one limited transfer should take
SIZE = int(RATE * SECONDS)
BURST_S = 0.1                  # what an idle limit lets through at once


class RateLimitTest(unittest.TestCase):
    def start_server(self, sections, files=(), users_ini=None):
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-rates-"))
        self.work = work
        self.addCleanup(shutil.rmtree, work, True)
        self.root = os.path.join(work, "root")
        os.makedirs(self.root)
        for name, size in files:
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(os.urandom(size))
        server = ServerProcess(QNTFTPD, work, start_deadline_s=TIMEOUT_S,
                               stop_deadline_s=TIMEOUT_S)
        self.addCleanup(server.remove)

        def configure(port):
            write_config(work, port, self.root, [f"{USER} {PASSWORD} Alice"], ["Hello"], sections)
            if users_ini is not None:
                with open(os.path.join(work, "Config", "Users.ini"), "w") as f:
                    f.write(users_ini)

        server.start(configure)
        return server

    def reload(self, server, sections):
        """New Config.ini keys, SIGHUP, and the wait for the log to tell the outcome."""
        write_config(self.work, server.port, self.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
                     sections)
        before = server.log_text().count("Reload")
        server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: server.log_text().count("Reload") > before, TIMEOUT_S))

    def client(self, server):
        client = FtpClient(server.port, timeout=TIMEOUT_S)
        self.addCleanup(client.close)
        client.login(USER, PASSWORD)
        client.command("TYPE I")
        return client

    def timed_download(self, client, name, size):
        started = time.monotonic()
        first, content, final = client.transfer_in("RETR " + name)
        elapsed = time.monotonic() - started
        self.assertEqual((first[0], final[0] if final else None), (150, 226))
        self.assertEqual(len(content), size)
        return elapsed

    def timed_upload(self, client, name, size):
        payload = os.urandom(size)
        started = time.monotonic()
        first, final = client.transfer_out("STOR " + name, payload)
        elapsed = time.monotonic() - started
        self.assertEqual((first[0], final[0]), (150, 226))
        with open(os.path.join(self.root, name), "rb") as f:
            self.assertEqual(f.read(), payload)
        return elapsed

    def assert_limited(self, elapsed, size, rate, what):
        measured = size / elapsed
        print(f"\n{what}: {measured / 1024:.0f} KiB/s under a limit of {rate / 1024:.0f}",
              flush=True)
        # No faster than the limit allows (5 %, and the burst of an idle limit) ...
        self.assertLessEqual(measured, 1.05 * rate * (1 + BURST_S * rate / size), what)
        # ... and not held far below it.
        self.assertGreaterEqual(measured, 0.4 * rate, what)

    def test_each_server_limit_holds_its_own_direction_only(self):
        for key in ("DownloadRate", "UploadRate"):
            with self.subTest(key=key):
                server = self.start_server({"Limits": {key: RATE_KIB}}, [("down.bin", SIZE)])
                client = self.client(server)
                down = self.timed_download(client, "down.bin", SIZE)
                up = self.timed_upload(client, "up.bin", SIZE)
                limited, free = (down, up) if key == "DownloadRate" else (up, down)
                self.assert_limited(limited, SIZE, RATE, key)
                self.assertGreater(SIZE / free, 4 * RATE, f"{key} slowed the other direction")

    def test_each_account_limit_holds_its_own_direction(self):
        cases = [("DownloadRate", "down"), ("UploadRate", "up"),
                 ("SessionDownloadRate", "down"), ("SessionUploadRate", "up"),
                 # The tightest of the server's and the account's holds.
                 ("DownloadRate", "down", {"Limits": {"DownloadRate": 4 * RATE_KIB}})]
        for key, direction, *sections in cases:
            with self.subTest(key=key, sections=sections):
                server = self.start_server(sections[0] if sections else {}, [("down.bin", SIZE)],
                                           f"[{USER}]\n{key} = {RATE_KIB}\n")
                client = self.client(server)
                down = self.timed_download(client, "down.bin", SIZE)
                up = self.timed_upload(client, "up.bin", SIZE)
                limited, free = (down, up) if direction == "down" else (up, down)
                self.assert_limited(limited, SIZE, RATE, key)
                self.assertGreater(SIZE / free, 4 * RATE, f"{key} slowed the other direction")

    def two_downloads(self, server):
        """Two sessions download a.bin and b.bin at once: the seconds each took."""
        clients = [self.client(server) for _ in range(2)]
        finished = {}
        errors = []
        started = time.monotonic()

        def download(client, name):
            try:
                first, content, final = client.transfer_in("RETR " + name)
                if len(content) != SIZE or final[0] != 226:
                    errors.append((name, len(content), final))
                finished[name] = time.monotonic() - started
            except Exception as e:  # reported below, in the test's thread
                errors.append((name, e))

        threads = [threading.Thread(target=download, args=(c, n))
                   for c, n in zip(clients, ("a.bin", "b.bin"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(4 * TIMEOUT_S)
        self.assertEqual(errors, [])
        return sorted(finished.values())

    def test_sessions_that_share_a_limit_share_it_fairly(self):
        server = self.start_server({"Limits": {"DownloadRate": RATE_KIB}},
                                   [("a.bin", SIZE), ("b.bin", SIZE)])
        first, last = self.two_downloads(server)
        print(f"\ntwo sessions under one limit: done after {first:.2f} s and {last:.2f} s",
              flush=True)
        # Together no faster than the one limit ...
        self.assert_limited(last, 2 * SIZE, RATE, "both sessions")
        # ... and each had about half: an unfair share would end one at half the time.
        self.assertGreaterEqual(first / last, 0.8)

    def test_an_account_limit_is_shared_by_its_sessions_and_a_session_limit_is_not(self):
        for key, shared in (("DownloadRate", True), ("SessionDownloadRate", False)):
            with self.subTest(key=key):
                server = self.start_server({}, [("a.bin", SIZE), ("b.bin", SIZE)],
                                           f"[{USER}]\n{key} = {RATE_KIB}\n")
                first, last = self.two_downloads(server)
                print(f"\n{key}: two sessions done after {first:.2f} s and {last:.2f} s",
                      flush=True)
                self.assertGreaterEqual(first / last, 0.8)
                if shared:
                    self.assert_limited(last, 2 * SIZE, RATE, key)
                else:
                    # Each session has the whole rate: together they move twice it.
                    self.assert_limited(last, 2 * SIZE, 2 * RATE, key)

    def test_a_reload_changes_the_limit_of_a_running_transfer(self):
        slow_kib, fast_kib = 128, 2048
        size = 2 * 1024 * 1024  # 16 s at the slow rate
        server = self.start_server({"Limits": {"DownloadRate": slow_kib}}, [("big.bin", size)])
        client = self.client(server)
        data = client.pasv()
        started = time.monotonic()
        self.assertEqual(client.command("RETR big.bin")[0], 150)
        received = 0
        while received < slow_kib * 1024:
            chunk = data.recv(65536)
            self.assertTrue(chunk, "the download ended early")
            received += len(chunk)
        self.reload(server, {"Limits": {"DownloadRate": fast_kib}})
        while True:
            chunk = data.recv(65536)
            if not chunk:
                break
            received += len(chunk)
        elapsed = time.monotonic() - started
        data.close()
        self.assertEqual(client.reply()[0], 226)
        self.assertEqual(received, size)
        print(f"\nreload from {slow_kib} to {fast_kib} KiB/s mid-transfer: {elapsed:.1f} s for "
              f"what takes {size / 1024 / slow_kib:.0f} s at the first rate", flush=True)
        self.assertLess(elapsed, size / 1024 / slow_kib / 2)
        self.assertIn('[Limits] DownloadRate "128" -> "2048"', server.log_text())

    def test_without_a_limit_a_transfer_is_not_paced(self):
        size = 64 * 1024 * 1024
        server = self.start_server({}, [("big.bin", size)])
        elapsed = self.timed_download(self.client(server), "big.bin", size)
        print(f"\nno limit: {size / elapsed / 1024 / 1024:.0f} MiB/s", flush=True)
        self.assertGreater(size / elapsed, 16 * RATE)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: rate_limit_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
