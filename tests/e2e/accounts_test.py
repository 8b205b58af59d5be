#!/usr/bin/env python3
"""End-to-end tests of the accounts' homes and rights (Config/Users.ini), anonymous
log-ins and reloading without a restart: the built qntftpd driven by Python's ftplib,
lftp and curl over loopback.

Usage: accounts_test.py PATH_TO_QNTFTPD [unittest options]
Every wait is bounded: sockets and clients time out, and loops end at a deadline.
"""

import ftplib
import io
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))
from qntftpd_process import ServerProcess, make_certificate, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT_S = 20
RIGHTS = ["list", "download", "upload", "overwrite", "append", "delete", "rename", "mkdir",
          "rmdir", "settime"]

# Accounts: a read-only customer in its own folder, one with folder rights, one whose
# home is made at log-in, one without a home, a disabled one, and one per right that
# has every right but that one.
ACCOUNTS = ["alice a1 Alice", "bob b1 Bob", "carol c1 Carol", "erin e1 Erin", "dave d1 Dave"] + \
           [f"no{right} pw{right} X" for right in RIGHTS]
USERS_INI = """; homes beneath the root, read-only unless a section says more
[*]
Home = /customers/%u
Rights = read

[BOB]
Home = /
Rights = all
Rights /drop = list, upload
Rights /drop/open = all
Rights /blind = upload

[carol]
CreateHome = 1

[dave]
Disabled = 1

[anonymous]
Home = /pub
""" + "".join(f"[no{right}]\nHome = /work\nRights = {', '.join(r for r in RIGHTS if r != right)}\n"
              for right in RIGHTS)


