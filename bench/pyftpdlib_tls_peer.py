"""Runs pyftpdlib with TLS (Debian's python3-pyftpdlib and python3-openssl) for the TLS
benchmark.

usage: pyftpdlib_tls_peer.py PORT ROOT USER PASSWORD CERTFILE KEYFILE
Serves ROOT on 127.0.0.1:PORT to one user with full rights; control and data connections
must use TLS. SIGTERM closes every session and exits.
"""

import logging
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, password, certfile, keyfile = sys.argv[1:7]
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = TLS_FTPHandler
    handler.certfile = certfile
    handler.keyfile = keyfile
    handler.tls_control_required = True
    handler.tls_data_required = True
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib TLS bench"
    FTPServer.max_cons = 4096
    FTPServer.max_cons_per_ip = 0
    server = FTPServer(("127.0.0.1", int(port)), handler)

    def stop(*_):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    server.serve_forever()


if __name__ == "__main__":
    main()
