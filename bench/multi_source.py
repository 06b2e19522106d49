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
              mirror serving a byte flipped in the tenth piece)
  flipped-middle                                  (the same, the byte flipped in
              the middle piece)

and, on the one-server cases, aria2c with --checksum=sha-256=... (the same
hash work as ours; on the metalink cases aria2c checks the metalink's hashes
anyway). The program's own transfer (--ours) runs on every case: on the
mirror cases it starts from one server whose answer names the same metalink
aria2c is given (Link: rel=describedby), as openSUSE's servers do.

It reports, per case, the median throughput, CPU time per GiB (user +
system, from wait4), peak memory (VmHWM), whether the file is byte-identical
and how many bytes the servers sent beyond the file's size (from nginx's
access log; the metalink's own fetch is not counted).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback_nginx  # noqa: E402
from loopback_nginx import make_certificate, wait_for_quiet  # noqa: E402

MIB = 1 << 20
PIECE = 4 * MIB


def make_file(path, size):
    """Random bytes; returns the SHA-256 and the SHA-1 of every 4 MiB piece."""
    return loopback_nginx.make_random_file(path, size, PIECE, "sha1")


def metalink(name, size, sha256, pieces, urls):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<metalink xmlns="urn:ietf:params:xml:ns:metalink">',
           f'  <file name="{name}">', f"    <size>{size}</size>", f'    <hash type="sha-256">{sha256}</hash>',
           f'    <pieces length="{PIECE}" type="sha-1">']
    out += [f"      <hash>{p}</hash>" for p in pieces]
    out.append("    </pieces>")
    out += [f'    <url priority="{i + 1}">{u}</url>' for i, u in enumerate(urls)]
    out += ["  </file>", "</metalink>", ""]
    return "\n".join(out)


class Nginx(loopback_nginx.Nginx):
    """All the servers of the bench in one nginx; every request logged with
    the bytes of its body."""

    def __init__(self, root, servers):
        key, cert = make_certificate(os.path.dirname(root))
        super().__init__(root, key, cert, servers, workers=2,
                         log_format="$server_port $status $body_bytes_sent $uri $http_range",
                         types="application/octet-stream iso; application/metalink4+xml meta4;")
        self.cert = cert

    def bytes_sent_since(self, offset, watched=None):
        """The file's bytes sent since `offset` of the log, the number of
        metalink fetches (not counted in the bytes), the MiB each server
        sent and, for `watched` (server, byte offset), how many times that
        server sent that byte."""
        # nginx writes a request's line when it ends; a moment for the last.
        time.sleep(0.5)
        total = metalinks = watched_sent = 0
        per_port = {}
        for line in self.log_lines_since(offset):
            parts = line.split()
            if len(parts) != 5:
                continue
            if parts[3].endswith(".meta4"):
                metalinks += 1
                continue
            port, sent = int(parts[0]), int(parts[2])
            total += sent
            per_port[port] = per_port.get(port, 0) + sent
            if watched and port == self.ports[watched[0]]:
                # "bytes=FIRST-" or "bytes=FIRST-LAST"; none: from byte 0.
                first = int(parts[4][6:].split("-")[0]) if parts[4].startswith("bytes=") else 0
                if first <= watched[1] < first + sent:
                    watched_sent += 1
        by_server = {name: per_port.get(port, 0) / MIB for name, port in self.ports.items() if per_port.get(port)}
        return total, metalinks, by_server, watched_sent


def link_to_metalink(origin, name):
    """The RFC 6249 header naming a metalink, as nginx adds it to a file's answer."""
    return f"add_header Link '<{origin}/{name}>; rel=describedby; type=\"application/metalink4+xml\"' always;"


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
    # What the tools print is a few lines, read once they have ended.
    stdout = proc.stdout.read().decode(errors="replace")
    if status != 0:
        return {"failed": True, "seconds": seconds, "status": status, "stderr": proc.stderr.read().decode()[-400:]}
    result = {"failed": False, "seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime,
              "peak_rss_mib": peak[0] / 1024}
    # korvela_bench_transfer reports on one line of JSON.
    lines = stdout.strip().splitlines()
    if lines and lines[-1].startswith("{"):
        try:
            result["ours"] = json.loads(lines[-1])
        except ValueError:
            pass
    return result