def wait_until(condition, deadline_s=TIMEOUT_S):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class AccountsTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-accounts-"))
        self.root = os.path.join(self.work, "root")
        for folder in ("customers/alice", "secret", "pub", "drop/open", "blind", "work"):
            os.makedirs(os.path.join(self.root, folder))
        self.put("customers/alice/report.txt", b"report")
        self.put("secret/s.txt", b"secret")
        self.put("pub/hello.txt", b"hello")
        self.put("drop/theirs.txt", b"theirs")
        # Beneath the root but outside alice's home.
        os.symlink("../../secret", os.path.join(self.root, "customers/alice/escape"))
        self.server = None

    def tearDown(self):
        if self.server is not None:
            problem = self.server.stop()
            diagnostics = self.server.diagnostics()
            self.server.remove()
            self.assertIsNone(problem, diagnostics)
        shutil.rmtree(self.work, ignore_errors=True)

    def put(self, relative, content):
        with open(os.path.join(self.root, relative), "wb") as f:
            f.write(content)

    def start(self, users_ini=USERS_INI, server_keys=None, tls=False):
        keys = {"Extensions": 1, "Anonymous": 1, **(server_keys or {})}
        extra = ""
        if tls:
            config = os.path.join(self.work, "Config")
            os.makedirs(config, exist_ok=True)
            make_certificate(config)
            extra = "[TLS]\r\nCertificate=Config/cert.pem\r\nPrivateKey=Config/key.pem\r\n"
        self.server = ServerProcess(QNTFTPD, self.work, start_deadline_s=TIMEOUT_S)

        def configure(port):
            write_config(self.work, port, self.root, ACCOUNTS, ["Hello"], {"Server": keys}, extra)
            with open(os.path.join(self.work, "Config", "Users.ini"), "w") as f:
                f.write(users_ini)

        self.server.start(configure)

    def ftp(self, user, password):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        ftp.login(user, password)
        return ftp

    def assert_refused(self, call, code="550"):
        with self.assertRaises(ftplib.error_perm) as caught:
            call()
        self.assertTrue(str(caught.exception).startswith(code), str(caught.exception))
        return str(caught.exception)

    def reload(self):
        """SIGHUP, then waits for the log or the error stream to tell the outcome."""
        before = self.server.log_text().count("Reload")
        self.server.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.server.log_text().count("Reload") > before),
                        self.server.diagnostics())

    def write_config_file(self, name, text):
        with open(os.path.join(self.work, "Config", name), "w") as f:
            f.write(text)

    def test_a_home_is_the_accounts_root_and_nothing_leads_above_it(self):
        self.start()
        ftp = self.ftp("alice", "a1")
        # "escape" leads above the home: it names nothing, so no listing shows it.
        self.assertEqual(sorted(set(ftp.nlst()) - {".", ".."}), ["report.txt"])
        got = io.BytesIO()
        ftp.retrbinary("RETR report.txt", got.write)
        self.assertEqual(got.getvalue(), b"report")
        ftp.sendcmd("CWD ../..")  # a climb stops at the home
        self.assertEqual(ftp.pwd(), "/")
        for path in ("../../secret/s.txt", "/../secret/s.txt", "escape/s.txt"):
            message = self.assert_refused(lambda: ftp.retrbinary(f"RETR {path}", got.write))
            self.assertNotIn(self.root, message)
        # Read-only: nothing is written.
        self.assert_refused(lambda: ftp.storbinary("STOR new.txt", io.BytesIO(b"x")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "customers/alice/new.txt")))
        self.assertIn('User : alice Login in Home Directory "/"', self.server.log_text())

    def test_a_missing_home_is_made_with_create_home_and_refuses_the_log_in_without(self):
        self.start()
        self.ftp("carol", "c1").quit()
        self.assertTrue(os.path.isdir(os.path.join(self.root, "customers/carol")))
        self.assert_refused(lambda: self.ftp("erin", "e1"), "530")
        self.assertIn('"/customers/erin" does not exist', self.server.log_text())

    def test_a_disabled_account_is_refused_as_a_wrong_password_is(self):
        self.start()
        right = self.assert_refused(lambda: self.ftp("dave", "d1"), "530")
        wrong = self.assert_refused(lambda: self.ftp("dave", "wrong"), "530")
        self.assertEqual(right, wrong)

    def test_each_command_needs_its_right(self):
        self.start()
        work = os.path.join(self.root, "work")
        sink = io.BytesIO()
        cases = {
            "list": lambda f: f.nlst(),
            "download": lambda f: f.retrbinary("RETR file.txt", sink.write),
            "upload": lambda f: f.storbinary("STOR new.txt", io.BytesIO(b"new")),
            "overwrite": lambda f: f.storbinary("STOR file.txt", io.BytesIO(b"over")),
            "append": lambda f: f.storbinary("APPE file.txt", io.BytesIO(b"more")),
            "delete": lambda f: f.delete("file.txt"),
            "rename": lambda f: f.sendcmd("RNFR file.txt"),
            "mkdir": lambda f: f.mkd("made"),
            "rmdir": lambda f: f.rmd("sub"),
            "settime": lambda f: f.sendcmd("MFMT 20200101000000 file.txt"),
        }
        for right, command in cases.items():
            with self.subTest(right=right):
                for name in os.listdir(work):
                    path = os.path.join(work, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                os.mkdir(os.path.join(work, "sub"))
                with open(os.path.join(work, "file.txt"), "wb") as f:
                    f.write(b"file")
                before = sorted(os.listdir(work)), os.stat(os.path.join(work, "file.txt"))
                ftp = self.ftp(f"no{right}", f"pw{right}")
                message = self.assert_refused(lambda: command(ftp))
                self.assertEqual(message, "550 Permission denied.")
                after = sorted(os.listdir(work)), os.stat(os.path.join(work, "file.txt"))
                self.assertEqual(before[0], after[0])
                self.assertEqual((before[1].st_size, before[1].st_mtime),
                                 (after[1].st_size, after[1].st_mtime))
                ftp.quit()
        # SIZE and MDTM are listing rights too.
        ftp = self.ftp("nolist", "pwlist")
        self.assertEqual(self.assert_refused(lambda: ftp.size("file.txt")), "550 Permission denied.")
        self.assertEqual(self.assert_refused(lambda: ftp.sendcmd("MDTM file.txt")),
                         "550 Permission denied.")

    def test_the_most_specific_folder_wins_and_mlsd_shows_it(self):
        self.start()
        ftp = self.ftp("bob", "b1")
        ftp.storbinary("STOR drop/mine.txt", io.BytesIO(b"mine"))
        self.assert_refused(lambda: ftp.retrbinary("RETR drop/theirs.txt", io.BytesIO().write))
        self.assert_refused(lambda: ftp.delete("drop/theirs.txt"))
        ftp.storbinary("STOR drop/open/x.txt", io.BytesIO(b"x"))
        ftp.delete("drop/open/x.txt")  # all rights below /drop/open
        facts = {name: f.get("perm") for name, f in ftp.mlsd("drop", facts=["perm"])}
        self.assertEqual(facts["theirs.txt"], "")       # list, upload: nothing on the file itself
        self.assertEqual(facts["open"], "elcdmp")       # all rights there
        facts = {name: f.get("perm") for name, f in ftp.mlsd("/", facts=["perm"])}
        self.assertEqual(facts["pub"], "elcdmp")
        self.assertEqual(facts["blind"], "ec")          # enter and upload, no listing

    def test_lftp_mirrors_into_a_drop_box_that_refuses_downloads(self):
        self.start()
        local = os.path.join(self.work, "tree")
        os.makedirs(local)
        for name, content in (("a.txt", b"aaa"), ("b.txt", b"bbbb")):
            with open(os.path.join(local, name), "wb") as f:
                f.write(content)
        script = (f"set net:max-retries 1; set net:timeout {TIMEOUT_S}; "
                  f"open -u bob,b1 ftp://127.0.0.1:{self.server.port}; "
                  f"mirror -R --no-perms {local} /drop; bye")
        run = subprocess.run(["lftp", "-c", script], capture_output=True, text=True,
                             timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr + self.server.diagnostics())
        with open(os.path.join(self.root, "drop/b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"bbbb")
        url = f"ftp://bob:b1@127.0.0.1:{self.server.port}/drop/a.txt"
        run = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT_S), url],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("550", run.stderr)

    def test_lftp_enters_and_uploads_to_an_upload_only_folder_it_cannot_list(self):
        self.start()
        local = os.path.join(self.work, "files")
        os.makedirs(local)
        for name in ("one.txt", "two.txt"):
            with open(os.path.join(local, name), "wb") as f:
                f.write(name.encode())
        base = (f"set net:max-retries 1; set net:timeout {TIMEOUT_S}; set cmd:fail-exit yes; "
                f"open -u bob,b1 ftp://127.0.0.1:{self.server.port}; cd /blind; ")
        run = subprocess.run(["lftp", "-c", base + f"lcd {local}; mput one.txt two.txt; bye"],
                             capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 0, run.stderr + self.server.diagnostics())
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "blind"))), ["one.txt", "two.txt"])
        run = subprocess.run(["lftp", "-c", base + "ls; bye"], capture_output=True, text=True,
                             timeout=120, stdin=subprocess.DEVNULL)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("550", run.stderr)

    def test_anonymous_downloads_but_never_writes(self):
        self.start()
        url = f"ftp://127.0.0.1:{self.server.port}/hello.txt"
        run = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT_S), url],
                             capture_output=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, b"hello"), run.stderr)
        upload = os.path.join(self.work, "up.txt")
        with open(upload, "wb") as f:
            f.write(b"up")
        run = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT_S), "-T", upload,
                              f"ftp://127.0.0.1:{self.server.port}/"],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("550", run.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "pub"))), ["hello.txt"])
        # An anonymous password must look like an address.
        self.assert_refused(lambda: self.ftp("anonymous", "nobody"), "530")
        self.ftp("ftp", "me@example.org").quit()
        self.assertTrue(wait_until(lambda: "anonymous (me@example.org)" in self.server.log_text()))

    def test_without_anonymous_the_anonymous_names_are_plain_accounts(self):
        self.start(server_keys={"Anonymous": 0})
        self.assert_refused(lambda: self.ftp("anonymous", "me@example.org"), "530")

    def test_reload_takes_a_new_password_and_keeps_rights_when_users_ini_is_broken(self):
        self.start()
        accounts = [line.replace("alice a1", "alice a2") for line in ACCOUNTS]
        self.write_config_file("Accounts.txt", "".join(a + "\r\n" for a in accounts))
        self.reload()
        self.assertIn("Reload: password of alice changed", self.server.log_text())
        self.assert_refused(lambda: self.ftp("alice", "a1"), "530")
        self.ftp("alice", "a2").quit()

        self.write_config_file("Users.ini", USERS_INI + "[alice]\nRights = all, evrything\n")
        self.reload()
        self.assertTrue(wait_until(lambda: "Users.ini line" in self.server.error_text()))
        self.assertIn('Rights: unknown right "evrything"', self.server.error_text())
        ftp = self.ftp("alice", "a2")
        self.assert_refused(lambda: ftp.storbinary("STOR new.txt", io.BytesIO(b"x")))

        # Mended, the new rights hold from the session's next command.
        self.write_config_file("Users.ini", USERS_INI + "[alice]\nRights = all\n")
        self.reload()
        ftp.storbinary("STOR new.txt", io.BytesIO(b"x"))

    def assert_ended_unasked(self, ftp):
        """The server says 421 and closes without a command from the client."""
        self.assertTrue(ftp.getline().startswith("421 Account no longer available"))
        with self.assertRaises(EOFError):
            ftp.getline()

    def test_reload_ends_the_idle_sessions_of_removed_and_disabled_accounts_at_once(self):
        self.start()
        removed, disabled, kept = self.ftp("bob", "b1"), self.ftp("alice", "a1"), \
            self.ftp("carol", "c1")
        self.write_config_file("Accounts.txt",
                               "".join(a + "\r\n" for a in ACCOUNTS if not a.startswith("bob")))
        self.write_config_file("Users.ini", USERS_INI + "[alice]\nDisabled = 1\n")
        self.reload()
        self.assert_ended_unasked(removed)
        self.assert_ended_unasked(disabled)
        self.assertTrue(kept.voidcmd("NOOP").startswith("200"))
        self.assert_refused(lambda: self.ftp("bob", "b1"), "530")

    def test_reload_ends_a_removed_accounts_session_after_its_transfer(self):
        size = 32 * 1024 * 1024
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(size)
        self.start()
        ftp = self.ftp("bob", "b1")
        ftp.voidcmd("TYPE I")
        data = ftp.transfercmd("RETR big.bin")
        data.settimeout(TIMEOUT_S)
        received = len(data.recv(65536))
        self.write_config_file("Accounts.txt",
                               "".join(a + "\r\n" for a in ACCOUNTS if not a.startswith("bob")))
        self.reload()
        self.assertIn("Reload: account bob removed", self.server.log_text())
        while True:
            chunk = data.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
        data.close()
        self.assertEqual(received, size)
        self.assertTrue(ftp.getline().startswith("226"))
        self.assert_ended_unasked(ftp)
        self.assert_refused(lambda: self.ftp("bob", "b1"), "530")

    def test_a_value_that_is_not_a_number_is_said_at_start_and_at_reload(self):
        self.start(server_keys={"UploadReceipt": "yes"})
        line = ("Config.ini: [Server] UploadReceipt=yes is not a number; "
                "taken as its default, 0\n")

        def said():
            with open(self.server.stderr_path) as f:
                return sum(1 for text in f if text.endswith(line))

        self.assertTrue(wait_until(lambda: said() == 1), self.server.diagnostics())
        ftp = self.ftp("bob", "b1")
        self.assertEqual(ftp.storbinary("STOR plain.txt", io.BytesIO(b"x")),
                         "226 Closing data connection.")
        self.reload()
        self.assertTrue(wait_until(lambda: said() == 2), self.server.diagnostics())

    def test_reload_says_which_new_keys_wait_for_a_restart_and_leaves_them(self):
        self.start()
        write_config(self.work, self.server.port, self.root, ACCOUNTS, ["Hello"],
                     {"Server": {"Extensions": 1, "Anonymous": 1, "IdleTimeout": 300,
                                 "AtomicUploads": 1, "UploadReceipt": 1}})
        self.reload()
        log = self.server.log_text()
        self.assertIn('Reload: [Server] IdleTimeout "0" -> "300"\n', log)
        self.assertIn('Reload: [Server] AtomicUploads "0" -> "1" needs a restart', log)
        self.assertIn('Reload: [Server] UploadReceipt "0" -> "1" needs a restart', log)
        ftp = self.ftp("bob", "b1")
        reply = ftp.storbinary("STOR r.txt", io.BytesIO(b"r"))
        self.assertTrue(reply.startswith("226") and "SHA-256" not in reply, reply)

    def test_reload_gives_the_next_tls_session_the_renewed_certificate(self):
        self.start(tls=True)

        def certificate():
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            ftp = ftplib.FTP_TLS(context=context)
            ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
            ftp.auth()
            der = ftp.sock.getpeercert(binary_form=True)
            ftp.close()
            return der

        before = certificate()
        make_certificate(os.path.join(self.work, "Config"))
        self.reload()
        self.assertNotIn("Reload failed", self.server.log_text())
        self.assertNotEqual(certificate(), before)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: accounts_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
