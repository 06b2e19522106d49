#!/usr/bin/python3
"""The whole program downloading 1 and 4 GiB, timed from the click on a link.

Runs inside the namespace click_speed.sh makes (loopback only; the first
page's host on 127.0.0.1; the throw-away certificate in the system trust
store), under Xvfb and a D-Bus session with the accessibility bus. For each
size and round, in turns: ours (the installed program of this tree), old (the
previous main's), curl -o + sha256sum, curl -o. Writes JSON with every run and
prints a Markdown table of medians.

Per run of a program: the time from the click (xdotool, a real pointer event
through XTEST) to the moment the finished file is in the download folder
(polled every 5 ms) and to the moment the downloads window shows its SHA-256
(accessibility tree, polled every 50 ms once the file is in place); CPU
(utime + stime of the whole process tree, sampled right before the click and
when the file is in place); RSS and PSS of the tree before the click, every
100 ms during the download, and at the end; the GUI thread's longest stall
(an accessibility round trip to the program's root object every 10 ms, made
by a separate process); start-up to the first paint (bench/paint_watch.c);
and every request nginx answered, with what each one cost the server.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver import Tree, descendants, all_parents, reap, stop  # noqa: E402
import loopback_nginx  # noqa: E402
from loopback_nginx import load1, wait_for_quiet as wait_quiet  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20
HOST = "www.linuxmint.com"
# The catalogue's "Office 2021 Pro Plus" points straight at this image.
OFFICE_HOST = "officecdn.microsoft.com"
OFFICE_ENTRY = "Office 2021 Pro Plus"
OFFICE_PATH = "/db/492350F6-3A01-4F97-B9C0-C7C6DDF67D60/media/es-ES/ProPlus2021Retail.img"
PAGE_COLOUR = "1f8a5b"


def now():
    return time.monotonic_ns() / 1e9


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Server

class Nginx(loopback_nginx.Nginx):
    """The first page's host on port 443, every request logged."""

    def __init__(self, root, key, cert, www=None, directives=""):
        """`www` is the folder served (a new one in `root` when None);
        `directives` go into the server block (a `limit_rate`)."""
        self.www = www or os.path.join(root, "www")
        os.makedirs(self.www, exist_ok=True)
        os.chmod(self.www, 0o755)
        log_format = ('$msec $request_time $bytes_sent $body_bytes_sent $request_length $status $connection '
                      '"$request" "$http_user_agent" "$http_range"')
        server = loopback_nginx.Server(self.www, directives, port=443, server_name=f"{HOST} {OFFICE_HOST}")
        super().__init__(root, key, cert, {"page": server}, log_format=log_format,
                         types="text/html php html; application/octet-stream iso img;")
        self.access = self.log
        Tree.helpers.add(self.proc.pid)

    def page(self, file_name):
        # One link that covers the whole page, so a click anywhere in the view
        # follows it.
        with open(os.path.join(self.www, "download.php"), "w") as f:
            f.write(f"""<!doctype html><html><head><title>Bench</title><style>
html, body {{ margin: 0; height: 100%; background: #{PAGE_COLOUR}; }}
a {{ display: block; position: fixed; inset: 0; color: white; font: 40px sans-serif; }}
</style></head><body><a id="get" href="/{file_name}">Download {file_name}</a></body></html>""")

    def log_size(self):
        return self.log_offset()

    def requests_since(self, offset):
        pattern = re.compile(r'^(\S+) (\S+) (\d+) (\d+) (\d+) (\d+) (\d+) "([^"]*)" "([^"]*)" "([^"]*)"$')
        out = []
        with open(self.access) as f:
            f.seek(offset)
            for line in f:
                m = pattern.match(line.strip())
                if not m:
                    continue
                out.append({"end": float(m[1]), "request_time": float(m[2]), "bytes_sent": int(m[3]),
                            "body_bytes_sent": int(m[4]), "request_length": int(m[5]), "status": int(m[6]),
                            "connection": int(m[7]), "request": m[8], "agent": m[9], "range": m[10]})
        return out


# --------------------------------------------------------------------------
# Measuring a process tree

