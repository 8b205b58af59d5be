"""HAProxy in TCP mode in front of qntftpd instances that take the PROXY protocol: the
ports it needs, its configuration, and the wait for it to listen. Used by the end-to-end
balancer test and by the balancer benchmark.

Standard library only; a script finds this module through its own location.
"""

import os
import socket
import time


def free_port_block(count, hosts, attempts=200):
    """The first of `count` consecutive ports that are free on every one of `hosts`."""
    for attempt in range(attempts):
        base = 20000 + (os.getpid() * 97 + attempt * 211) % 25000
        probes = []
        try:
            for port in range(base, base + count):
                for host in hosts:
                    probe = socket.socket()
                    probes.append(probe)
                    probe.bind((host, port))
            return base
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no block of free ports")


def haproxy_config(front, front_port, source, instances, timeout_s, maxconn):
    """The text of a haproxy.cfg that takes control connections on `front`:`front_port`
    round robin to `instances` on 127.0.0.1, and each instance's passive ports on `front`
    to that instance, connecting out from `source` with a PROXY header.

    `instances` lists (control port, first passive port, last passive port, header
    keyword: "send-proxy" or "send-proxy-v2") per instance; the passive connections
    always carry a v2 header. `timeout_s` is the client and server timeout."""
    lines = ["global", f"  maxconn {maxconn}",
             "defaults", "  mode tcp", "  timeout connect 5s", f"  timeout client {timeout_s}s",
             f"  timeout server {timeout_s}s", "  retries 3", "  option redispatch",
             "frontend control", f"  bind {front}:{front_port}",
             "  default_backend instances",
             "backend instances", "  balance roundrobin"]
    for number, (port, _, _, header) in enumerate(instances, 1):
        lines.append(f"  server i{number} 127.0.0.1:{port} {header} source {source}")
    for number, (_, low, high, _) in enumerate(instances, 1):
        # No port on the server line: the connection goes to the port it came to.
        lines += [f"frontend passive{number}", f"  bind {front}:{low}-{high}",
                  f"  default_backend passive{number}",
                  f"backend passive{number}",
                  f"  server i{number} 127.0.0.1 send-proxy-v2 source {source}"]
    return "\n".join(lines) + "\n"


def wait_listening(host, port, deadline_s):
    """Whether something accepts connections on `host`:`port` within `deadline_s`."""
    deadline = time.monotonic() + deadline_s
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
