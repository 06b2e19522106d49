#!/usr/bin/env python3
"""Several connections and mirrors: curl and aria2c against nginx on loopback.

One nginx process serves the same random file from several HTTPS ports:
one whose every connection is held to 20 MiB/s (nginx's limit_rate is per
connection), one without a limit, and four mirrors at 8, 4 and 1 MiB/s and
one that stalls after 100 MiB (limit_rate_after, then one byte a second).
A fifth mirror serves a copy with one byte flipped in one piece. It runs:

  limited     curl, aria2c -x4 -s4 -k4M           (the 20 MiB/s server)
  unlimited   curl, aria2c -x4 -s4 -k4M           (no limit)
  mirrors     aria2c -x4 -s8 -k4M --metalink-file (8, 4, 1 MiB/s and the stall)
  flipped     aria2c -x4 -s8 -k4M --metalink-file (the same with the 8 MiB/s
              mirror serving the flipped byte)

and reports, per case, the median throughput, CPU time per GiB (user +
system, from wait4), peak memory (VmHWM), whether the file is byte-identical
and how many bytes the servers sent beyond the file's size (from nginx's
access log). The program's own figures go in the column left open until its
scheduler runs several connections.
"""

import argparse
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

MIB = 1 << 20
PIECE = 4 * MIB


def wait_for_quiet(limit, wait):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        with open("/proc/loadavg") as f:
            if float(f.read().split()[0]) < limit:
                break
        time.sleep(2)
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def make_file(path, size):
    """Random bytes; returns the SHA-256 and the SHA-1 of every 4 MiB piece."""
    whole = hashlib.sha256()
    pieces = []
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = os.urandom(min(PIECE, left))
            f.write(chunk)
            whole.update(chunk)
            pieces.append(hashlib.sha1(chunk).hexdigest())
            left -= len(chunk)
    return whole.hexdigest(), pieces


def metalink(name, size, sha256, pieces, urls):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<metalink xmlns="urn:ietf:params:xml:ns:metalink">',
           f'  <file name="{name}">', f"    <size>{size}</size>", f'    <hash type="sha-256">{sha256}</hash>',
           f'    <pieces length="{PIECE}" type="sha-1">']
    out += [f"      <hash>{p}</hash>" for p in pieces]
    out.append("    </pieces>")
    out += [f'    <url priority="{i + 1}">{u}</url>' for i, u in enumerate(urls)]
    out += ["  </file>", "</metalink>", ""]
    return "\n".join(out)


