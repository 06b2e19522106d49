#!/usr/bin/env python3
"""Our transfer against curl from one nginx over HTTPS on loopback.

For every size, runs ours and curl in turns (ours, curl, ours, ...), each
writing to a fresh folder on /dev/shm, and reports medians: throughput,
CPU time (user + system, from getrusage) per GiB, and peak memory growth.
The first download of ours of each size is compared with the served file.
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
from loopback_nginx import make_certificate, make_random_file, wait_for_quiet  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20


def make_file(path, size):
    make_random_file(path, size)


class Nginx(loopback_nginx.Nginx):
    """One server: the files at full speed, and under /throttled/ at 10 MiB/s."""

    def __init__(self, root, key, cert):
        self.serve = os.path.join(root, "www")
        os.makedirs(self.serve)
        os.chmod(self.serve, 0o755)
        directives = f"location /throttled/ {{ alias {self.serve}/; limit_rate 10m; }}"
        super().__init__(root, key, cert, {"www": loopback_nginx.Server(self.serve, directives)})
        self.port = self.ports["www"]
        self.origin = super().origin("www")


def run_ours(binary, url, folder, cert, speed_samples=False, checked=False):
    os.makedirs(folder)
    command = [binary, url, folder, cert] + (["--speed-samples"] if speed_samples else []) + \
        (["--checked"] if checked else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    result = json.loads(out)
    result["cpu"] = result["user"] + result["sys"]
    result["rss_growth_mib"] = (result["peak_rss_kib"] - result["rss_before_kib"]) / 1024
    result["rss_growth_during_mib"] = (result["peak_rss_kib"] - result["rss_at_first_data_kib"]) / 1024
    return result


def run_curl(url, folder, cert, checked=False):
    os.makedirs(folder)
    target = os.path.join(folder, "bench.iso")
    begin = time.monotonic()
    # Checked: curl, then sha256sum of the file it wrote, as one shell whose
    # children's CPU is all counted.
    command = ["sh", "-c", 'curl -fsS --cacert "$1" -o "$2" "$3" && sha256sum "$2" >/dev/null', "sh", cert, target,
               url] if checked else ["curl", "-fsS", "--cacert", cert, "-o", target, url]
    proc = subprocess.Popen(command)
    # curl's peak memory from its own /proc figures (ru_maxrss would count
    # this forked Python's memory from before the exec).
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
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    watcher.join()
    seconds = time.monotonic() - begin
    if status != 0:
        raise RuntimeError("curl failed")
    return {"bytes": os.path.getsize(target), "seconds": seconds, "user": usage.ru_utime, "sys": usage.ru_stime,
            "cpu": usage.ru_utime + usage.ru_stime, "peak_rss_kib": peak[0], "file": target}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--variant", action="append", default=[],
                        help="NAME=BINARY: another build's korvela_bench_transfer, run in the same turns")
    parser.add_argument("--checked", action="store_true",
                        help="ours with the checksum check until the SHA-256 is known; curl followed by sha256sum")
    parser.add_argument("--sizes-gib", default="1,4")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--load-limit", type=float, default=0.7)
    parser.add_argument("--load-wait", type=float, default=0)
    parser.add_argument("--throttled-mib", type=int, default=100,
                        help="size of the file fetched from the server's 10 MiB/s location (0: none)")
    parser.add_argument("--json")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes_gib.split(",")]
    binaries = {"ours": args.bin}
    for variant in args.variant:
        name, binary = variant.split("=", 1)
        binaries[name] = binary
    kinds = list(binaries) + ["curl"]

    scratch = tempfile.mkdtemp(prefix="korvela-transfer-bench-", dir="/dev/shm")
    nginx = None
    runs = []
    try:
        key, cert = make_certificate(scratch)
        nginx = Nginx(os.path.join(scratch, "nginx"), key, cert)
        for size in sizes:
            make_file(os.path.join(nginx.serve, f"image-{size}g.iso"), size * GIB)
        if args.throttled_mib:
            make_file(os.path.join(nginx.serve, "throttled.iso"), args.throttled_mib * MIB)
        served_sha256 = {}
        if args.checked:
            for size in sizes:
                served_sha256[size] = subprocess.run(["sha256sum", os.path.join(nginx.serve, f"image-{size}g.iso")],
                                                     check=True, capture_output=True, text=True).stdout.split()[0]
        counter = 0
        for round_ in range(args.runs):
            for size in sizes:
                served = os.path.join(nginx.serve, f"image-{size}g.iso")
                url = f"{nginx.origin}/image-{size}g.iso"
                for kind in kinds:
                    load = wait_for_quiet(args.load_limit, args.load_wait)
                    counter += 1
                    folder = os.path.join(scratch, f"run-{counter}")
                    result = run_ours(binaries[kind], url, folder, cert, checked=args.checked) \
                        if kind in binaries else run_curl(url, folder, cert, args.checked)
                    if result["bytes"] != size * GIB:
                        raise RuntimeError(f"{kind} got {result['bytes']} bytes")
                    if kind in binaries and args.checked:
                        result["digest_right"] = result.get("sha256") == served_sha256[size]
                    if kind in binaries and round_ == 0:
                        result["identical"] = subprocess.run(["cmp", "-s", served, result["file"]]).returncode == 0
                    result.update(kind=kind, size_gib=size, round=round_, load=load,
                                  mib_s=result["bytes"] / MIB / result["seconds"],
                                  cpu_per_gib=result["cpu"] / size)
                    shutil.rmtree(folder)
                    runs.append(result)
                    print(f"{kind:4} {size} GiB: {result['mib_s']:7.1f} MiB/s, CPU {result['cpu']:.2f} s "
                          f"({result['cpu_per_gib']:.2f} s/GiB), load {load:.2f}", flush=True)
        throttled = None
        if args.throttled_mib:
            wait_for_quiet(args.load_limit, args.load_wait)
            folder = os.path.join(scratch, "throttled")
            throttled = run_ours(args.bin, f"{nginx.origin}/throttled/throttled.iso", folder, cert, True)
            shutil.rmtree(folder)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    for variant in binaries:
        if variant == "ours":
            continue
        for size in sizes:
            rows = [r for r in runs if r["kind"] == variant and r["size_gib"] == size]
            ours = [r for r in runs if r["kind"] == "ours" and r["size_gib"] == size]
            med = lambda rows, key: statistics.median(r[key] for r in rows)
            print(f"{variant} {size} GiB: {med(rows, 'mib_s'):.1f} MiB/s (ours {med(ours, 'mib_s'):.1f}), "
                  f"CPU {med(rows, 'cpu_per_gib'):.3f} s/GiB (ours {med(ours, 'cpu_per_gib'):.3f}), "
                  f"longest task {max(r['longest_task_ms'] for r in rows):.2f} ms "
                  f"(ours {max(r['longest_task_ms'] for r in ours):.2f}), growth after the first data "
                  f"{med(rows, 'rss_growth_during_mib'):.1f} MiB (ours {med(ours, 'rss_growth_during_mib'):.1f})")
    print("| size | ours MiB/s | curl MiB/s | ours/curl | ours CPU s/GiB | curl CPU s/GiB | CPU ours/curl | "
          "ours peak RSS growth from start (MiB) | ours growth after the first data (MiB) | curl peak RSS (MiB) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size in sizes:
        ours = [r for r in runs if r["kind"] == "ours" and r["size_gib"] == size]
        curl = [r for r in runs if r["kind"] == "curl" and r["size_gib"] == size]
        med = lambda rows, key: statistics.median(r[key] for r in rows)
        print(f"| {size} GiB | {med(ours, 'mib_s'):.1f} | {med(curl, 'mib_s'):.1f} | "
              f"{med(ours, 'mib_s') / med(curl, 'mib_s'):.3f} | {med(ours, 'cpu_per_gib'):.3f} | "
              f"{med(curl, 'cpu_per_gib'):.3f} | {med(ours, 'cpu_per_gib') / med(curl, 'cpu_per_gib'):.3f} | "
              f"{med(ours, 'rss_growth_mib'):.1f} | {med(ours, 'rss_growth_during_mib'):.1f} | "
              f"{med(curl, 'peak_rss_kib') / 1024:.1f} |")
    if args.checked:
        right = all(r.get("digest_right", True) for r in runs)
        print(f"checked runs: every SHA-256 the builds gave is the served file's: {right}")
    identical = all(r.get("identical", True) for r in runs)
    print(f"\nfirst download of each size byte-identical to the served file: {identical}")
    tasks = [r["tasks"] / r["seconds"] for r in runs if r["kind"] == "ours"]
    longest = max(r["longest_task_ms"] for r in runs if r["kind"] == "ours")
    print(f"ours: tasks posted to the GUI thread per second, median {statistics.median(tasks):.1f}; "
          f"longest task {longest:.2f} ms")
    if throttled:
        # The figures the row shows once the first 2 s have passed (the
        # speed is averaged over the last 3 s).
        steady = [s for s in throttled["speed_samples"] if s[0] >= 2.0 and s[1] > 0]
        speeds = [s[1] / MIB for s in steady]
        lefts = [s[2] for s in steady]
        mean = statistics.mean(speeds)
        print(f"\nthrottled to 10 MiB/s by nginx ({args.throttled_mib} MiB, {throttled['seconds']:.1f} s): "
              f"speed shown {min(speeds):.2f}-{max(speeds):.2f} MiB/s (mean {mean:.2f}, "
              f"largest deviation {max(abs(v - mean) for v in speeds) / mean * 100:.1f} %); "
              f"time left shown, every 0.5 s: {lefts}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": runs, "throttled": throttled}, f, indent=1)


if __name__ == "__main__":
    main()
