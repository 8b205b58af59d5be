#!/usr/bin/env python3
"""End-to-end tests of [Server] AtomicUploads on the built qntftpd: a watcher of the folder
(inotify) never finds a part of an upload under its name, a failed upload leaves the name as it
was (or, with 2, what arrived of a new file), APPE and REST work on a copy, STOU takes a free
name only when complete, and leftovers of an earlier run go at start-up.

Usage: atomic_uploads_test.py PATH_TO_QNTFTPD [unittest options]
Every loop is bounded, every wait has a deadline and each client call a timeout.
"""

import ctypes
import ftplib
import hashlib
import io
import os
import select
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from qntftpd_process import ServerProcess, ftp_login, write_config  # noqa: E402

QNTFTPD = None
TIMEOUT = 30  # seconds for any one client call or wait
USER, PASSWORD = "alice", "Wonderland"
HIDDEN_PREFIX = ".qnt-new-"
OLD = b"the old version, complete"
# Sent before a failure: so much more than the socket buffers of both ends hold (the
# client's is made small) that the server has written megabytes once sendall returns.
PART = bytes(range(256)) * (8 * 4096)  # 8 MiB
CLIENT_SEND_BUFFER = 64 * 1024
KEPT_AT_LEAST = 1 << 20

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE = 0x2, 0x4, 0x8
IN_MOVED_TO, IN_CREATE = 0x80, 0x100


class Watcher:
    """An inotify watch on one folder (through libc, which Python's standard library does
    not wrap) and a thread that, at every event that names a file, reads that file at once
    and keeps what it found: (name, content)."""

    MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.folder = folder
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(folder), self.MASK) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.seen = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        pending = b""
        while True:
            stopping = self.stopping.is_set()  # read before the last look
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    pending += os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    pass
            while len(pending) >= 16:
                _, _, _, length = struct.unpack_from("iIII", pending)
                if len(pending) < 16 + length:
                    break
                name = pending[16:16 + length].rstrip(b"\0").decode()
                pending = pending[16 + length:]
                if name and not name.startswith(HIDDEN_PREFIX):
                    try:
                        with open(os.path.join(self.folder, name), "rb") as f:
                            self.seen.append((name, f.read()))
                    except FileNotFoundError:
                        pass
            if stopping and not ready:
                return

    def stop(self):
        """Ends the watch once the events so far are read; what was seen."""
        self.stopping.set()
        self.thread.join(TIMEOUT)
        os.close(self.fd)
        if self.thread.is_alive():
            raise AssertionError("the watcher did not end")
        return self.seen


def reply(ftp):
    """The next reply line, whatever its code."""
    try:
        return ftp.getresp()
    except ftplib.Error as e:
        return str(e)


def hidden_names(folder):
    return [name for name in os.listdir(folder) if name.startswith(HIDDEN_PREFIX)]


def visible_names(folder):
    return [name for name in os.listdir(folder) if not name.startswith(HIDDEN_PREFIX)]


