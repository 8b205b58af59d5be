"""tnftp (NetBSD ftp) against qntftpd: a STAT listing on the control connection read as one
reply, so that the commands after it get their own replies; with the modern command set,
mget of a pattern.
"""

import os
import subprocess

import client_harness as h


class TnftpCase(h.ServerTestCase):

    def session(self, commands):
        """Runs tnftp with `commands` on its standard input, without prompting for each
        file of an mget; returns what it printed."""
        script = "".join(line + "\n" for line in
                         [f"user {h.USER} {h.PASSWORD}"] + commands + ["quit"])
        try:
            result = subprocess.run(["tnftp", "-i", "-n", "-v", "127.0.0.1",
                                     str(self.server.port)],
                                    cwd=self.scratch, input=script.encode(), capture_output=True,
                                    timeout=h.CLIENT_TIMEOUT_S, start_new_session=True)
        except subprocess.TimeoutExpired as e:
            self.fail(f"tnftp did not finish within {h.CLIENT_TIMEOUT_S} s\n"
                      + self._client_report(e.stdout, e.stderr, None))
        return result.stdout.decode(errors="replace").splitlines()


class TnftpTest(TnftpCase):

    def test_stat_listing_is_one_reply_and_pwd_follows_it(self):
        self.server.put("a.txt", b"a")
        lines = self.session(["quote STAT .", "pwd", "cd sub", "pwd"])
        self.assertIn("211-File status okay; about to open data connection.", lines)
        end = lines.index("211 End of Status")
        listing = lines[lines.index("211-File status okay; about to open data connection.") + 1:end]
        self.assertTrue(any(line.endswith(" a.txt") for line in listing), lines)
        # The next replies are the ones to PWD and CD, not listing lines taken for them.
        self.assertEqual(lines[end + 1], "Remote directory: /", lines)
        self.assertIn("550 Directory /sub does not exist", lines[end + 2:])
        self.assertIn("221 Goodbye.", lines)



class TnftpExtensionsTest(TnftpCase):
    server_keys = {"Extensions": 1}

    def test_mget_of_a_pattern_fetches_the_matching_files(self):
        contents = {"a.txt": b"first", "b.txt": b"second", "c.bin": h.pattern_bytes(70000, 3)}
        for name, content in contents.items():
            self.server.put(name, content)
        self.server.put(".hidden", b"not matched by *")
        self.server.put("sub/d.txt", b"in a folder")
        os.mkdir(os.path.join(self.scratch, "sub"))  # where mget puts "sub/d.txt"
        lines = self.session(["mget *", "mget sub/*.txt", "mget *.zip"])
        # "*" matches neither "." nor ".." nor a hidden name; the folder "sub" is asked
        # for and refused.
        self.assertEqual(sorted(os.listdir(self.scratch)), ["a.txt", "b.txt", "c.bin", "sub"],
                         lines)
        for name, content in contents.items():
            self.assertSameFile(os.path.join(self.scratch, name), content, name)
        self.assertFalse(any(line.startswith("local: .") for line in lines), lines)
        # NLST names the files below the folder the pattern was written in.
        self.assertEqual(os.listdir(os.path.join(self.scratch, "sub")), ["d.txt"], lines)
        self.assertSameFile(os.path.join(self.scratch, "sub", "d.txt"), b"in a folder", "sub/d.txt")
        self.assertIn("/*.zip: No such file or directory.", lines)
        self.assertIn("221 Goodbye.", lines)


if __name__ == "__main__":
    h.main()