def tree_memory_kib(tree):
    rss = pss = 0
    for pid in tree.pids():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                        break
        except OSError:
            pass
    return rss, pss


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def window_of(tree, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = tree.pids()
        for wid in xdotool("search", "--onlyvisible", "--name", ".").split():
            try:
                pid = int(xdotool("getwindowpid", wid).strip() or 0)
            except ValueError:
                continue
            if pid in pids:
                geo = xdotool("getwindowgeometry", "--shell", wid)
                g = dict(line.split("=", 1) for line in geo.split() if "=" in line)
                if int(g.get("WIDTH", 0)) > 400:
                    return wid, g
        time.sleep(0.2)
    return None, None


def catalogue_point(pid, geo, entry, timeout=20):
    """The middle of the catalogue row named `entry`, in screen coordinates:
    the row's extents in its window (the accessibility tree), moved by the
    window's place on the screen."""
    import pyatspi
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            todo = [app]
            while todo:
                node = todo.pop()
                try:
                    if node.name == entry and node.getRole() != pyatspi.ROLE_LABEL:
                        box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                        if box.width > 0 and box.height > 0:
                            # Left of the middle: the name, not the address beside it.
                            return (int(geo["X"]) + box.x + min(box.width // 2, 120),
                                    int(geo["Y"]) + box.y + box.height // 2)
                    todo.extend(c for c in node if c is not None)
                except Exception:
                    continue
        time.sleep(0.2)
    raise RuntimeError(f"no catalogue row named {entry!r}")


def finished_file(folder, size):
    """The name of a file of `size` bytes in `folder` (not a part, not hidden), or None."""
    try:
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.name.startswith(".") or entry.name.endswith(".part"):
                    continue
                try:
                    if entry.stat().st_size == size:
                        return entry.name
                except OSError:
                    pass
    except OSError:
        pass
    return None


# --------------------------------------------------------------------------
# The GUI thread's stalls: a separate process makes an accessibility round
# trip to the program's root object every 10 ms and writes each one's start
# and length.

PROBE = r'''
import sys, time
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
pid, out_path, stop_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                            GLib.VariantType("(s)"), 0, 5000, None).unpack()[0]
bus = Gio.DBusConnection.new_for_address_sync(address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                                              Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None, 0, 10000, None)
target = None
deadline = time.monotonic() + 30
while target is None and time.monotonic() < deadline:
    names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None, "(as)").unpack()[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)").unpack()[0]
        except GLib.Error:
            continue
        if owner == pid:
            try:
                call(name, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "ChildCount")), "(v)")
                target = name
                break
            except GLib.Error:
                pass
    if target is None:
        time.sleep(0.2)
if target is None:
    print("no-target", flush=True)
    sys.exit(1)
print("ready", flush=True)
import os
with open(out_path, "w") as out:
    while not os.path.exists(stop_path):
        t0 = time.monotonic()
        call(target, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
             GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "ChildCount")), "(v)")
        t1 = time.monotonic()
        out.write(f"{t0:.6f} {t1 - t0:.6f}\n")
        left = 0.010 - (t1 - t0)
        if left > 0:
            time.sleep(left)
'''


class StallProbe:
    def __init__(self, pid, folder):
        self.out = os.path.join(folder, "stalls.txt")
        self.stop_flag = os.path.join(folder, "stalls.stop")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", PROBE, str(pid), self.out, self.stop_flag],
                                     stdout=subprocess.PIPE, text=True)
        Tree.helpers.add(self.proc.pid)
        self.ok = self.proc.stdout.readline().strip() == "ready"

    def finish(self, begin, end, idle_begin=None, idle_end=None):
        open(self.stop_flag, "w").close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        Tree.helpers.discard(self.proc.pid)
        if not self.ok:
            return None
        worst, count, idle = 0.0, 0, 0.0
        with open(self.out) as f:
            for line in f:
                t0, length = map(float, line.split())
                if begin <= t0 <= end:
                    worst = max(worst, length)
                    count += 1
                if idle_begin is not None and idle_begin <= t0 <= idle_end:
                    idle = max(idle, length)
        return {"longest_ms": round(worst * 1000, 1), "probes": count, "idle_longest_ms": round(idle * 1000, 1)}


class Tracer:
    """Where the program's time goes between the click and the file, in a
    run of its own (never in a measured one): `perf-record` samples the
    processor 999 times a second in every thread of the program's main
    process (the engine's processes are left out). Threads are told apart by
    the names the transfer gives them; the GUI thread is the process's
    first."""

    def __init__(self, mode, pid, folder):
        self.mode, self.pid = mode, pid
        data = os.path.join(folder, "perf.data")
        self.data = data
        cmd = ["perf", "record", "-q", "-F", "999", "-p", str(pid), "-o", data]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        Tree.helpers.add(self.proc.pid)
        time.sleep(1.0)  # attached to every thread before the click

    def finish(self, begin, end):
        self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        Tree.helpers.discard(self.proc.pid)
        report = ""
        for sort, limit in (("comm", "0.5"), ("comm,dso,sym", "0.4")):
            report += subprocess.run(["perf", "report", "-i", self.data, "--stdio", "--no-children", "-q",
                                      "--sort", sort, "--percent-limit", limit],
                                     capture_output=True, text=True).stdout + "\n"
        return {"mode": self.mode, "seconds": round(end - begin, 3) if end else None, "report": report}


def find_sha256(pid, timeout):
    """The SHA-256 the program shows (64 hex digits in a text of its windows), or None."""
    import pyatspi
    hex64 = re.compile(r"\b[0-9a-f]{64}\b")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            todo = [app]
            while todo:
                node = todo.pop()
                try:
                    texts = [node.name or ""]
                    try:
                        t = node.queryText()
                        texts.append(t.getText(0, t.characterCount))
                    except NotImplementedError:
                        pass
                    for text in texts:
                        m = hex64.search(text)
                        if m:
                            return m[0], now()
                    todo.extend(c for c in node if c is not None)
                except Exception:
                    continue
        time.sleep(0.05)
    return None, None


# --------------------------------------------------------------------------
# Runs

def fresh_home(scratch, downloads_root):
    home = tempfile.mkdtemp(prefix="home-", dir=scratch)
    config = os.path.join(home, ".config")
    os.makedirs(config)
    downloads = tempfile.mkdtemp(prefix="dl-", dir=downloads_root)
    with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
    env = dict(os.environ)
    env.pop("NO_AT_BRIDGE", None)
    env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), GDK_BACKEND="x11")
    return home, downloads, env