class Nginx:
    # name: (root, nginx directives of its own)
    def __init__(self, root, key, cert, servers, stall_after_mib):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.ports = {name: free_port() for name in servers}
        self.log = os.path.join(root, "access.log")
        conf = os.path.join(root, "nginx.conf")
        user = "user root;" if os.geteuid() == 0 else ""
        blocks = []
        for name, (www, rules) in servers.items():
            rules = rules.replace("STALL", f"{stall_after_mib}m")
            blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.ports[name]} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
    {rules}
  }}""")
        with open(conf, "w") as f:
            f.write(f"""
{user}
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format sent '$server_port $status $body_bytes_sent';
  access_log {self.log} sent;
  client_body_temp_path {root}/body; proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;
  sendfile on; tcp_nopush on; keepalive_timeout 5;
  types {{ application/octet-stream iso; application/metalink4+xml meta4; }}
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
                    time.sleep(0.05)
            else:
                raise RuntimeError("nginx did not start; see " + root + "/error.log")

    def origin(self, name):
        return f"https://127.0.0.1:{self.ports[name]}"

    def log_offset(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def bytes_sent_since(self, offset):
        # nginx writes a request's line when it ends; a moment for the last.
        time.sleep(0.5)
        total = 0
        with open(self.log) as f:
            f.seek(offset)
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    total += int(parts[2])
        return total

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run(command, timeout):
    """Runs a download; seconds, CPU and peak memory, or None past the timeout."""
    begin = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = [0]

    def watch():
        while proc.returncode is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.05)

    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    watcher = threading.Thread(target=watch)
    watcher.start()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    timer.cancel()
    watcher.join()
    seconds = time.monotonic() - begin
    if status != 0:
        return {"failed": True, "seconds": seconds, "status": status, "stderr": proc.stderr.read().decode()[-400:]}
    result = {"failed": False, "seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "peak_rss_mib": peak[0] / 1024}
    # korvela_bench_transfer reports on one line of JSON: the time from the
    # last byte to the file in place among it.
    lines = proc.stdout.read().decode(errors="replace").strip().splitlines()
    if lines and lines[-1].startswith("{"):
        try:
            result["ours"] = json.loads(lines[-1])
        except ValueError:
            pass
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--stall-after-mib", type=int, default=100)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=900, help="seconds before a download counts as stuck")
    parser.add_argument("--cases", default="limited,unlimited,mirrors,flipped")
    parser.add_argument("--load-limit", type=float, default=0.7)
    parser.add_argument("--load-wait", type=float, default=0)
    parser.add_argument("--json")
    parser.add_argument("--ours", help="korvela_bench_transfer: the program's own transfer, headless")
    args = parser.parse_args()
    size = args.size_mib * MIB
    cases = args.cases.split(",")

    scratch = tempfile.mkdtemp(prefix="korvela-multi-source-bench-", dir="/dev/shm")
    os.chmod(scratch, 0o755)
    nginx = None
    results = []
    try:
        key, cert = make_certificate(scratch)
        www, flipped_www = os.path.join(scratch, "www"), os.path.join(scratch, "www-flipped")
        os.makedirs(www)
        sha256, pieces = make_file(os.path.join(www, "bench.iso"), size)
        # The same file with one byte flipped in the middle of the tenth
        # piece (or the middle piece of a small file).
        os.makedirs(flipped_www)
        shutil.copyfile(os.path.join(www, "bench.iso"), os.path.join(flipped_www, "bench.iso"))
        flip_at = min(9, len(pieces) // 2) * PIECE + PIECE // 2
        with open(os.path.join(flipped_www, "bench.iso"), "r+b") as f:
            f.seek(flip_at)
            byte = f.read(1)
            f.seek(flip_at)
            f.write(bytes([byte[0] ^ 0xFF]))
        for path in (www, flipped_www):
            os.chmod(path, 0o755)
        servers = {
            "limited": (www, "limit_rate 20m;"),
            "unlimited": (www, ""),
            "m8": (www, "limit_rate 8m;"),
            "m4": (www, "limit_rate 4m;"),
            "m1": (www, "limit_rate 1m;"),
            "stall": (www, "limit_rate_after STALL; limit_rate 1;"),
            "m8flipped": (flipped_www, "limit_rate 8m;"),
        }
        nginx = Nginx(os.path.join(scratch, "nginx"), key, cert, servers, args.stall_after_mib)
        metalinks = {}
        for case, first in (("mirrors", "m8"), ("flipped", "m8flipped")):
            path = os.path.join(scratch, f"{case}.meta4")
            urls = [nginx.origin(n) + "/bench.iso" for n in (first, "m4", "m1", "stall")]
            with open(path, "w") as f:
                f.write(metalink("bench.iso", size, sha256, pieces, urls))
            metalinks[case] = path

        def command(tool, case, folder):
            target = os.path.join(folder, "bench.iso")
            if tool == "curl":
                return ["curl", "-fsS", "--cacert", cert, "-o", target, nginx.origin(case) + "/bench.iso"]
            if tool == "ours":
                # The real TransferManager with its default options (four
                # connections per host at most), the GUI thread stood in for.
                return [args.ours, nginx.origin(case) + "/bench.iso", folder, cert]
            common = ["aria2c", "--ca-certificate", cert, "-d", folder, "--file-allocation=none",
                      "--console-log-level=warn", "--summary-interval=0", "--allow-overwrite=true"]
            if case in metalinks:
                return common + ["-x4", "-s8", "-k4M", "--metalink-file", metalinks[case]]
            return common + ["-x4", "-s4", "-k4M", "-o", "bench.iso", nginx.origin(case) + "/bench.iso"]

        plan = []
        for case in cases:
            tools = ("curl", "aria2c") if case in ("limited", "unlimited") else ("aria2c",)
            # Mirrors are not ours to fetch yet: only the cases of one server.
            if args.ours and case in ("limited", "unlimited"):
                tools += ("ours",)
            plan += [(case, tool) for tool in tools]
        counter = 0
        for round_ in range(args.runs):
            for case, tool in plan:
                load = wait_for_quiet(args.load_limit, args.load_wait)
                counter += 1
                folder = os.path.join(scratch, f"run-{counter}")
                os.makedirs(folder)
                offset = nginx.log_offset()
                result = run(command(tool, case, folder), args.timeout)
                result.update(case=case, tool=tool, round=round_, load=load)
                if not result["failed"]:
                    target = os.path.join(folder, "bench.iso")
                    result["identical"] = subprocess.run(["cmp", "-s", os.path.join(www, "bench.iso"),
                                                          target]).returncode == 0
                    result["mib_s"] = size / MIB / result["seconds"]
                    result["cpu_per_gib"] = result["cpu"] / (size / (1 << 30))
                result["extra_mib"] = (nginx.bytes_sent_since(offset) - size) / MIB
                shutil.rmtree(folder)
                results.append(result)
                if result["failed"]:
                    print(f"{case:9} {tool:6} failed after {result['seconds']:.0f} s: {result.get('stderr', '')}",
                          flush=True)
                else:
                    print(f"{case:9} {tool:6} {result['mib_s']:7.1f} MiB/s, CPU {result['cpu_per_gib']:.2f} s/GiB, "
                          f"peak {result['peak_rss_mib']:.0f} MiB, extra {result['extra_mib']:.1f} MiB, "
                          f"identical {result['identical']}, load {load:.2f}"
                          + (f", last byte to placed {result['ours']['last_byte_to_placed_seconds']:.2f} s, "
                             f"backlog then {result['ours']['backlog_at_last_byte'] / MIB:.1f} MiB "
                             f"(at most {result['ours']['most_backlog'] / MIB:.1f})"
                             if "last_byte_to_placed_seconds" in result.get("ours", {}) else ""), flush=True)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print(f"| case ({args.size_mib} MiB) | tool | MiB/s | CPU s/GiB | peak MiB | extra MiB | identical | ours |")
    print("|---|---|---|---|---|---|---|---|")
    for case, tool in plan:
        done = [r for r in results if r["case"] == case and r["tool"] == tool and not r["failed"]]
        if not done:
            print(f"| {case} | {tool} | did not finish | | | | | |")
            continue
        med = lambda key: statistics.median(r[key] for r in done)
        # The program's speed as a share of this tool's, where it ran.
        mine = [r["mib_s"] for r in results if r["case"] == case and r["tool"] == "ours" and not r["failed"]]
        share = f"{statistics.median(mine) / med('mib_s'):.2f}x" if mine and tool != "ours" else "(open)"
        if tool == "ours":
            share = "-"
        print(f"| {case} | {tool} | {med('mib_s'):.1f} | {med('cpu_per_gib'):.2f} | {med('peak_rss_mib'):.0f} | "
              f"{med('extra_mib'):.1f} | {all(r['identical'] for r in done)} | {share} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