ONE_SERVER = ("limited", "unlimited")
MIRROR_CASES = ("mirrors", "flipped", "flipped-middle")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--mirror-size-mib", type=int, help="the file of the mirror cases (default: --size-mib)")
    parser.add_argument("--stall-after-mib", type=int, default=100)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=900, help="seconds before a download counts as stuck")
    parser.add_argument("--cases", default="limited,unlimited,mirrors,flipped,flipped-middle")
    parser.add_argument("--tools", default="curl,aria2c,aria2c+sha256,ours",
                        help="which tools run (ours only with --ours)")
    parser.add_argument("--load-limit", type=float, default=0.7)
    parser.add_argument("--load-wait", type=float, default=0)
    parser.add_argument("--json")
    parser.add_argument("--ours", help="korvela_bench_transfer: the program's own transfer, headless")
    args = parser.parse_args()
    sizes = {case: (args.mirror_size_mib or args.size_mib) * MIB if case in MIRROR_CASES else args.size_mib * MIB
             for case in ONE_SERVER + MIRROR_CASES}
    cases = args.cases.split(",")
    wanted = set(args.tools.split(","))

    scratch = tempfile.mkdtemp(prefix="korvela-multi-source-bench-", dir="/dev/shm")
    os.chmod(scratch, 0o755)
    nginx = None
    results = []
    try:
        # www: the one-server cases; mirror-www and flipped-www: the mirrors'
        # file (its own size) and its copy with one byte flipped. All are
        # called bench.iso, the name the metalinks give.
        www, mirror_www, flipped_www = (os.path.join(scratch, n) for n in ("www", "mirror-www", "flipped-www"))
        for path in (www, mirror_www, flipped_www):
            os.makedirs(path)
            os.chmod(path, 0o755)
        served = {}
        if any(c in ONE_SERVER for c in cases):
            make_file(os.path.join(www, "bench.iso"), sizes["limited"])
            served.update({c: os.path.join(www, "bench.iso") for c in ONE_SERVER})
        sha256 = pieces = None
        flip_pieces = {}
        flipped_now = [None]

        def flip(case):
            """The flipped copy's byte flipped in the piece of `case`, and
            the one flipped before put back."""
            if flipped_now[0] == flip_pieces[case] * PIECE + PIECE // 2:
                return
            with open(os.path.join(flipped_www, "bench.iso"), "r+b") as f:
                for at in (flipped_now[0], flip_pieces[case] * PIECE + PIECE // 2):
                    if at is None:
                        continue
                    f.seek(at)
                    byte = f.read(1)
                    f.seek(at)
                    f.write(bytes([byte[0] ^ 0xFF]))
            flipped_now[0] = flip_pieces[case] * PIECE + PIECE // 2
        if any(c in MIRROR_CASES for c in cases):
            size = sizes["mirrors"]
            sha256, pieces = make_file(os.path.join(mirror_www, "bench.iso"), size)
            served.update({c: os.path.join(mirror_www, "bench.iso") for c in MIRROR_CASES})
            # The same file with one byte flipped in the middle of one piece,
            # flipped again before each case: the tenth piece on flipped
            # (aria2c's connection to m8flipped starts at byte 0 and meets
            # it; ours has the front of the file from its original), the
            # middle one on flipped-middle (which ours fetches from a
            # mirror, and aria2c may not).
            shutil.copyfile(os.path.join(mirror_www, "bench.iso"), os.path.join(flipped_www, "bench.iso"))
            flip_pieces = {"flipped": min(9, len(pieces) // 2), "flipped-middle": len(pieces) // 2}
        ports = {name: loopback_nginx.free_port() for name in ("limited", "unlimited", "m8", "m4", "m1", "stall",
                                                                 "m8flipped")}
        origin = {name: f"https://127.0.0.1:{port}" for name, port in ports.items()}
        # Where the program starts on the mirror cases: a server whose answer
        # names the metalink aria2c is given. On mirrors that is m8, the
        # first mirror by priority. On flipped it is m4 at an address of its
        # own (/flipped/bench.iso), so that the damaged copy is a mirror's,
        # not the original's, and both tools use the same four servers; the
        # link is on that address only, so that m4's answers in the mirrors
        # case name no other metalink.
        mirrors_link = f"location = /bench.iso {{ {link_to_metalink(origin['m8'], 'mirrors.meta4')} }}"
        flipped_link = (f"location = /flipped/bench.iso {{ alias {mirror_www}/bench.iso; "
                        f"{link_to_metalink(origin['m4'], 'flipped.meta4')} }}")
        start_at = {"mirrors": origin["m8"] + "/bench.iso", "flipped": origin["m4"] + "/flipped/bench.iso",
                    "flipped-middle": origin["m4"] + "/flipped/bench.iso"}
        Server = loopback_nginx.Server
        stall = f"limit_rate_after {args.stall_after_mib}m; limit_rate 1;"
        servers = {
            "limited": Server(www, "limit_rate 20m;", ports["limited"]),
            "unlimited": Server(www, "", ports["unlimited"]),
            "m8": Server(mirror_www, "limit_rate 8m; " + mirrors_link, ports["m8"]),
            "m4": Server(mirror_www, "limit_rate 4m; " + flipped_link, ports["m4"]),
            "m1": Server(mirror_www, "limit_rate 1m;", ports["m1"]),
            "stall": Server(mirror_www, stall, ports["stall"]),
            "m8flipped": Server(flipped_www, "limit_rate 8m;", ports["m8flipped"]),
        }
        metalinks = {}
        if sha256:
            for case, first in (("mirrors", "m8"), ("flipped", "m8flipped")):
                path = os.path.join(mirror_www, f"{case}.meta4")
                urls = [origin[n] + "/bench.iso" for n in (first, "m4", "m1", "stall")]
                with open(path, "w") as f:
                    f.write(metalink("bench.iso", sizes[case], sha256, pieces, urls))
                metalinks[case] = path
            metalinks["flipped-middle"] = metalinks["flipped"]
        nginx = Nginx(os.path.join(scratch, "nginx"), servers)
        cert = nginx.cert
        digests = {c: sha256 for c in MIRROR_CASES}
        if "aria2c+sha256" in wanted and any(c in ONE_SERVER for c in cases):
            whole = subprocess.run(["sha256sum", os.path.join(www, "bench.iso")], check=True, capture_output=True,
                                   text=True).stdout.split()[0]
            digests.update({c: whole for c in ONE_SERVER})

        def command(tool, case, folder):
            target = os.path.join(folder, "bench.iso")
            if tool == "curl":
                return ["curl", "-fsS", "--cacert", cert, "-o", target, origin[case] + "/bench.iso"]
            if tool == "ours":
                # The real TransferManager with its default options (four
                # connections per host at most), the GUI thread stood in for.
                return [args.ours, start_at.get(case, origin.get(case, "") + "/bench.iso"), folder, cert]
            common = ["aria2c", "--ca-certificate", cert, "-d", folder, "--file-allocation=none",
                      "--console-log-level=warn", "--summary-interval=0", "--allow-overwrite=true"]
            if case in metalinks:
                return common + ["-x4", "-s8", "-k4M", "--metalink-file", metalinks[case]]
            hashed = [f"--checksum=sha-256={digests[case]}"] if tool == "aria2c+sha256" else []
            return common + hashed + ["-x4", "-s4", "-k4M", "-o", "bench.iso", origin[case] + "/bench.iso"]

        plan = []
        for case in cases:
            tools = ("curl", "aria2c", "aria2c+sha256") if case in ONE_SERVER else ("aria2c",)
            if args.ours:
                tools += ("ours",)
            plan += [(case, tool) for tool in tools if tool in wanted]
        counter = 0
        for round_ in range(args.runs):
            for case, tool in plan:
                size = sizes[case]
                load = wait_for_quiet(args.load_limit, args.load_wait)
                counter += 1
                folder = os.path.join(scratch, f"run-{counter}")
                os.makedirs(folder)
                if case in flip_pieces:
                    flip(case)
                offset = nginx.log_offset()
                result = run(command(tool, case, folder), args.timeout)
                result.update(case=case, tool=tool, round=round_, load=load, size_mib=size // MIB)
                if not result["failed"]:
                    target = os.path.join(folder, "bench.iso")
                    result["identical"] = subprocess.run(["cmp", "-s", served[case], target]).returncode == 0
                    result["mib_s"] = size / MIB / result["seconds"]
                    result["cpu_per_gib"] = result["cpu"] / (size / (1 << 30))
                watched = ("m8flipped", flipped_now[0]) if case in flip_pieces else None
                sent, metalink_fetches, by_server, damaged_sent = nginx.bytes_sent_since(offset, watched)
                result["extra_mib"] = (sent - size) / MIB
                result["metalink_fetches"] = metalink_fetches
                result["mib_by_server"] = by_server
                if watched:
                    result["damaged_piece_sent"] = damaged_sent
                shutil.rmtree(folder)
                results.append(result)
                if result["failed"]:
                    print(f"{case:9} {tool:13} failed after {result['seconds']:.0f} s, extra "
                          f"{result['extra_mib']:.1f} MiB: {result.get('stderr', '')}", flush=True)
                else:
                    print(f"{case:9} {tool:13} {result['mib_s']:7.1f} MiB/s, CPU {result['cpu_per_gib']:.2f} s/GiB, "
                          f"peak {result['peak_rss_mib']:.0f} MiB, extra {result['extra_mib']:.1f} MiB, "
                          f"identical {result['identical']}, metalink fetches {metalink_fetches}, load {load:.2f}"
                          + (f", last byte to placed {result['ours']['last_byte_to_placed_seconds']:.2f} s, "
                             f"backlog then {result['ours']['backlog_at_last_byte'] / MIB:.1f} MiB "
                             f"(at most {result['ours']['most_backlog'] / MIB:.1f})"
                             if "last_byte_to_placed_seconds" in result.get("ours", {}) else ""), flush=True)
                if case in MIRROR_CASES:
                    print("          MiB by server: " + ", ".join(f"{n} {m:.0f}" for n, m in by_server.items())
                          + (f"; the flipped byte sent {damaged_sent} times" if watched else ""), flush=True)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("| case | MiB | tool | MiB/s | CPU s/GiB | peak MiB | extra MiB | identical | ours against it |")
    print("|---|---|---|---|---|---|---|---|---|")
    for case, tool in plan:
        done = [r for r in results if r["case"] == case and r["tool"] == tool and not r["failed"]]
        if not done:
            print(f"| {case} | {sizes[case] // MIB} | {tool} | did not finish | | | | | |")
            continue
        med = lambda key: statistics.median(r[key] for r in done)
        # The program's speed as a share of this tool's, where it ran.
        mine = [r["mib_s"] for r in results if r["case"] == case and r["tool"] == "ours" and not r["failed"]]
        share = f"{statistics.median(mine) / med('mib_s'):.2f}x" if mine and tool != "ours" else ""
        print(f"| {case} | {sizes[case] // MIB} | {tool} | {med('mib_s'):.1f} | {med('cpu_per_gib'):.2f} | "
              f"{med('peak_rss_mib'):.0f} | {med('extra_mib'):.1f} | "
              f"{'yes' if all(r['identical'] for r in done) else 'no'} | {share} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