def run_program(kind, portable, nginx, args, name, size, digest, scratch):
    home, downloads, env = fresh_home(scratch, args.downloads)
    folder = os.path.join(home, "program")
    shutil.copytree(portable, folder, symlinks=True)
    nginx.page(name)
    served = name
    offset = nginx.log_size()
    watch = subprocess.Popen([args.paint_watch, PAGE_COLOUR, "60000"], stdout=subprocess.PIPE, text=True)
    Tree.helpers.add(watch.pid)
    if watch.stdout.readline().strip() != "ready":
        raise RuntimeError("the paint watch did not start")
    t_spawn = now()
    proc = subprocess.Popen([os.path.join(folder, "korvela-downloader")], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(home, "stderr.log"), "w"), start_new_session=True)
    tree = Tree(proc.pid)
    result = {"kind": kind, "size": size}
    try:
        out, _ = watch.communicate(timeout=70)
        Tree.helpers.discard(watch.pid)
        paint = [int(x) for x in out.split() if x.isdigit()]
        result["first_paint_ms"] = round((paint[-1] / 1e9 - t_spawn) * 1000, 1) if paint else None
        wid, geo = window_of(tree)
        if not wid:
            raise RuntimeError("no window")
        time.sleep(2.0)  # the page settles; the update check and the first idle work pass
        probe = StallProbe(proc.pid, home)
        # 2 s with the window shown and idle: what the probe sees when the
        # program does nothing (the machine's and the probe's own noise).
        idle_begin = now()
        time.sleep(2.0)
        idle_end = now()
        result["load"] = wait_quiet(args.load_limit, args.load_wait)
        if args.click == "catalogue":
            x, y = catalogue_point(proc.pid, geo, OFFICE_ENTRY)
        else:
            # Into the view: the catalogue is on the left, the page fills the rest.
            x = int(geo["X"]) + int(int(geo["WIDTH"]) * 0.7)
            y = int(geo["Y"]) + int(int(geo["HEIGHT"]) * 0.6)
        # From outside the view into it, so the view sees the pointer arrive
        # (the pointer may still be where the last run's window had it).
        xdotool("mousemove", "5", str(int(geo["Y"]) + int(geo["HEIGHT"]) + 50))
        time.sleep(0.2)
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.3)
        rss0, pss0 = tree_memory_kib(tree)
        cpu0 = tree.cpu_ticks()
        samples = []
        done = threading.Event()

        def sample():
            while not done.is_set():
                samples.append((now(),) + tree_memory_kib(tree))
                done.wait(0.1)

        sampler = threading.Thread(target=sample)
        tracer = Tracer(args.trace_mode, proc.pid, home) if getattr(args, "trace_mode", None) else None
        t_click = now()
        result["click_wall"] = time.time()
        subprocess.run(["xdotool", "click", "1"], check=True)
        sampler.start()
        deadline = time.monotonic() + args.timeout
        t_done = None
        clicks = 1
        while time.monotonic() < deadline:
            # A click that was lost (nothing in the folder, no request for the
            # file after 5 s) is made again, and the time counts from it.
            if clicks < 3 and now() - t_click > 5 and not [n for n in os.listdir(downloads) if n != ".korvela-partial"] and \
                    not any(served in r["request"] for r in nginx.requests_since(offset)):
                # A row of the catalogue is small: the same point again.
                xdotool("mousemove", str(x), str(y + (20 if args.click == "page" else 0)))
                time.sleep(0.1)
                cpu0 = tree.cpu_ticks()
                t_click = now()
                subprocess.run(["xdotool", "click", "1"], check=True)
                clicks += 1
            placed = finished_file(downloads, size)
            if placed:
                t_done = now()
                name = placed
                break
            time.sleep(0.005)
        cpu1 = tree.cpu_ticks()
        if tracer:
            result["trace"] = tracer.finish(t_click, t_done)
        done.set()
        sampler.join()
        rss1, pss1 = tree_memory_kib(tree)
        if t_done is None:
            raise RuntimeError(f"{kind}: no finished file after {args.timeout}s: {os.listdir(downloads)}")
        stall = probe.finish(t_click, t_done, idle_begin, idle_end)
        sha, t_sha = find_sha256(proc.pid, 30)
        ticks = os.sysconf("SC_CLK_TCK")
        seconds = t_done - t_click
        result.update({
            "seconds": round(seconds, 3), "mib_s": round(size / MIB / seconds, 1),
            "cpu_s": round((cpu1 - cpu0) / ticks, 2), "cpu_s_per_gib": round((cpu1 - cpu0) / ticks / (size / GIB), 2),
            "sha_shown_after_file_ms": round((t_sha - t_done) * 1000, 1) if t_sha else None,
            "sha_matches": sha == digest if sha else None,
            "rss_before_mib": round(rss0 / 1024, 1), "rss_peak_mib": round(max(s[1] for s in samples) / 1024, 1),
            "rss_end_mib": round(rss1 / 1024, 1),
            "pss_before_mib": round(pss0 / 1024, 1), "pss_peak_mib": round(max(s[2] for s in samples) / 1024, 1),
            "pss_end_mib": round(pss1 / 1024, 1),
            "stall": stall, "processes": tree.names(), "clicks": clicks,
        })
        # Files beside the finished one (an engine's part, a leftover).
        result["left_in_folder"] = sorted(n for n in os.listdir(downloads) if n != name)
        result["file"] = name
    finally:
        stop(proc, tree)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(downloads, ignore_errors=True)
    time.sleep(0.3)
    result["requests"] = [r for r in nginx.requests_since(offset) if served in r["request"]]
    return result


