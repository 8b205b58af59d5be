#!/usr/bin/env python3
"""systemd's own check of the qntftpd unit, on a copy whose ExecStart names the built
program (the installed one is checked by the package test).

Usage: service_unit_test.py UNIT_FILE QNTFTPD
Skips with exit status 77 when systemd-analyze is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    unit, program = sys.argv[1], os.path.abspath(sys.argv[2])
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("SKIPPED: systemd-analyze is not installed (Debian package systemd)")
        sys.exit(SKIPPED)
    with open(unit) as f:
        lines = f.read().splitlines()
    starts = [line for line in lines if line.startswith("ExecStart=")]
    if starts != ["ExecStart=/usr/bin/qntftpd"]:
        sys.exit("the unit should start /usr/bin/qntftpd once: %s" % starts)
    with tempfile.TemporaryDirectory(prefix="qnt-unit-") as work:
        copy = os.path.join(work, os.path.basename(unit))
        with open(copy, "w") as f:
            f.write("\n".join("ExecStart=" + program if line in starts else line
                              for line in lines) + "\n")
        result = subprocess.run([analyze, "verify", copy], capture_output=True, text=True,
                                timeout=60)
    # A setting systemd does not understand is only a warning: it fails the test too.
    if result.returncode != 0 or result.stderr.strip():
        sys.exit("systemd-analyze verify:\n" + result.stdout + result.stderr)
    print("systemd-analyze verify: no complaint")


if __name__ == "__main__":
    main()
