"""Runs pyftpdlib (Debian's python3-pyftpdlib) in the foreground for the benchmark.

usage: pyftpdlib_peer.py PORT ROOT USER PASSWORD [CERTFILE KEYFILE]
Serves ROOT on 127.0.0.1:PORT to one user with full rights, with the library's default
single-process asynchronous server; SIGTERM closes every session and exits. With a
certificate and its key (python3-openssl), control and data connections must use TLS.
"""

import logging
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    # Per-command log lines would cost it time the other servers (logging off) do not spend.
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    if len(sys.argv) > 6:
        from pyftpdlib.handlers import TLS_FTPHandler
        handler = TLS_FTPHandler
        handler.certfile, handler.keyfile = sys.argv[5], sys.argv[6]
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.banner = "pyftpdlib TLS bench"
    else:
        handler = FTPHandler
        handler.banner = "pyftpdlib bench"
    handler.authorizer = authorizer
    FTPServer.max_cons = 20000       # the default 512 is below the 10000 idle sessions plus probes
    FTPServer.max_cons_per_ip = 0
    server = FTPServer(("127.0.0.1", port), handler)

    def stop(*_):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    server.serve_forever()


if __name__ == "__main__":
    main()
