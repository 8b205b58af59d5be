"""Today's clients against qntftpd with the modern command set and shared downloads on
(Extensions=1, SharedDownloads=1): rclone, lftp, curl and ncftp keep file times through
MLSD, MDTM and MFMT; ftplib reads MLSD; 64 sessions download one file at the same moment.
"""

import calendar
import ftplib
import io
import os
import threading

import client_harness as h

# A tree whose files carry times of earlier years, to the second (the resolution of
# FTP's time values), and one of today.
OLD_TIMES = {
    "old.txt": calendar.timegm((2003, 3, 2, 14, 5, 9)),
    "docs/report.pdf": calendar.timegm((2001, 5, 6, 7, 8, 9)),
    "docs/deeper/notes.txt": calendar.timegm((2019, 1, 2, 3, 4, 5)),
    "docs/name with blanks.txt": calendar.timegm((1999, 12, 31, 23, 59, 59)),
}
TODAY = "today.bin"

CONCURRENT_SESSIONS = 64
TIMEOUT_S = 30


def make_dated_tree(top):
    """The files of OLD_TIMES (with their times) and TODAY under `top`; returns the
    relative names."""
    names = []
    for i, (relative, stamp) in enumerate(sorted(OLD_TIMES.items())):
        path = os.path.join(top, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(h.pattern_bytes(1000 + 37 * i, i))
        os.utime(path, (stamp, stamp))
        names.append(relative)
    with open(os.path.join(top, TODAY), "wb") as f:
        f.write(h.pattern_bytes(70000, 99))
    names.append(TODAY)
    return names


class ExtensionsTestCase(h.ServerTestCase):
    SETTINGS = {"Server": {"Extensions": 1, "SharedDownloads": 1}}

    def assertSameTimes(self, want_top, got_top, names, what):
        """Every file of `names` has the same modification time, to the second, in both trees."""
        wrong = []
        for name in names:
            want = int(os.stat(os.path.join(want_top, name)).st_mtime)
            got = int(os.stat(os.path.join(got_top, name)).st_mtime)
            if want != got:
                wrong.append(f"{name}: {got} instead of {want}")
        self.assertEqual(wrong, [], f"{what}: times not kept\n" + self.server.diagnostics())

    def assertSameTree(self, want_top, got_top, what):
        self.assertEqual(h.compare_trees(want_top, got_top), [],
                         f"{what}: trees differ\n" + self.server.diagnostics())


class RcloneTest(ExtensionsTestCase):

    def rclone(self, *args):
        obscured = self.run_client(["rclone", "--config", os.devnull, "obscure", h.PASSWORD]
                                   ).stdout.decode().strip()
        remote = (f":ftp,host=127.0.0.1,port={self.server.port},user={h.USER},"
                  f"pass={obscured}:")
        argv = ["rclone", "--config", os.devnull, "--contimeout", "10s", "--timeout", "30s",
                "--low-level-retries", "1", "--retries", "1", "-v"]
        argv += [a.replace("REMOTE:", remote) for a in args]
        result = self.run_client(argv, what="rclone " + " ".join(args))
        log = result.stderr.decode(errors="replace")
        errors = [line for line in log.splitlines() if "ERROR" in line]
        self.assertEqual(errors, [], f"rclone {' '.join(args)} logged errors:\n{log}\n"
                         + self.server.diagnostics())
        return log

    def test_sync_up_and_down_and_check_keep_times(self):
        local = os.path.join(self.scratch, "local")
        names = make_dated_tree(local)
        self.rclone("sync", local, "REMOTE:/synced")
        self.assertSameTree(local, self.server.path("synced"), "sync up")
        self.assertSameTimes(local, self.server.path("synced"), names, "sync up")

        down = os.path.join(self.scratch, "down")
        self.rclone("sync", "REMOTE:/synced", down)
        self.assertSameTree(local, down, "sync down")
        self.assertSameTimes(local, down, names, "sync down")

        # Without hashes over FTP, check compares the bytes it downloads.
        self.rclone("check", "--download", local, "REMOTE:/synced")
        # Sizes and times match, so a second sync copies nothing.
        stores = self.server.log_text().count("Store File")
        log = self.rclone("sync", local, "REMOTE:/synced")
        self.assertEqual(self.server.log_text().count("Store File"), stores,
                         f"the second sync uploaded again:\n{log}")


class LftpTest(ExtensionsTestCase):

    def test_mirror_both_ways_keeps_times(self):
        tree = self.server.path("tree")
        names = make_dated_tree(tree)
        down = os.path.join(self.scratch, "down")
        trace = os.path.join(self.scratch, "lftp-trace.txt")
        script = os.path.join(self.scratch, "mirror.lftp")
        # lftp's own defaults: it reads FEAT, lists with MLSD and sets times with MFMT.
        with open(script, "w") as f:
            f.write("\n".join([
                "set cmd:fail-exit yes",
                "set net:max-retries 2",
                "set net:timeout 20",
                "set cache:enable no",
                f"debug -t -o {trace} 9",
                f"open -u {h.USER},{h.PASSWORD} ftp://127.0.0.1:{self.server.port}",
                f"mirror --no-perms /tree {down}",
                f"mirror -R --no-perms {down} /back",
                "bye",
            ]) + "\n")
        self.run_client(["lftp", "-f", script], transcript=trace, what="lftp mirror")
        self.assertSameTree(tree, down, "mirror down")
        self.assertSameTimes(tree, down, names, "mirror down")
        self.assertSameTree(down, self.server.path("back"), "mirror -R")
        self.assertSameTimes(down, self.server.path("back"), names, "mirror -R")


class CurlTest(ExtensionsTestCase):

    def test_remote_time_is_kept(self):
        self.server.put("old.txt", b"from long ago\r\n")
        stamp = OLD_TIMES["old.txt"]
        os.utime(self.server.path("old.txt"), (stamp, stamp))
        self.run_client(["curl", "-sS", "--connect-timeout", "10", "--max-time", "60", "-R",
                         "-o", "old.txt", self.url("old.txt")])
        self.assertEqual(int(os.stat(os.path.join(self.scratch, "old.txt")).st_mtime), stamp)


class NcftpTest(ExtensionsTestCase):

    def test_recursive_get_copies_a_tree(self):
        tree = self.server.path("tree")
        make_dated_tree(tree)
        down = os.path.join(self.scratch, "down")
        os.mkdir(down)
        # -T: no server-side tar; -t: ncftp's own time-out.
        self.run_client(["ncftpget", "-T", "-t", "20", "-R", "-u", h.USER, "-p", h.PASSWORD,
                         "-P", str(self.server.port), "127.0.0.1", down, "/tree"])
        self.assertSameTree(tree, os.path.join(down, "tree"), "ncftpget -R")


class FtplibTest(ExtensionsTestCase):

    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.server.port, timeout=TIMEOUT_S)
        self.addCleanup(ftp.close)
        ftp.login(h.USER, h.PASSWORD)
        return ftp

    def test_mlsd_gives_the_facts_of_each_entry(self):
        make_dated_tree(self.server.path("tree"))
        ftp = self.connect()
        entries = dict(ftp.mlsd("/tree"))
        self.assertEqual(entries["."]["type"], "cdir")
        self.assertEqual(entries[".."]["type"], "pdir")
        self.assertEqual(entries["docs"]["type"], "dir")
        old = entries["old.txt"]
        self.assertEqual(old["type"], "file")
        self.assertEqual(int(old["size"]), os.path.getsize(self.server.path("tree", "old.txt")))
        self.assertEqual(old["modify"], "20030302140509")
        self.assertEqual(set(entries) - {".", ".."}, {"docs", "old.txt", TODAY})
        # Only the facts asked for.
        ftp.sendcmd("OPTS MLST type;size;")
        size = os.path.getsize(self.server.path("tree", "docs", "deeper", "notes.txt"))
        self.assertEqual(dict(ftp.mlsd("/tree/docs/deeper"))["notes.txt"],
                         {"type": "file", "size": str(size)})

    def test_many_sessions_download_one_file_at_once(self):
        content = h.pattern_bytes(3 * (1 << 20) + 11, 64)
        self.server.put("shared.bin", content)
        sessions = [self.connect() for _ in range(CONCURRENT_SESSIONS)]
        for ftp in sessions:
            ftp.voidcmd("TYPE I")
        start = threading.Barrier(CONCURRENT_SESSIONS, timeout=TIMEOUT_S)
        results = [None] * CONCURRENT_SESSIONS

        def download(index):
            chunks = []
            try:
                start.wait()
                sessions[index].retrbinary("RETR shared.bin", chunks.append)
                results[index] = b"".join(chunks)
            except (ftplib.Error, OSError, threading.BrokenBarrierError) as e:
                results[index] = e

        threads = [threading.Thread(target=download, args=(i,))
                   for i in range(CONCURRENT_SESSIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TIMEOUT_S * 4)
        self.assertFalse(any(thread.is_alive() for thread in threads), "a download hangs")
        failures = [f"session {i}: {r if not isinstance(r, bytes) else f'{len(r)} bytes'}"
                    for i, r in enumerate(results) if r != content]
        self.assertEqual(failures, [], "downloads that did not get the whole file\n"
                         + self.server.diagnostics())
        # Once they are done, an upload of that name gets the file again.
        sessions[0].storbinary("STOR shared.bin", io.BytesIO(b"new"))
        self.assertEqual(self.server.read("shared.bin"), b"new")


if __name__ == "__main__":
    h.main()
