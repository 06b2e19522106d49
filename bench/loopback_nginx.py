#!/usr/bin/env python3
"""The loopback HTTPS servers of the benches: one nginx, its throw-away certificate.

Shared by transfer_speed.py, multi_source.py and click_speed.py (and, from the
shell, click_speed.sh for its certificate):

  make_certificate(folder, host)   a key and a self-signed certificate for an
                                   IP address or a host name, one day long
  Nginx(root, key, cert, servers)  one nginx in the foreground with one HTTPS
                                   server block per Server, each on its own
                                   loopback port, waited for until all listen
  wait_for_quiet(limit, wait)      the 1-minute load, after waiting at most
                                   `wait` seconds for it to drop under `limit`
  make_random_file(path, size)     random bytes, returned pieces' digests

    python3 bench/loopback_nginx.py certificate FOLDER HOST [--ca]

writes FOLDER/key.pem and FOLDER/cert.pem from the shell.
"""

import argparse
import hashlib
import ipaddress
import os
import socket
import subprocess
import time
from dataclasses import dataclass

MIB = 1 << 20


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_for_quiet(limit, wait):
    deadline = time.monotonic() + wait
    while load1() >= limit and time.monotonic() < deadline:
        time.sleep(2)
    return load1()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder, host="127.0.0.1", ca=False):
    """A key and a certificate for `host` (an IP address or a DNS name, or
    several of them separated by commas); with `ca` it may also stand in a
    trust store as an authority."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    names = []
    for name in host.split(","):
        try:
            ipaddress.ip_address(name)
            names.append(f"IP:{name}")
        except ValueError:
            names.append(f"DNS:{name}")
    alt = "subjectAltName=" + ",".join(names)
    host = host.split(",")[0]
    extra = ["-addext", "basicConstraints=critical,CA:TRUE"] if ca else []
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", f"/CN={host}", "-addext", alt] + extra,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def make_random_file(path, size, piece=16 * MIB, piece_digest=None):
    """Writes `size` random bytes; returns the SHA-256 of the whole and, with
    `piece_digest` (a hashlib name), the digest of every `piece` bytes."""
    whole = hashlib.sha256()
    pieces = []
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = os.urandom(min(piece, left))
            f.write(chunk)
            whole.update(chunk)
            if piece_digest:
                pieces.append(hashlib.new(piece_digest, chunk).hexdigest())
            left -= len(chunk)
    return whole.hexdigest(), pieces


@dataclass
class Server:
    """One HTTPS server block: what it serves and the directives of its own
    (limit_rate, locations, add_header ...). Port 0 takes a free one."""
    root: str
    directives: str = ""
    port: int = 0
    server_name: str = ""


class Nginx:
    """One nginx for a bench: `servers` maps names to Server. `log_format`
    (nginx's log_format body) turns the access log on, in root/access.log."""

    def __init__(self, root, key, cert, servers, workers=1, log_format=None,
                 types="application/octet-stream iso;"):
        self.root = root
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        self.ports = {name: server.port or free_port() for name, server in servers.items()}
        self.log = os.path.join(root, "access.log")
        blocks = []
        for name, server in servers.items():
            named = f"server_name {server.server_name};" if server.server_name else ""
            blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.ports[name]} ssl;
    {named}
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {server.root};
    {server.directives}
  }}""")
        access = f"log_format bench '{log_format}';\n  access_log {self.log} bench;" if log_format else "access_log off;"
        # As root the workers run as root too, so they can read files in a
        # folder that only root may enter.
        user = "user root;" if os.geteuid() == 0 else ""
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
{user}
worker_processes {workers};
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 256; }}
http {{
  {access}
  client_body_temp_path {root}/body; proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;
  sendfile on; tcp_nopush on; keepalive_timeout 5;
  types {{ {types} }}
  {"".join(blocks)}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for port in self.ports.values():
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    if self.proc.poll() is not None:
                        break
                    time.sleep(0.05)
            else:
                self.stop()
                raise RuntimeError("nginx did not start; see " + root + "/error.log")
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start; see " + root + "/error.log")

    def origin(self, name, host="127.0.0.1"):
        return f"https://{host}:{self.ports[name]}"

    def log_offset(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def log_lines_since(self, offset):
        try:
            with open(self.log) as f:
                f.seek(offset)
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description="The benches' throw-away certificate, from the shell")
    sub = parser.add_subparsers(dest="command", required=True)
    certificate = sub.add_parser("certificate")
    certificate.add_argument("folder")
    certificate.add_argument("host", help="a name or an address, or several separated by commas")
    certificate.add_argument("--ca", action="store_true", help="also an authority, for a trust store")
    args = parser.parse_args()
    make_certificate(args.folder, args.host, args.ca)


if __name__ == "__main__":
    main()
