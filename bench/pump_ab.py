#!/usr/bin/env python3
"""Headless A/B of builds of korvela_bench_transfer against one nginx over
HTTPS on loopback, beside curl, interleaved round after round.

  python3 bench/pump_ab.py --bin A=PATH --bin B=PATH [--size-mib 1024]
          [--rounds 4] [--folder /var/tmp] [--connections 1] [--sync-curl]

The served file is on /dev/shm; every download goes into a fresh folder
under --folder (a disk by default), removed after the run. --connections 1
holds ours to one connection, which is how curl fetches. Prints the data
rate of each run (MiB/s over the run's wall time) and each build's median.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback_nginx  # noqa: E402

MIB = 1 << 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--folder", default="/var/tmp")
    parser.add_argument("--connections", type=int, default=0)
    parser.add_argument("--sync-curl", action="store_true", help="also curl then sync of its file")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.bin]
    root = tempfile.mkdtemp(prefix="pump-ab-", dir="/dev/shm")
    key, cert = loopback_nginx.make_certificate(root)
    serve = os.path.join(root, "www")
    os.makedirs(serve)
    os.chmod(serve, 0o755)
    loopback_nginx.make_random_file(os.path.join(serve, "f.iso"), args.size_mib * MIB)
    nginx = loopback_nginx.Nginx(os.path.join(root, "n"), key, cert, {"www": loopback_nginx.Server(serve)})
    url = nginx.origin("www") + "/f.iso"
    rates = {name: [] for name, _ in builds}
    rates["curl"] = []
    if args.sync_curl:
        rates["curl+sync"] = []
    try:
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else list(reversed(builds))
            for name, path in order:
                folder = tempfile.mkdtemp(prefix="pump-ab-", dir=args.folder)
                extra = ["--connections", str(args.connections)] if args.connections else []
                begin = time.monotonic()
                out = subprocess.run([path, url, folder, cert] + extra, check=True, capture_output=True,
                                     text=True).stdout
                wall = time.monotonic() - begin
                result = json.loads(out)
                shutil.rmtree(folder)
                rate = args.size_mib / wall
                rates[name].append(rate)
                print(f"round {r} {name}: {rate:.0f} MiB/s (own wall {result.get('wall', 0):.2f} s,"
                      f" cpu {result.get('user', 0) + result.get('sys', 0):.2f} s)", flush=True)
            tools = [("curl", "curl -fsS --cacert \"$1\" -o \"$2\" \"$3\"")]
            if args.sync_curl:
                tools.append(("curl+sync", "curl -fsS --cacert \"$1\" -o \"$2\" \"$3\" && sync \"$2\""))
            for name, script in tools:
                folder = tempfile.mkdtemp(prefix="pump-ab-", dir=args.folder)
                begin = time.monotonic()
                subprocess.run(["sh", "-c", script, "sh", cert, os.path.join(folder, "f.iso"), url], check=True)
                wall = time.monotonic() - begin
                shutil.rmtree(folder)
                rates[name].append(args.size_mib / wall)
                print(f"round {r} {name}: {args.size_mib / wall:.0f} MiB/s", flush=True)
    finally:
        nginx.stop()
        shutil.rmtree(root, ignore_errors=True)
    for name, values in rates.items():
        print(f"{name}: median {statistics.median(values):.0f} MiB/s, range {min(values):.0f}-{max(values):.0f},"
              f" n={len(values)}")


if __name__ == "__main__":
    main()
