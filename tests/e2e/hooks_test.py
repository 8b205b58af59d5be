#!/usr/bin/env python3
"""End-to-end tests of [Hooks]: the built qntftpd runs a program after each upload,
download, delete, rename and log-in, done or refused, with the event's facts in its
environment; at most MaxRunning at once and MaxQueued waiting, the rest counted and
logged; a hook that outlives Timeout is ended with what it started; a failing hook's
exit status and output reach the log; no reply waits for a hook and no hook, slow or
failing, costs a later event its run; switching off ends a running hook.

The hooks are shell scripts the tests write; they only write files in the test's
folder and wait for files the test makes.

Usage: hooks_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded by a deadline; each client call has a timeout.
"""

import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, free_loopback_port, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 30
USER, PASSWORD = "alice", "Wonderland"


def wait_for(condition, what, deadline_s=TIMEOUT_S):
    """Waits until `condition()` holds; fails naming `what` at the deadline."""
    deadline = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def alive(pid):
    """Whether process `pid` exists and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class HooksTestCase(unittest.TestCase):
    def start_server(self, hooks, server_settings=None, users_ini=None):
        """A server whose [Hooks] are `hooks` ({key: script body or value}); a key whose
        value starts with "#!" becomes an executable script in the test's folder. With
        `users_ini`, that text is Config/Users.ini."""
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-hooks-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.root = os.path.join(self.work, "root")
        os.makedirs(os.path.join(self.root, "in"))
        section = {}
        for key, value in hooks.items():
            if isinstance(value, str) and value.startswith("#!"):
                path = os.path.join(self.work, key + ".sh")
                with open(path, "w") as f:
                    f.write(value)
                os.chmod(path, 0o755)
                section[key] = key + ".sh"  # relative to the working directory
            else:
                section[key] = value
        self.server = ServerProcess(QNTFTPD, self.work, TIMEOUT_S, TIMEOUT_S)
        self.addCleanup(self.server.remove)
        settings = {"Server": server_settings or {}, "Hooks": section}

        def configure(port):
            write_config(self.work, port, self.root, [f"{USER} {PASSWORD} Alice"], ["Hello"],
                         settings)
            if users_ini is not None:
                with open(os.path.join(self.work, "Config", "Users.ini"), "w") as f:
                    f.write(users_ini)
        self.server.start(configure)
        return self.server

    def stop_server(self):
        problem = self.server.stop()
        if problem:
            raise AssertionError(problem + "\n" + self.server.diagnostics())

    def login(self, user=USER, password=PASSWORD):
        ftp = ftplib.FTP()
        self.addCleanup(ftp.close)
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        ftp.login(user, password)
        return ftp

    def refused_login(self, user):
        with self.assertRaises(ftplib.error_perm):
            self.login(user, "wrong")

    def log_lines(self):
        return self.server.log_text().splitlines()

    def wait_for_log(self, line):
        wait_for(lambda: line in self.log_lines(), repr(line) + "\n" + self.server.diagnostics())


class HookEnvironmentTest(HooksTestCase):
    def test_each_hook_gets_the_facts_of_its_event(self):
        out = os.path.realpath(tempfile.mkdtemp(prefix="qnt-hook-facts-"))
        self.addCleanup(shutil.rmtree, out, True)
        # Each run writes its QNT_ names to a file of its own, then renames it into
        # place so the test never reads half of one.
        record = ("#!/bin/sh\nenv | grep '^QNT_' | sort > \"%s/.$$\"\n"
                  "mv \"%s/.$$\" \"%s/$$\"\n" % (out, out, out))
        # A stale fact in the server's own environment reaches no hook.
        os.environ["QNT_SHA256"] = "stale"
        try:
            self.start_server({key: record for key in ("AfterUpload", "AfterDownload",
                                                       "AfterDelete", "AfterRename",
                                                       "AfterLogin")},
                              {"UploadReceipt": 1})
        finally:
            del os.environ["QNT_SHA256"]
        data = os.urandom(70000)
        ftp = self.login()
        ftp.storbinary("STOR in/a.bin", io.BytesIO(data))
        ftp.retrbinary("RETR /in/a.bin", lambda _: None)
        ftp.cwd("in")
        ftp.rename("a.bin", "b.bin")
        ftp.delete("b.bin")
        with self.assertRaises(ftplib.error_perm):
            ftp.delete("missing.bin")
        self.refused_login("mallory")

        local = os.path.join(self.root, "in")
        common = {"QNT_USER": USER, "QNT_CLIENT_ADDRESS": "127.0.0.1",
                  "QNT_OUTCOME": "complete"}
        want = [
            {**common, "QNT_EVENT": "login"},
            {**common, "QNT_EVENT": "upload", "QNT_FTP_PATH": "/in/a.bin",
             "QNT_LOCAL_PATH": local + "/a.bin", "QNT_SIZE": "70000",
             "QNT_SHA256": hashlib.sha256(data).hexdigest()},
            {**common, "QNT_EVENT": "download", "QNT_FTP_PATH": "/in/a.bin",
             "QNT_LOCAL_PATH": local + "/a.bin", "QNT_SIZE": "70000"},
            {**common, "QNT_EVENT": "rename", "QNT_FTP_PATH": "/in/a.bin",
             "QNT_LOCAL_PATH": local + "/a.bin", "QNT_NEW_FTP_PATH": "/in/b.bin",
             "QNT_NEW_LOCAL_PATH": local + "/b.bin"},
            {**common, "QNT_EVENT": "delete", "QNT_FTP_PATH": "/in/b.bin",
             "QNT_LOCAL_PATH": local + "/b.bin"},
            {**common, "QNT_EVENT": "delete", "QNT_FTP_PATH": "/in/missing.bin",
             "QNT_LOCAL_PATH": local + "/missing.bin", "QNT_OUTCOME": "failed"},
            {**common, "QNT_EVENT": "login", "QNT_USER": "mallory", "QNT_OUTCOME": "failed"},
        ]

        def runs():
            found = []
            for name in os.listdir(out):
                if not name.startswith("."):
                    found.append(dict(line.split("=", 1) for line in lines_of(
                        os.path.join(out, name))))
            return found
        wait_for(lambda: len(runs()) >= len(want), "a run of each hook")
        got = runs()
        key = lambda facts: sorted(facts.items())  # noqa: E731
        self.assertEqual(sorted(got, key=key), sorted(want, key=key),
                         self.server.diagnostics())
        self.wait_for_log("Hook AfterDelete (delete /in/missing.bin): exit status 0")
        self.stop_server()


class HookInHomeTest(HooksTestCase):
    def test_the_paths_are_those_inside_the_accounts_home_with_atomic_uploads(self):
        out = os.path.realpath(tempfile.mkdtemp(prefix="qnt-hook-home-"))
        self.addCleanup(shutil.rmtree, out, True)
        record = ("#!/bin/sh\nenv | grep -E '^QNT_(EVENT|FTP_PATH|LOCAL_PATH|NEW_FTP_PATH|"
                  "NEW_LOCAL_PATH)=' | sort > \"%s/.$$\"\nmv \"%s/.$$\" \"%s/$$\"\n"
                  % (out, out, out))
        self.start_server({key: record for key in ("AfterUpload", "AfterRename",
                                                   "AfterDelete")},
                          {"AtomicUploads": 1},
                          "[alice]\nHome = /homes/%u\nCreateHome = 1\n")
        home = os.path.join(self.root, "homes", USER)
        data = os.urandom(50000)
        ftp = self.login()
        ftp.storbinary("STOR in.bin", io.BytesIO(data))
        # The upload reached its name inside the home, and nothing of it is left.
        with open(os.path.join(home, "in.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.listdir(home), ["in.bin"])
        ftp.rename("in.bin", "out.bin")
        ftp.delete("out.bin")
        want = [
            {"QNT_EVENT": "upload", "QNT_FTP_PATH": "/in.bin",
             "QNT_LOCAL_PATH": home + "/in.bin"},
            {"QNT_EVENT": "rename", "QNT_FTP_PATH": "/in.bin", "QNT_LOCAL_PATH": home + "/in.bin",
             "QNT_NEW_FTP_PATH": "/out.bin", "QNT_NEW_LOCAL_PATH": home + "/out.bin"},
            {"QNT_EVENT": "delete", "QNT_FTP_PATH": "/out.bin",
             "QNT_LOCAL_PATH": home + "/out.bin"},
        ]

        def runs():
            return [dict(line.split("=", 1) for line in lines_of(os.path.join(out, name)))
                    for name in os.listdir(out) if not name.startswith(".")]
        wait_for(lambda: len(runs()) >= len(want), "a run of each hook")
        key = lambda facts: sorted(facts.items())  # noqa: E731
        self.assertEqual(sorted(runs(), key=key), sorted(want, key=key),
                         self.server.diagnostics())
        self.stop_server()


class HookQueueTest(HooksTestCase):
    def test_the_queue_is_bounded_and_a_slow_hook_delays_no_reply_and_loses_no_later_event(self):
        # A hook that holds its worker until the test lets it go.
        script = ("#!/bin/sh\necho \"$QNT_USER\" >> started\n"
                  "while [ ! -e release ]; do sleep 0.05; done\n"
                  "echo \"$QNT_USER\" >> done\n")
        self.start_server({"AfterLogin": script, "MaxRunning": 1, "MaxQueued": 2,
                           "Timeout": TIMEOUT_S})
        started = os.path.join(self.work, "started")
        done = os.path.join(self.work, "done")
        self.refused_login("u1")
        wait_for(lambda: lines_of(started) == ["u1"], "the first hook to start")
        # u1's hook still runs: every reply here comes without waiting for it.
        ftp = self.login()        # its hook waits
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")
        self.refused_login("u2")  # waits too: the queue is full now
        self.refused_login("u3")  # dropped
        self.refused_login("u4")  # dropped
        self.assertEqual(lines_of(started), ["u1"])
        self.assertFalse(os.path.exists(done))
        self.wait_for_log("Hook queue full (2 waiting): further events are dropped until a "
                          "hook ends")

        with open(os.path.join(self.work, "release"), "w"):
            pass
        wait_for(lambda: len(lines_of(done)) == 3, "the queued hooks to run")
        self.assertEqual(lines_of(done), ["u1", USER, "u2"])
        self.wait_for_log("Hook queue has room again: 2 events were dropped, 2 in all")
        # Once there is room, nothing is lost.
        self.refused_login("u5")
        wait_for(lambda: len(lines_of(done)) == 4, "a later hook")
        self.assertEqual(lines_of(done)[-1], "u5")
        self.stop_server()


class HookEndTest(HooksTestCase):
    def test_a_hook_past_its_timeout_is_ended_and_a_failing_one_is_logged(self):
        script = ("#!/bin/sh\ncase \"$QNT_USER\" in\n"
                  "  sleepy) echo $$ > hook.pid; sleep 60 & echo $! > child.pid; wait ;;\n"
                  "  failing) echo \"first line\"; echo \"second line\" >&2; exit 7 ;;\n"
                  "  *) touch \"ran-$QNT_USER\" ;;\n"
                  "esac\n")
        self.start_server({"AfterLogin": script, "Timeout": 1, "MaxRunning": 1})
        self.refused_login("sleepy")
        self.refused_login("failing")  # waits behind the sleepy one
        self.wait_for_log("Hook AfterLogin (login sleepy): ran longer than 1 s and was ended")
        # Ended with the sleep it started: the whole process group. (On a machine
        # slow enough that the time-out came first, a process that wrote no file
        # never existed.)
        for name in ("hook.pid", "child.pid"):
            for pid in map(int, lines_of(os.path.join(self.work, name))):
                wait_for(lambda: not alive(pid), f"{name} to end")
        # The output's lines follow the outcome's line a moment later.
        self.wait_for_log("Hook AfterLogin (login failing) output: first line")
        self.wait_for_log("Hook AfterLogin (login failing) output: second line")
        # Neither costs a later event its run.
        self.refused_login("later")
        self.wait_for_log("Hook AfterLogin (login later): exit status 0")
        self.assertTrue(os.path.exists(os.path.join(self.work, "ran-later")))
        self.stop_server()

    def test_switching_off_ends_a_running_hook(self):
        script = ("#!/bin/sh\ntrap 'echo ended > ended; exit 1' TERM\n"
                  "touch running\nwhile :; do sleep 0.05; done\n")
        self.start_server({"AfterLogin": script, "Timeout": 600})
        self.refused_login("someone")
        wait_for(lambda: os.path.exists(os.path.join(self.work, "running")), "the hook to run")
        self.stop_server()  # exits 0 within its deadline
        self.assertEqual(lines_of(os.path.join(self.work, "ended")), ["ended"])

    def test_a_hook_that_cannot_run_stops_the_start_up(self):
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-hooks-"))
        self.addCleanup(shutil.rmtree, work, True)
        os.makedirs(os.path.join(work, "root"))
        with open(os.path.join(work, "not-executable.sh"), "w") as f:
            f.write("#!/bin/sh\n")
        cases = [({"AfterUpload": "not-executable.sh"},
                  f'[Hooks] AfterUpload: cannot run "{work}/not-executable.sh": Permission denied'),
                 ({"AfterRename": "/nonexistent/hook"},
                  '[Hooks] AfterRename: cannot run "/nonexistent/hook": No such file or directory'),
                 ({"AfterLogin": "/bin/true", "MaxRunning": 0},
                  "[Hooks] MaxRunning must be from 1 to 256 (0)")]
        for hooks, message in cases:
            write_config(work, free_loopback_port(), os.path.join(work, "root"),
                         [f"{USER} {PASSWORD} Alice"], ["Hello"], {"Hooks": hooks})
            result = subprocess.run([QNTFTPD], cwd=work, capture_output=True,
                                    timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
            self.assertNotEqual(result.returncode, 0, hooks)
            self.assertIn(message, result.stderr.decode(), hooks)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
