"""curl against qntftpd: listings, downloads, uploads, resumed transfers, quote commands.

curl is left at its defaults where they meet this server: it asks for EPSV and EPRT first
and falls back to PASV and PORT when they are refused, and it asks SIZE before a download.
"""

import os

import client_harness as h

# Sizes on both sides of the 32 KiB transfer chunk, plus empty, tiny and multi-chunk files.
SIZES = [0, 1, 32767, 32768, 32769, 3 * (1 << 20) + 5]

PASSIVE = ("passive", [])
ACTIVE = ("active", ["--ftp-port", "-"])  # PORT with the address of the control connection


class CurlTest(h.ServerTestCase):

    def curl(self, *args, check=True, what=None):
        # curl's own limits come first, so that a stall reads as curl's error message.
        return self.run_client(["curl", "-sS", "-v", "--connect-timeout", "10",
                                "--max-time", "60", *args], check=check, what=what)

    def test_lists_a_folder_in_long_and_name_only_form(self):
        self.server.put("sub/b.bin", b"x" * 1234)
        os.mkdir(self.server.path("sub", "inner"))

        long_lines = self.curl(self.url("sub/")).stdout.decode().splitlines()
        by_name = {line.split()[-1]: line for line in long_lines if line.split()}
        self.assertIn("b.bin", by_name, f"LIST output: {long_lines}")
        self.assertIn("inner", by_name, f"LIST output: {long_lines}")
        self.assertTrue(by_name["b.bin"].startswith("-"), by_name["b.bin"])
        self.assertIn("1234", by_name["b.bin"].split(), by_name["b.bin"])
        self.assertTrue(by_name["inner"].startswith("d"), by_name["inner"])

        names = self.curl("--list-only", self.url("sub/")).stdout.decode().splitlines()
        self.assertEqual(set(names) - {".", ".."}, {"b.bin", "inner"})

    def test_downloads_byte_for_byte_several_files_per_session(self):
        contents = {f"f{size}.bin": h.pattern_bytes(size, size) for size in SIZES}
        for name, data in contents.items():
            self.server.put(f"pub/{name}", data)
        for mode, mode_args in (PASSIVE, ACTIVE):
            with self.subTest(mode=mode):
                args = list(mode_args)
                for name in contents:  # one curl, one session, one transfer per file
                    args += ["-o", f"{mode}-{name}", self.url(f"pub/{name}")]
                self.curl(*args)
                for name, data in contents.items():
                    self.assertSameFile(os.path.join(self.scratch, f"{mode}-{name}"), data,
                                        f"{mode} download of {name}")

    def test_uploads_byte_for_byte_creating_the_folder(self):
        contents = {f"u{size}.bin": h.pattern_bytes(size, 1000 + size) for size in SIZES}
        for name, data in contents.items():
            with open(os.path.join(self.scratch, name), "wb") as f:
                f.write(data)
        for mode, mode_args in (PASSIVE, ACTIVE):
            with self.subTest(mode=mode):
                args = list(mode_args) + ["--ftp-create-dirs"]  # CWD fails, then MKD
                for name in contents:
                    args += ["-T", name, self.url(f"up-{mode}/{name}")]
                self.curl(*args)
                for name, data in contents.items():
                    self.assertSameFile(self.server.path(f"up-{mode}", name), data,
                                        f"{mode} upload of {name}")

    def test_upload_replaces_a_longer_existing_file(self):
        self.server.put("replace.bin", h.pattern_bytes(100000, 1))
        new = h.pattern_bytes(10, 2)
        with open(os.path.join(self.scratch, "new.bin"), "wb") as f:
            f.write(new)
        self.curl("-T", "new.bin", self.url("replace.bin"))
        self.assertSameFile(self.server.path("replace.bin"), new, "replaced file")

    def test_resumes_a_download_from_the_local_size(self):
        full = h.pattern_bytes(300000, 3)
        self.server.put("resume.bin", full)
        for have in (123457, len(full)):  # half done, and already complete
            with self.subTest(have=have):
                local = os.path.join(self.scratch, f"resume-{have}.bin")
                with open(local, "wb") as f:
                    f.write(full[:have])
                # A server that ignored REST would make curl append the whole file again.
                self.curl("-C", "-", "-o", local, self.url("resume.bin"))
                self.assertSameFile(local, full, f"download resumed at {have}")

    def test_resumes_a_download_past_two_gibibytes(self):
        # Sparse files on both sides: only the last MiB is ever written. A server that cut
        # the offset to 32 bits would send the whole file from byte 0 again.
        size = 3 << 30
        tail = h.pattern_bytes(1 << 20, 5)
        served = self.server.path("huge.bin")
        with open(served, "wb") as f:
            f.truncate(size - len(tail))
            f.seek(size - len(tail))
            f.write(tail)
        local = os.path.join(self.scratch, "huge.bin")
        with open(local, "wb") as f:
            f.truncate(size - len(tail))
        self.curl("-C", "-", "-o", local, self.url("huge.bin"))
        self.assertEqual(os.path.getsize(local), size, "resumed download's size")
        with open(local, "rb") as f:
            f.seek(size - len(tail))
            self.assertEqual(f.read(), tail, "the bytes after the offset")

    def test_completes_an_upload_by_appending(self):
        full = h.pattern_bytes(250000, 4)
        cases = [
            # curl asks SIZE for the offset, then APPEs what the server lacks.
            ("-C -", ["-C", "-", "-T", "full.bin"]),
            ("--append", ["--append", "-T", "rest.bin"]),  # APPE of the missing part
        ]
        with open(os.path.join(self.scratch, "full.bin"), "wb") as f:
            f.write(full)
        with open(os.path.join(self.scratch, "rest.bin"), "wb") as f:
            f.write(full[100000:])
        for label, args in cases:
            with self.subTest(how=label):
                name = f"partial{len(label)}.bin"
                self.server.put(name, full[:100000])
                self.curl(*args, self.url(name))
                self.assertSameFile(self.server.path(name), full, f"upload completed with {label}")

    def test_renames_with_quote_commands_after_the_transfer(self):
        self.server.put("old.txt", b"rename me\r\n")
        self.curl("-o", "listing.txt", "-Q", "-RNFR old.txt", "-Q", "-RNTO new.txt", self.url())
        self.assertFalse(os.path.exists(self.server.path("old.txt")), "old name still there")
        self.assertSameFile(self.server.path("new.txt"), b"rename me\r\n", "renamed file")

        missing = self.curl("-o", "listing2.txt", "-Q", "-RNFR ghost.txt", "-Q", "-RNTO x.txt",
                            self.url(), check=False)
        self.assertEqual(missing.returncode, 21, "curl's quote-command failure expected:\n"
                         + missing.stderr.decode(errors="replace"))
        self.assertIn("550", missing.stderr.decode(errors="replace"))
        self.assertFalse(os.path.exists(self.server.path("x.txt")))

    def test_reports_refusals_as_curl_errors(self):
        os.mkdir(self.server.path("exists"))
        with open(os.path.join(self.scratch, "x.bin"), "wb") as f:
            f.write(b"x")
        bad_login = f"ftp://{h.USER}:wrong@127.0.0.1:{self.server.port}/"
        cases = [
            # (what, curl arguments, curl's exit code for the server's refusal)
            ("download of a missing file", ["-o", "nope.bin", self.url("nope.bin")], 78),
            ("listing of a missing folder", [self.url("nodir/")], 9),
            ("upload into a missing folder", ["-T", "x.bin", self.url("nodir/x.bin")], 9),
            ("download of a folder", ["-o", "folder.bin", self.url("exists")], 78),
            ("wrong password", [bad_login], 67),
        ]
        for what, args, code in cases:
            with self.subTest(what=what):
                result = self.curl(*args, check=False, what=what)
                self.assertEqual(result.returncode, code,
                                 f"{what}: curl exit code\n"
                                 + result.stderr.decode(errors="replace")[-3000:])
        self.assertFalse(os.path.exists(self.server.path("nodir")))


if __name__ == "__main__":
    h.main()