def run_curl(kind, url, args, size):
    folder = tempfile.mkdtemp(prefix="curl-", dir=args.downloads)
    target = os.path.join(folder, "file.iso")
    after = {"curl+sha256sum": ' && sha256sum "$1" >/dev/null',
             # The file on the disk, as the program leaves it: coreutils'
             # sync of one file is an fsync of it.
             "curl+fsync": ' && sync "$1"'}
    if kind in after:
        cmd = ["sh", "-c", 'curl -fsS -o "$1" "$2"' + after[kind], "sh", target, url]
    elif kind == "dd":
        # The disk's own pace for the same size, durably: what any program
        # that keeps its data can reach at best.
        cmd = ["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={size // MIB}", "conv=fdatasync",
               "status=none"]
    elif kind == "aria2c":
        cmd = ["aria2c", "-q", "-x4", "-s4", "--file-allocation=none", "--allow-overwrite=true",
               "--auto-file-renaming=false", "-d", folder, "-o", "file.iso", url]
    else:
        cmd = ["curl", "-fsS", "-o", target, url]
    load = wait_quiet(args.load_limit, args.load_wait)
    peak = [0]
    begin = now()
    proc = subprocess.Popen(cmd)
    stop_watch = threading.Event()

    def watch():
        while not stop_watch.is_set():
            rss = 0
            for pid in descendants([proc.pid], all_parents()):
                try:
                    with open(f"/proc/{pid}/status") as f:
                        rss += next(int(x.split()[1]) for x in f if x.startswith("VmRSS:"))
                except (OSError, StopIteration):
                    pass
            peak[0] = max(peak[0], rss)
            stop_watch.wait(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = now() - begin
    stop_watch.set()
    watcher.join()
    got = os.path.getsize(target)
    shutil.rmtree(folder, ignore_errors=True)
    if status != 0 or got != size:
        raise RuntimeError(f"{kind} failed")
    cpu = usage.ru_utime + usage.ru_stime
    return {"kind": kind, "size": size, "load": load, "seconds": round(seconds, 3),
            "mib_s": round(size / MIB / seconds, 1), "cpu_s": round(cpu, 2),
            "cpu_s_per_gib": round(cpu / (size / GIB), 2), "rss_peak_mib": round(peak[0] / 1024, 1)}


def run_first_look(url, nginx, args, size, hold=0.25, buffer=64 * 1024):
    """What the server counts for a client that reads the headers and one
    buffer, holds the connection for `hold` s without reading, then closes:
    the reference for the engine's first request."""
    import socket
    import ssl
    from urllib.parse import urlsplit
    parts = urlsplit(url)
    offset = nginx.log_size()
    context = ssl.create_default_context()
    with socket.create_connection((parts.hostname, 443)) as raw:
        with context.wrap_socket(raw, server_hostname=parts.hostname) as tls:
            tls.sendall(f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}\r\n\r\n".encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += tls.recv(16384)
            body = len(got) - got.index(b"\r\n\r\n") - 4
            while body < buffer:
                body += len(tls.recv(buffer - body))
            time.sleep(hold)
    time.sleep(0.3)
    reqs = [r for r in nginx.requests_since(offset) if parts.path in r["request"]]
    return {"kind": "first-look", "size": size, "read_body": body, "hold_s": hold, "requests": reqs}


def make_file(path, size):
    return loopback_nginx.make_random_file(path, size)[0]


def median(values):
    values = [v for v in values if v is not None]
    return round(statistics.median(values), 2) if values else None


def parse_cases(text):
    """"1024,4096,512:20": sizes in MiB, each with a cap on every connection
    in MiB/s after a colon (none without)."""
    cases = []
    for item in text.split(","):
        size, _, cap = item.partition(":")
        cases.append({"size": int(size) * MIB, "cap": int(cap) if cap else None})
    return cases


def case_name(case):
    label = f"{case['size'] // MIB} MiB"
    return label + (f", {case['cap']} MiB/s per connection" if case["cap"] else "")


def summary(results, cases):
    lines = ["| case | program | MiB/s median (range) | ours / it | CPU s/GiB | longest GUI stall (ms) |"
             " RSS before / peak (MiB) | load |", "|---|---|---|---|---|---|---|---|"]
    for case in cases:
        mine = [r for r in results if r.get("case") == case_name(case) and "mib_s" in r]
        ours = median([r["mib_s"] for r in mine if r["kind"] == "ours"])
        for kind in dict.fromkeys(r["kind"] for r in mine):
            rs = [r for r in mine if r["kind"] == kind]

            def m(key):
                return median([r.get(key) for r in rs])
            speeds = [r["mib_s"] for r in rs]
            ratio = f"{ours / m('mib_s'):.2f}" if ours and kind != "ours" else ""
            stall = median([(r.get("stall") or {}).get("longest_ms") for r in rs])
            lines.append(f"| {case_name(case)} | {kind} (n={len(rs)}) | {m('mib_s')} ({min(speeds)}–{max(speeds)}) | "
                         f"{ratio} | {m('cpu_s_per_gib')} | {stall if stall is not None else '–'} | "
                         f"{m('rss_before_mib') or '–'} / {m('rss_peak_mib')} | {m('load')} |")
    return "\n".join(lines)


def phases(results, cases):
    """Where the time from the click goes, from nginx's log of each run of
    ours: to the engine's request for the file, to the program's own first
    request (the offer, the hand-over, the program's connection), to the
    file's last byte sent, and to the file in place (the last sync, the
    digests' rest, the move)."""
    lines = ["| case | runs | click → engine's request (s) | → own first request (s) | → last byte sent (s) |"
             " → file in place (s) | own requests' data rate (MiB/s) |", "|---|---|---|---|---|---|---|"]
    for case in cases:
        rows = []
        for r in results:
            if r.get("case") != case_name(case) or r.get("kind") != "ours" or "click_wall" not in r:
                continue
            files = [q for q in r["requests"] if q["status"] in (200, 206) and q["request"].split()[1].endswith(
                (".img", ".iso"))]
            if len(files) < 2:
                continue
            starts = [q["end"] - q["request_time"] - r["click_wall"] for q in files]
            own = files[1:]
            own_start = min(q["end"] - q["request_time"] for q in own) - r["click_wall"]
            last = max(q["end"] for q in own) - r["click_wall"]
            rows.append((starts[0], own_start, last, r["seconds"], r["size"] / MIB / max(last - own_start, 1e-3)))
        if rows:
            m = [round(statistics.median(column), 3) for column in zip(*rows)]
            lines.append(f"| {case_name(case)} | {len(rows)} | {m[0]} | {m[1]} | {m[2]} | {m[3]} | {round(m[4])} |")
    return "\n".join(lines)


def disk_folder(root):
    """A fresh folder under `root`, which must not be in memory."""
    kind = subprocess.run(["stat", "-f", "-c", "%T", root], capture_output=True, text=True).stdout.strip()
    if kind in ("tmpfs", "ramfs"):
        raise SystemExit(f"{root} is {kind}: the downloads must go to a disk")
    folder = tempfile.mkdtemp(prefix="korvela-click-dl-", dir=root)
    os.chmod(folder, 0o755)
    return folder, kind


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--summarise", help="print the tables of an earlier run's JSON and end")
    p.add_argument("--ours")
    p.add_argument("--old")
    p.add_argument("--paint-watch")
    p.add_argument("--key")
    p.add_argument("--cert")
    p.add_argument("--out")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cases", default="1024,4096,512:20",
                   help="sizes in MiB, each with a cap on every connection in MiB/s after a colon")
    p.add_argument("--kinds", default="ours,curl+fsync,dd,curl",
                   help="for the cases without a cap (also first-look, old, curl+sha256sum, aria2c)")
    p.add_argument("--capped-kinds", default="ours,curl,aria2c", help="for the cases with a cap")
    p.add_argument("--click", choices=("catalogue", "page"), default="catalogue",
                   help="the catalogue's Office 2021 Pro Plus, or the link that covers the first page")
    p.add_argument("--download-to", default="/var/tmp",
                   help="the download folders go under this (a disk; /dev/shm for memory with --allow-tmpfs)")
    p.add_argument("--allow-tmpfs", action="store_true")
    p.add_argument("--trace", choices=("perf-record",), action="append", default=[],
                   help="one more run of ours per case after the rounds, under perf (not in the medians)")
    p.add_argument("--load-limit", type=float, default=4.0)
    p.add_argument("--load-wait", type=float, default=120)
    p.add_argument("--timeout", type=float, default=600)
    args = p.parse_args()
    if args.summarise:
        with open(args.summarise) as f:
            results = json.load(f)
        cases = parse_cases(args.cases)
        measured = [r for r in results if not str(r.get("kind")).startswith("ours under")]
        print(summary(measured, cases))
        print()
        print(phases(measured, cases))
        return
    if not (args.ours and args.paint_watch and args.key and args.cert and args.out):
        p.error("--ours, --paint-watch, --key, --cert and --out are needed for a run")
    libc = ctypes.CDLL(None)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: a double-forked helper stays in the tree
    scratch = tempfile.mkdtemp(prefix="korvela-click-")
    os.chmod(scratch, 0o755)
    served = tempfile.mkdtemp(prefix="korvela-click-", dir="/dev/shm")
    os.chmod(served, 0o755)
    if args.allow_tmpfs:
        args.downloads = tempfile.mkdtemp(prefix="korvela-click-dl-", dir=args.download_to)
        fs_type = subprocess.run(["stat", "-f", "-c", "%T", args.downloads], capture_output=True,
                                 text=True).stdout.strip()
    else:
        args.downloads, fs_type = disk_folder(args.download_to)
    log(f"downloads in {args.downloads} ({fs_type})")
    cases = parse_cases(args.cases)
    results = [{"kind": "setup", "downloads": args.downloads, "fs_type": fs_type, "click": args.click,
                "nproc": os.cpu_count(), "started": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())}]
    www = os.path.join(served, "www")
    try:
        for number, case in enumerate(cases):
            size = case["size"]
            directives = f"limit_rate {case['cap']}m;" if case["cap"] else ""
            nginx = Nginx(os.path.join(served, f"nginx-{number}"), args.key, args.cert, www, directives)
            try:
                if args.click == "catalogue":
                    path = OFFICE_PATH
                    url = f"https://{OFFICE_HOST}{path}"
                else:
                    path = f"/bench-{size // MIB}m.iso"
                    url = f"https://{HOST}{path}"
                name = os.path.basename(path)
                file_path = os.path.join(www, path.lstrip("/"))
                os.makedirs(os.path.dirname(file_path), exist_ok=True)
                for parent in (os.path.dirname(file_path),):
                    while parent.startswith(www):
                        os.chmod(parent, 0o755)
                        parent = os.path.dirname(parent)
                digest = make_file(file_path, size)
                kinds = (args.capped_kinds if case["cap"] else args.kinds).split(",")
                kinds = [k for k in kinds if k != "old" or args.old]
                if "first-look" in kinds:
                    r = run_first_look(url, nginx, args, size)
                    r["case"] = case_name(case)
                    log("  " + json.dumps(r))
                    results.append(r)
                runs = [(round_ + 1, kind, None) for round_ in range(args.rounds) for kind in kinds
                        if kind != "first-look"]
                runs += [(0, "ours", mode) for mode in args.trace]
                for round_, kind, trace in runs:
                    log(f"{case_name(case)} round {round_} {kind}{' ' + trace if trace else ''} (load {load1():.2f})")
                    args.trace_mode = trace
                    try:
                        if kind in ("ours", "old"):
                            r = run_program(kind, args.ours if kind == "ours" else args.old, nginx, args, name,
                                            size, digest, scratch)
                        else:
                            r = run_curl(kind, url, args, size)
                    except Exception as error:  # one failed run is reported, the others go on
                        r = {"kind": kind, "size": size, "error": str(error)}
                    r["round"] = round_
                    r["case"] = case_name(case)
                    if trace:
                        r["kind"] = f"ours under {trace}"
                    results.append(r)
                    log("  " + json.dumps({k: v for k, v in r.items() if k not in ("processes", "trace")}))
                    if r.get("trace"):
                        log(r["trace"]["report"][:6000])
                    with open(args.out, "w") as f:
                        json.dump(results, f, indent=1)
                os.remove(file_path)
            finally:
                nginx.stop()
    finally:
        reap()
        shutil.rmtree(served, ignore_errors=True)
        shutil.rmtree(args.downloads, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    measured = [r for r in results if not str(r.get("kind")).startswith("ours under")]
    print(summary(measured, cases))
    print()
    print(phases(measured, cases))


if __name__ == "__main__":
    main()
