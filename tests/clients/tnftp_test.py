"""tnftp (NetBSD ftp) against qntftpd: a STAT listing on the control connection read as one
reply, so that the commands after it get their own replies.
"""

import subprocess

import client_harness as h


class TnftpTest(h.ServerTestCase):

    def session(self, commands):
        """Runs tnftp with `commands` on its standard input; returns what it printed."""
        script = "".join(line + "\n" for line in
                         [f"user {h.USER} {h.PASSWORD}"] + commands + ["quit"])
        try:
            result = subprocess.run(["tnftp", "-n", "-v", "127.0.0.1", str(self.server.port)],
                                    cwd=self.scratch, input=script.encode(), capture_output=True,
                                    timeout=h.CLIENT_TIMEOUT_S, start_new_session=True)
        except subprocess.TimeoutExpired as e:
            self.fail(f"tnftp did not finish within {h.CLIENT_TIMEOUT_S} s\n"
                      + self._client_report(e.stdout, e.stderr, None))
        return result.stdout.decode(errors="replace").splitlines()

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


if __name__ == "__main__":
    h.main()