class AtomicUploadsTest(unittest.TestCase):

    def serve(self, mode, prepare=None, more=None):
        """A server with AtomicUploads=`mode` (0: the key left out) and the [Server] keys of
        `more` on a fresh root, which `prepare(root)` fills before the start; the root."""
        work = os.path.realpath(tempfile.mkdtemp(prefix="qnt-atomic-"))
        root = os.path.join(work, "served")
        os.makedirs(root)
        if prepare:
            prepare(root)
        server = ServerProcess(QNTFTPD, work, TIMEOUT, TIMEOUT)
        settings = {"Server": {**({"AtomicUploads": mode} if mode else {}), **(more or {})}}
        server.start_or_remove(lambda port: write_config(
            work, port, "served", [f"{USER} {PASSWORD} Alice"], ["Hello."], settings))
        self.addCleanup(server.stop_and_remove)
        self.server = server
        return root

    def login(self):
        ftp = ftp_login(self, self.server.port, USER, PASSWORD, TIMEOUT)
        ftp.voidcmd("TYPE I")
        return ftp

    @staticmethod
    def start_upload(ftp, command, rest=None):
        """The data connection of `command`, with the first PART sent on it."""
        data = ftp.transfercmd(command, rest)
        data.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, CLIENT_SEND_BUFFER)
        data.sendall(PART)
        return data

    @staticmethod
    def fail_upload(ftp, data, how):
        """Ends the upload on `data` without success: "abort" (ABOR) or "cut" (a reset of
        the data connection); the replies."""
        if how == "abort":
            ftp.sock.sendall(b"ABOR\r\n")
            replies = [reply(ftp), reply(ftp)]
            data.close()
            return replies
        data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        return [reply(ftp)]

    def test_a_watcher_never_sees_a_part_of_an_upload_under_its_name(self):
        root = self.serve(1)
        contents = {f"f{i}.bin": bytes([i]) * ((1 + i % 4) << 18) for i in range(50)}
        for i in range(0, 50, 2):  # every other upload replaces a file
            with open(os.path.join(root, f"f{i}.bin"), "wb") as f:
                f.write(OLD)
        watcher = Watcher(root)
        try:
            clients = [self.login() for _ in contents]
            failures = []

            def upload(ftp, name, content):
                try:
                    ftp.storbinary("STOR " + name, io.BytesIO(content), blocksize=32768)
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append((name, repr(e)))
            threads = [threading.Thread(target=upload, args=(ftp, name, content))
                       for ftp, (name, content) in zip(clients, contents.items())]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(TIMEOUT)
            self.assertFalse(any(thread.is_alive() for thread in threads))
        finally:
            seen = watcher.stop()
        self.assertEqual(failures, [])
        partial = [(name, len(content)) for name, content in seen
                   if content not in (OLD, contents[name])]
        self.assertEqual(partial, [], "parts of uploads under their names")
        # The watch did see every name arrive, complete.
        self.assertEqual({name for name, content in seen if content == contents[name]},
                         set(contents))
        for name, content in contents.items():
            with open(os.path.join(root, name), "rb") as f:
                self.assertEqual(f.read(), content, name)
        self.assertEqual(hidden_names(root), [])

    def test_the_name_appears_only_at_the_end_and_only_in_place_without_the_key(self):
        # In place, the watcher takes the part that has arrived for the file: the check
        # above does catch what atomic uploads prevent.
        for mode in (0, 1):
            with self.subTest(mode=mode):
                root = self.serve(mode)
                watcher = Watcher(root)
                try:
                    ftp, other = self.login(), self.login()
                    data = self.start_upload(ftp, "STOR paused.bin")
                    deadline = time.monotonic() + TIMEOUT
                    while mode == 0 and time.monotonic() < deadline and not any(
                            name == "paused.bin" for name, _ in watcher.seen):
                        time.sleep(0.01)
                    self.assertEqual(os.path.exists(os.path.join(root, "paused.bin")), mode == 0)
                    self.assertEqual("paused.bin" in other.nlst(), mode == 0)
                    data.sendall(b"the end")
                    data.close()
                    self.assertEqual(reply(ftp)[:3], "226")
                finally:
                    seen = watcher.stop()
                partial = [len(content) for name, content in seen
                           if name == "paused.bin" and content != PART + b"the end"]
                self.assertEqual(bool(partial), mode == 0, partial)
                with open(os.path.join(root, "paused.bin"), "rb") as f:
                    self.assertEqual(f.read(), PART + b"the end")

    def test_a_failed_upload_leaves_the_name_as_it_was_or_keeps_what_arrived(self):
        # (mode, an old file there, what the name holds afterwards): "old", "part" (a prefix
        # of what was sent, KEPT_AT_LEAST bytes or more) or None (no file).
        cases = [(0, True, "part"), (0, False, "part"),
                 (1, True, "old"), (1, False, None),
                 (2, True, "old"), (2, False, "part")]
        for mode in (0, 1, 2):
            root = self.serve(mode)
            ftp = self.login()
            for case_mode, existed, want in cases:
                if case_mode != mode:
                    continue
                for how in ("abort", "cut"):
                    with self.subTest(mode=mode, existed=existed, how=how):
                        name = f"{how}-{'old' if existed else 'new'}.bin"
                        path = os.path.join(root, name)
                        if existed:
                            with open(path, "wb") as f:
                                f.write(OLD)
                        data = self.start_upload(ftp, "STOR " + name)
                        replies = self.fail_upload(ftp, data, how)
                        self.assertEqual([r[:3] for r in replies],
                                         ["426", "226"] if how == "abort" else ["426"])
                        if want is None:
                            self.assertFalse(os.path.exists(path))
                            continue
                        with open(path, "rb") as f:
                            content = f.read()
                        if want == "old":
                            self.assertEqual(content, OLD)
                        else:
                            self.assertGreaterEqual(len(content), KEPT_AT_LEAST)
                            self.assertEqual(content, PART[:len(content)])
            self.assertEqual(hidden_names(root), [])
            self.assertEqual(ftp.sendcmd("NOOP")[:3], "200")

    def test_append_and_resume_write_on_a_copy(self):
        root = self.serve(2)
        ftp = self.login()
        log = os.path.join(root, "log.txt")
        with open(log, "wb") as f:
            f.write(OLD)
        # APPE: the old version stays whole, and readable, until the append is complete.
        data = self.start_upload(ftp, "APPE log.txt")
        with open(log, "rb") as f:
            self.assertEqual(f.read(), OLD)
        data.close()
        self.assertEqual(reply(ftp)[:3], "226")
        with open(log, "rb") as f:
            self.assertEqual(f.read(), OLD + PART)
        # A failed APPE appends nothing.
        data = self.start_upload(ftp, "APPE log.txt")
        self.fail_upload(ftp, data, "cut")
        with open(log, "rb") as f:
            self.assertEqual(f.read(), OLD + PART)

        # A new file that was cut keeps what arrived (AtomicUploads=2), and REST resumes it.
        whole = PART + bytes(reversed(PART))
        data = self.start_upload(ftp, "STOR big.bin")
        self.fail_upload(ftp, data, "cut")
        kept = ftp.size("big.bin")
        self.assertGreaterEqual(kept, KEPT_AT_LEAST)
        # A resume that fails leaves the part as it was, ready for the next one.
        data = self.start_upload(ftp, "STOR big.bin", rest=kept)
        self.fail_upload(ftp, data, "abort")
        self.assertEqual(ftp.size("big.bin"), kept)
        ftp.storbinary("STOR big.bin", io.BytesIO(whole[kept:]), rest=kept)
        with open(os.path.join(root, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), whole)
        # REST within an existing file keeps what lies before the offset, as in place.
        ftp.storbinary("STOR log.txt", io.BytesIO(b"NEW"), rest=4)
        with open(log, "rb") as f:
            self.assertEqual(f.read(), OLD[:4] + b"NEW")
        self.assertEqual(hidden_names(root), [])

    def test_stou_takes_a_free_name_only_when_complete(self):
        for mode in (1, 2):
            with self.subTest(mode=mode):
                root = self.serve(mode)
                ftp = self.login()
                data = self.start_upload(ftp, "STOU")
                self.assertEqual(visible_names(root), [])
                self.assertEqual(self.login().nlst(), [".", ".."])
                data.close()
                self.assertEqual(reply(ftp)[:3], "226")
                names = visible_names(root)
                self.assertEqual(len(names), 1, names)
                self.assertRegex(names[0], r"^Tmp\d+$")
                with open(os.path.join(root, names[0]), "rb") as f:
                    self.assertEqual(f.read(), PART)
                # A cut STOU leaves nothing, or (2) what arrived under a free name.
                data = self.start_upload(ftp, "STOU")
                self.fail_upload(ftp, data, "cut")
                after = sorted(set(visible_names(root)) - set(names))
                self.assertEqual(len(after), 0 if mode == 1 else 1, after)

    def test_an_upload_with_a_receipt_takes_its_name_too(self):
        root = self.serve(1, more={"UploadReceipt": 1})
        ftp = self.login()
        done = ftp.storbinary("STOR r.bin", io.BytesIO(PART))
        self.assertEqual(done, "226 Transfer complete: %d bytes, SHA-256 %s"
                         % (len(PART), hashlib.sha256(PART).hexdigest()))
        with open(os.path.join(root, "r.bin"), "rb") as f:
            self.assertEqual(f.read(), PART)
        data = self.start_upload(ftp, "STOR cut.bin")
        self.fail_upload(ftp, data, "cut")
        self.assertEqual(os.listdir(root), ["r.bin"])

    def test_leftovers_go_at_start_up_and_temporary_names_name_nothing(self):
        leftovers = [".qnt-new-0123456789abcdef", "pub/.qnt-new-fedcba9876543210"]

        def prepare(root):
            os.makedirs(os.path.join(root, "pub"))
            for name in leftovers:
                with open(os.path.join(root, name), "wb") as f:
                    f.write(b"half of an upload")
        root = self.serve(1, prepare)
        self.assertEqual(hidden_names(root) + hidden_names(os.path.join(root, "pub")), [])
        log = self.server.log_text().splitlines()
        for name in leftovers:
            self.assertIn(f'Removed leftover upload file "{root}/{name}"', log)

        # A temporary file of a running upload (the kind a file system without unnamed
        # files gets) is out of every client's reach.
        planted = ".qnt-new-00000000000000aa"
        with open(os.path.join(root, "pub", planted), "wb") as f:
            f.write(b"half")
        ftp = self.login()
        ftp.cwd("/pub")
        self.assertNotIn(planted, ftp.nlst())
        for command in (f"RETR {planted}", f"DELE {planted}", f"SIZE {planted}",
                        f"STOR {planted}", f"MKD {planted}"):
            with self.subTest(command=command):
                ftp.sendcmd("PASV")
                self.assertEqual(self.raw_code(ftp, command), "550")
        with open(os.path.join(root, "pub", planted), "rb") as f:
            self.assertEqual(f.read(), b"half")

    @staticmethod
    def raw_code(ftp, command):
        ftp.sock.sendall(command.encode() + b"\r\n")
        return reply(ftp)[:3]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: atomic_uploads_test.py PATH_TO_QNTFTPD [unittest options]")
    QNTFTPD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
