"""lftp against qntftpd: a nested tree mirrored down and back up, passive and active.

The server speaks plain RFC 959 (no FEAT, EPSV, MLSD, MDTM or TLS), so lftp is told
not to reach for those extensions; each setting says why.
"""

import os

import client_harness as h

SETTINGS = [
    # Stop at the first failing command and exit non-zero instead of going on.
    "set cmd:fail-exit yes",
    # lftp retries a failed operation up to 1000 times by default; give up quickly.
    "set net:max-retries 2",
    "set net:reconnect-interval-base 1",
    "set net:reconnect-interval-max 2",
    # A control or data connection silent for this long counts as failed, not as a hang.
    "set net:timeout 20",
    # FEAT answers 502: do not ask for the extension list.
    "set ftp:use-feat no",
    # No EPSV: open passive data connections with PASV.
    "set ftp:prefer-epsv no",
    # No MLSD: read folders with LIST and parse its Unix-style lines.
    "set ftp:use-mlsd no",
    # No AUTH TLS: stay on the plain control connection.
    "set ftp:ssl-allow no",
    # MDTM is not implemented: take file times from the listing.
    "set ftp:use-mdtm no",
    # Every listing comes from the server, never from lftp's cache of an earlier one.
    "set cache:enable no",
]


class LftpMirrorTest(h.ServerTestCase):

    settings = SETTINGS

    def mirror_down_and_up(self, passive):
        mode = "passive" if passive else "active"
        tree = self.server.path("tree")
        h.make_tree(tree)
        down = os.path.join(self.scratch, "down")
        trace = os.path.join(self.scratch, "lftp-trace.txt")
        script = os.path.join(self.scratch, "mirror.lftp")
        with open(script, "w") as f:
            f.write("\n".join(self.settings + [
                f"set ftp:passive-mode {'on' if passive else 'off'}",
                f"debug -t -o {trace} 9",  # the protocol exchange, shown when a step fails
                f"open -u {h.USER},{h.PASSWORD} ftp://127.0.0.1:{self.server.port}",
                # The server keeps no permissions (every entry lists as rwxrwxrwx).
                f"mirror --no-perms --parallel=4 /tree {down}",
                f"mirror -R --no-perms --parallel=4 {down} /back",
                "bye",
            ]) + "\n")
        self.run_client(["lftp", "-f", script], transcript=trace, what=f"lftp mirror ({mode})")
        self.assertNoStall(trace, mode)
        self.check_trace(trace, mode)

        problems = h.compare_trees(tree, down)
        self.assertEqual(problems, [], f"mirror down ({mode}) differs from the served tree\n"
                         + h.tail(trace, 60))
        problems = h.compare_trees(down, self.server.path("back"))
        self.assertEqual(problems, [], f"mirror -R ({mode}) differs from the local tree\n"
                         + h.tail(trace, 60))

    def check_trace(self, trace, mode):
        """What else the protocol exchange must show."""

    def assertNoStall(self, trace, mode):
        """lftp's retries would hide a command the server left unanswered: each is a failure."""
        with open(trace, errors="replace") as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            if "Timeout - reconnecting" in line or "Delaying before reconnect" in line:
                context = "\n".join(lines[max(0, i - 25):i + 1])
                self.fail(f"lftp ({mode}) stalled and reconnected; the exchange before it:\n"
                          f"{context}\n" + self.server.diagnostics())

    def test_mirror_round_trip_in_passive_mode(self):
        self.mirror_down_and_up(passive=True)

    def test_mirror_round_trip_in_active_mode(self):
        self.mirror_down_and_up(passive=False)


class LftpPipelinedMirrorTest(LftpMirrorTest):
    """The same mirrors with lftp sending its commands in packs (TYPE, SIZE, PASV and RETR
    at once, before any of their replies), so that a reply the server gave out of step or
    left out would show as a stall or a wrong file."""

    settings = SETTINGS + ["set ftp:sync-mode off"]


class LftpResumeTest(h.ServerTestCase):

    def test_put_continue_completes_an_interrupted_upload(self):
        data = h.pattern_bytes(3 * (1 << 20) + 11, 12)
        with open(os.path.join(self.scratch, "big"), "wb") as f:
            f.write(data)
        self.server.put("big", data[:1234567])  # what the interrupted upload left
        trace = os.path.join(self.scratch, "lftp-trace.txt")
        script = os.path.join(self.scratch, "resume.lftp")
        with open(script, "w") as f:
            f.write("\n".join(SETTINGS + [
                f"debug -t -o {trace} 9",
                f"open -u {h.USER},{h.PASSWORD} ftp://127.0.0.1:{self.server.port}",
                # SIZE for what the server holds, then REST at that size and STOR of the rest.
                "put -c big",
                "bye",
            ]) + "\n")
        self.run_client(["lftp", "-f", script], transcript=trace, what="lftp put -c")
        self.assertSameFile(self.server.path("big"), data, "upload continued with put -c")


class LftpTlsMirrorTest(LftpMirrorTest):
    """The same mirrors over TLS, control and data (every data session resumed, as
    RequireReuse demands), passive and active."""

    tls = {"Require": 1, "RequireReuse": 1}
    settings = [line for line in SETTINGS if "ssl-allow" not in line] + [
        # AUTH TLS before the log-in, and PROT P for every data connection.
        "set ftp:ssl-force yes",
        "set ftp:ssl-protect-data yes",
        # The test's certificate is self-signed.
        "set ssl:verify-certificate no",
    ]

    def check_trace(self, trace, mode):
        with open(trace, errors="replace") as f:
            text = f.read()
        self.assertIn("PROT P", text, f"lftp ({mode}) did not protect its data connections")


if __name__ == "__main__":
    h.main()
