#!/usr/bin/env python3
"""Runs every measurement of the benchmark suite and writes the result table.

It expects to run inside an X server and a D-Bus session (bench/run.sh starts
both) and is given the folder of the installed program and the folder of the
benchmark programs. Every run of a program gets a fresh home folder and a
fresh copy of the program, so each one starts with an empty profile. Runs of
the programs compared are interleaved (A B C A B C ...), and each run waits
for a quiet machine first.
"""

import argparse
import ctypes
import datetime
import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE_COLOUR = "1f8a5b"  # the page's background; nothing else on screen has it
WINDOW_W, WINDOW_H = 1105, 721  # our main window's default size; the others get the same
FILE_SIZE = 2 * 1024 ** 3
SETTLE_S = 2.0  # after the first paint, before memory and idle CPU are measured
IDLE_S = 10.0

PAGE_HTML = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Download Linux Mint</title>
<style>
html, body {{ margin: 0; min-height: 100%; background: #{colour}; color: #fff; font-family: sans-serif; }}
main {{ padding: 24px 40px; }}
a {{ color: #fff; }}
</style></head>
<body><main>
<h1>Download Linux Mint</h1>
<p>Choose an edition. All editions are free, and each comes as one ISO image.</p>
<ul>
<li><a href="/linuxmint.iso">Cinnamon Edition</a></li>
<li><a href="/linuxmint.iso">Xfce Edition</a></li>
<li><a href="/linuxmint.iso">MATE Edition</a></li>
</ul>
</main>{script}</body></html>
"""


def page(redirect_ms=None):
    script = ""
    if redirect_ms is not None:
        # The page sends the browser on to the image, as a click on the
        # edition's link would.
        script = f"<script>setTimeout(function () {{ location.href = '/linuxmint.iso'; }}, {redirect_ms});</script>"
    return PAGE_HTML.format(colour=PAGE_COLOUR, script=script).encode()


def now_ns():
    return time.monotonic_ns()


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# The machine: load, process trees, memory and CPU time

def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_quiet(limit, max_wait):
    """Waits until the 1-minute load is below `limit`; returns the load seen."""
    start = time.monotonic()
    load = load1()
    while load >= limit and time.monotonic() - start < max_wait:
        time.sleep(2)
        load = load1()
    return load


def all_parents():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        parents[int(name)] = int(fields[1])
    return parents


def descendants(roots, parents=None):
    parents = parents if parents is not None else all_parents()
    children = {}
    for pid, ppid in parents.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = set(), list(roots)
    while todo:
        pid = todo.pop()
        if pid in found or pid not in parents:
            continue
        found.add(pid)
        todo.extend(children.get(pid, []))
    return found


class Tree:
    """The process tree of one program under test.

    The driver is a child subreaper, so a process of the program that is
    orphaned (a double-forked helper) is adopted by the driver and still
    found here: the tree is the program's descendants plus every child of the
    driver that is not one of the driver's own helpers.
    """

    helpers = set()

    def __init__(self, pid):
        self.pid = pid

    def pids(self):
        parents = all_parents()
        me = os.getpid()
        helper_pids = descendants(Tree.helpers, parents)
        adopted = [p for p, pp in parents.items() if pp == me and p not in helper_pids]
        return descendants([self.pid] + adopted, parents) - helper_pids

    def pss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
                            break
            except OSError:
                pass
        return total

    def pss_by_process(self):
        """PSS in MiB of each process of the tree, by command name."""
        out = {}
        for pid in sorted(self.pids()):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    kib = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
            except (OSError, StopIteration):
                continue
            key = name
            n = 2
            while key in out:
                key, n = f"{name}#{n}", n + 1
            out[key] = round(kib / 1024, 1)
        return out

    def cpu_ticks(self):
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total

    def names(self):
        names = []
        for pid in sorted(self.pids()):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop(proc, tree, grace=8.0):
    """Ends the program the way the desktop does (SIGTERM), then kills what is left."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = tree.pids()
        if not left:
            break
        time.sleep(0.1)
        reap()
    for pid in tree.pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    time.sleep(0.2)
    reap()


# --------------------------------------------------------------------------
# Servers

class PageServer:
    """Serves the first page and records when its first GET arrived."""

    def __init__(self, body):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/download.php":
                    if server.first_get_ns is None:
                        server.first_get_ns = now_ns()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.send_error(404)

            def log_message(self, *args):
                pass

        self.first_get_ns = None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def reset(self):
        self.first_get_ns = None


class BlackHole:
    """Accepts connections and never answers: an update host that hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.origin = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            self.conns.append((now_ns(), conn))

    def open_since(self, t_ns):
        """How many connections accepted before t_ns are still open (not closed by the client)."""
        count = 0
        for accepted, conn in self.conns:
            if accepted > t_ns:
                continue
            conn.setblocking(False)
            try:
                data = conn.recv(65536, socket.MSG_PEEK)
                if data:  # the request is there, unanswered, and the peer has not closed
                    count += 1
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def reset(self):
        for _, conn in self.conns:
            conn.close()
        self.conns = []


class Nginx:
    def __init__(self, root):
        self.root = root
        self.serve = os.path.join(root, "www")
        os.makedirs(self.serve)
        os.chmod(root, 0o755)
        os.chmod(self.serve, 0o755)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self.access_log = os.path.join(root, "access.log")
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format bench '$msec $request_time $status $body_bytes_sent "$request"';
  access_log {self.access_log} bench;
  client_body_temp_path {root}/body; proxy_temp_path {root}/proxy; fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi; scgi_temp_path {root}/scgi;
  sendfile on; tcp_nopush on; keepalive_timeout 5;
  types {{ text/html html php; application/octet-stream iso; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {self.serve};
    location = /download.php {{ default_type text/html; add_header Cache-Control no-store; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        Tree.helpers.add(self.proc.pid)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start; see " + root + "/error.log")

    def entries(self, path):
        """(start realtime, request_time, status, bytes) of every logged request for `path`."""
        out = []
        try:
            with open(self.access_log) as f:
                for line in f:
                    parts = line.split(" ", 4)
                    if len(parts) == 5 and f" {path} " in parts[4]:
                        end, took = float(parts[0]), float(parts[1])
                        out.append((end - took, took, int(parts[2]), int(parts[3])))
        except OSError:
            pass
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# --------------------------------------------------------------------------
# Programs under test

class Bench:
    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="korvela-bench-")
        os.chmod(self.scratch, 0o755)  # nginx's worker runs as another user
        self.cache = os.path.join(self.scratch, "cache")
        os.makedirs(self.cache)
        self.fast = tempfile.mkdtemp(prefix="korvela-bench-", dir="/dev/shm")
        os.chmod(self.fast, 0o755)
        self.loads = []

    def fresh_home(self):
        home = tempfile.mkdtemp(prefix="home-", dir=self.scratch)
        config = os.path.join(home, ".config")
        os.makedirs(config)
        # The download folder is on a RAM file system by default, so that
        # the disk, shared with everything else on the machine, is not what
        # is measured; --download-to disk puts it in the home folder.
        downloads = os.path.join(self.fast if self.args.download_to == "tmpfs" else home, "Downloads-" + os.path.basename(home))
        os.makedirs(downloads)
        os.symlink(downloads, os.path.join(home, "Downloads"))
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
        # The user's cache folder is kept from run to run, as on any desktop
        # (GStreamer's plug-in registry, Mesa's shader cache); what a program
        # keeps there of its own is removed after each run (clean_cache).
        env = dict(os.environ)
        env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=self.cache,
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        return home, env

    def clean_cache(self):
        for name in ("korvela_bench_floor", "chromium"):
            shutil.rmtree(os.path.join(self.cache, name), ignore_errors=True)

    def command(self, kind, url_origin, home, update_origin=None):
        """The command line of one program, given the origin its first page is at."""
        url = url_origin + "/download.php"
        if kind == "ours" or kind in self.args.variant:
            # A fresh copy of the installed program's folder: the engine module
            # is loaded from beside the executable and the profile is made there.
            folder = os.path.join(home, "program")
            os.makedirs(folder)
            probe_dir = self.args.variant.get(kind, self.args.bench_bin)
            shutil.copy2(os.path.join(probe_dir, "korvela_bench_probe"), folder)
            # A variant built from another tree brings its own engine module:
            # the module's interface number may differ between the two.
            module_dir = probe_dir if os.path.exists(os.path.join(probe_dir, "libkorvela-engine.so")) \
                and kind != "ours" else self.args.installed
            shutil.copy2(os.path.join(module_dir, "libkorvela-engine.so"), folder)
            cmd = [os.path.join(folder, "korvela_bench_probe"), url_origin]
            if update_origin:
                cmd.append(update_origin)
            return cmd
        if kind in ("floor", "floor-cairo"):
            return [os.path.join(self.args.bench_bin, "korvela_bench_floor"), url, str(WINDOW_W), str(WINDOW_H)]
        if kind == "chromium":
            return ["chromium", f"--app={url}", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={os.path.join(home, 'chromium-profile')}",
                    f"--window-size={WINDOW_W},{WINDOW_H}", "--window-position=0,0"]
        raise ValueError(kind)

    def quiet(self, what):
        load = wait_quiet(self.args.load_limit, self.args.load_wait)
        self.loads.append(load)
        if load >= self.args.load_limit:
            log(f"  (load {load:.2f} still at or above {self.args.load_limit} after {self.args.load_wait}s; running {what} anyway)")
        return load

    def start(self, cmd, env):
        watch = subprocess.Popen([os.path.join(self.args.bench_bin, "korvela_bench_paint_watch"), PAGE_COLOUR,
                                  "60000"], stdout=subprocess.PIPE, text=True)
        Tree.helpers.add(watch.pid)
        if watch.stdout.readline().strip() != "ready":
            raise RuntimeError("the paint watch did not start")
        t0 = now_ns()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=open(env["HOME"] + "/stderr.log", "w"),
                                start_new_session=True)
        return t0, proc, watch

    def paint_time(self, watch):
        """The moment the page's colour was first on screen; the first frame of
        any window is kept in self.window_frame_ns."""
        out, _ = watch.communicate()
        Tree.helpers.discard(watch.pid)
        self.window_frame_ns = None
        page = None
        for line in out.split("\n"):
            if line.startswith("window "):
                self.window_frame_ns = int(line.split()[1])
            elif line.strip():
                page = int(line.strip())
        return page if watch.returncode == 0 else None

    # 1, 2, 3, 6: start-up, first paint, memory, idle CPU -------------------
    def startup_run(self, kind, server, wait=True, marks=False):
        home, env = self.fresh_home()
        if kind == "floor-cairo":
            # The floor with the renderer our program picks on software OpenGL.
            env["GSK_RENDERER"] = "cairo"
        env.update(self.args.variant_env.get(kind, {}))
        if marks:
            # The moments of the start-up's steps (startup_marks.c); these
            # runs are kept apart from the measured ones.
            env["LD_PRELOAD"] = os.path.join(self.args.bench_bin, "libkorvela_bench_marks.so")
            env["KORVELA_BENCH_MARKS"] = os.path.join(home, "marks.log")
        server.reset()
        load = self.quiet(kind) if wait else load1()
        t0, proc, watch = self.start(self.command(kind, server.origin, home), env)
        tree = Tree(proc.pid)
        t_paint = self.paint_time(watch)
        result = {"kind": kind, "load": load}
        if t_paint is None or server.first_get_ns is None:
            result["error"] = "no first paint" if t_paint is None else "no request"
            stop(proc, tree)
            return result
        result["request_ms"] = (server.first_get_ns - t0) / 1e6
        result["paint_ms"] = (t_paint - t0) / 1e6
        if self.window_frame_ns:
            result["frame_ms"] = (self.window_frame_ns - t0) / 1e6
        if marks:
            result["marks"] = read_marks(env["KORVELA_BENCH_MARKS"], t0)
            stop(proc, tree)
            remove_home(home)
            return result
        time.sleep(max(0.0, SETTLE_S - (now_ns() - t_paint) / 1e9))
        result["pss_mib"] = tree.pss_kib() / 1024
        result["processes"] = tree.names()
        result["pss_by_process"] = tree.pss_by_process()
        if not self.args.idle:
            stop(proc, tree)
            self.clean_cache()
            remove_home(home)
            return result
        ticks0, c0 = tree.cpu_ticks(), time.monotonic()
        time.sleep(IDLE_S)
        ticks1, c1 = tree.cpu_ticks(), time.monotonic()
        hz = os.sysconf("SC_CLK_TCK")
        result["idle_cpu_pct"] = 100.0 * (ticks1 - ticks0) / hz / (c1 - c0)
        stop(proc, tree)
        self.clean_cache()
        remove_home(home)
        return result

    # 4 and 5b: a 2 GiB download through our path -----------------------
    def download_run(self, nginx, tick_log=False, kind="ours"):
        home, env = self.fresh_home()
        downloads = os.path.join(home, "Downloads")
        if tick_log:
            env["KORVELA_BENCH_TICK_LOG"] = os.path.join(home, "ticks.log")
        load = self.quiet(kind + "-download")
        started_requests = len(nginx.entries("/linuxmint.iso"))
        t0, proc, watch = self.start(self.command(kind, nginx.origin, home), env)
        tree = Tree(proc.pid)
        t_paint = self.paint_time(watch)
        result = {"kind": kind, "load": load}
        samples = []  # (monotonic ns, PSS KiB)
        part_seen = done_seen = None
        deadline = time.monotonic() + 300
        next_sample = 0.0
        while time.monotonic() < deadline and proc.poll() is None:
            names, temporary = download_names(downloads)
            t = now_ns()
            if (names or temporary) and part_seen is None:
                part_seen = t
            if names and not temporary:
                done_seen = t
                done_wall = time.time()
                break
            if time.monotonic() >= next_sample:
                samples.append((now_ns(), tree.pss_kib()))
                next_sample = time.monotonic() + 0.1
            time.sleep(0.005)
        if done_seen is None:
            result["error"] = "the download did not complete"
            stop(proc, tree)
            return result
        samples.append((now_ns(), tree.pss_kib()))
        final = download_names(downloads)[0][0]
        size = os.path.getsize(os.path.join(downloads, final))
        time.sleep(0.5)
        entries = nginx.entries("/linuxmint.iso")[started_requests:]
        stop(proc, tree)
        if size != FILE_SIZE or not entries:
            result["error"] = f"file {final} has {size} bytes; server entries {entries}"
            return result
        begin, took, status, sent = entries[-1]
        result["paint_ms"] = (t_paint - t0) / 1e6 if t_paint else None
        result["seconds"] = done_wall - begin
        result["server_seconds"] = took
        result["mib_s"] = FILE_SIZE / 2 ** 20 / result["seconds"]
        before = [kib for t, kib in samples if part_seen - 1.5e9 <= t < part_seen]
        during = [kib for t, kib in samples if t >= part_seen]
        result["pss_before_mib"] = (min(before) if before else samples[0][1]) / 1024
        result["pss_peak_mib"] = max(during) / 1024 if during else None
        result["growth_mib"] = result["pss_peak_mib"] - result["pss_before_mib"] if during else None
        if tick_log:
            ticks = read_ticks(env["KORVELA_BENCH_TICK_LOG"])
            result["stall_ms"] = max_gap_ms(ticks, part_seen, done_seen)
            # The same after the download's first 1.5 s, which include the
            # downloads window opening.
            result["steady_stall_ms"] = max_gap_ms(ticks, part_seen + int(1.5e9), done_seen)
            result["startup_stall_ms"] = max_gap_ms(ticks, 0, t_paint) if t_paint else None
        if self.args.verify and not getattr(self, "verified", False):
            result["identical"] = subprocess.call(["cmp", "-s", os.path.join(downloads, final),
                                                   os.path.join(nginx.serve, "linuxmint.iso")]) == 0
            self.verified = True
        remove_home(home)
        os.sync()
        return result

    def curl_run(self, nginx, dest="file"):
        home, env = self.fresh_home()
        target = os.path.join(home, "Downloads", "linuxmint.iso") if dest == "file" else "/dev/null"
        load = self.quiet("curl")
        before = len(nginx.entries("/linuxmint.iso"))
        proc = subprocess.Popen(["curl", "-fsS", "-o", target, nginx.origin + "/linuxmint.iso"])
        tree = Tree(proc.pid)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, tree.pss_kib())
            time.sleep(0.1)
        end = time.time()
        time.sleep(0.3)
        begin, took, status, sent = nginx.entries("/linuxmint.iso")[before:][-1]
        result = {"kind": "curl-" + dest, "load": load, "seconds": end - begin, "server_seconds": took,
                  "mib_s": FILE_SIZE / 2 ** 20 / (end - begin), "pss_peak_mib": peak / 1024}
        if status != 200 or sent != FILE_SIZE or (dest == "file" and os.path.getsize(target) != FILE_SIZE):
            result["error"] = f"status {status}, {sent} bytes sent"
        remove_home(home)
        os.sync()
        return result

    # 5a: an update check that hangs ------------------------------------
    def hanging_update_run(self, server, hole):
        home, env = self.fresh_home()
        env["KORVELA_BENCH_TICK_LOG"] = os.path.join(home, "ticks.log")
        server.reset()
        hole.reset()
        load = self.quiet("ours-hanging-update")
        t0, proc, watch = self.start(self.command("ours", server.origin, home, hole.origin), env)
        tree = Tree(proc.pid)
        t_paint = self.paint_time(watch)
        result = {"kind": "ours", "load": load}
        if t_paint is None:
            result["error"] = "no first paint"
            stop(proc, tree)
            return result
        begin = t_paint + int(1e9)
        time.sleep(1.0 + IDLE_S)
        end = now_ns()
        result["waiting_checks"] = hole.open_since(begin)
        stop(proc, tree)
        ticks = read_ticks(env["KORVELA_BENCH_TICK_LOG"])
        result["stall_ms"] = max_gap_ms(ticks, begin, end)
        result["startup_stall_ms"] = max_gap_ms(ticks, 0, t_paint)
        result["paint_ms"] = (t_paint - t0) / 1e6
        remove_home(home)
        return result


def download_names(downloads):
    """The finished files in the download folder, and the files still arriving.

    The program's own transfers write NAME.part inside the private folder
    .korvela-partial and move NAME into the download folder when it is whole.
    The engine on its own makes an empty NAME at once and renames
    NAME.wkdownload over it at the end, so a NAME beside a .wkdownload is not
    finished yet.
    """
    names = os.listdir(downloads)
    temporary = [n for n in names if n.endswith((".part", ".wkdownload"))]
    private = os.path.join(downloads, ".korvela-partial")
    if os.path.isdir(private):
        temporary += [n for n in os.listdir(private) if n.endswith(".part")]
    finished = [n for n in names if not n.startswith(".") and n not in temporary]
    return finished, temporary


def remove_home(home):
    link = os.path.join(home, "Downloads")
    if os.path.islink(link):
        shutil.rmtree(os.path.realpath(link), ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)


def read_marks(path, t0):
    """{step: ms since the program was spawned} from a marks file."""
    out = {}
    try:
        with open(path) as f:
            for line in f:
                name, _, ns = line.partition(" ")
                if ns.strip():
                    out.setdefault(name, (int(ns) - t0) / 1e6)
    except OSError:
        pass
    return out


def read_ticks(path):
    ticks = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                ticks.append(int(line))
    return ticks


def max_gap_ms(ticks, begin, end):
    """The longest gap between two ticks that overlaps [begin, end]."""
    best = 0
    for a, b in zip(ticks, ticks[1:]):
        if b >= begin and a <= end:
            best = max(best, b - a)
    return best / 1e6


# --------------------------------------------------------------------------
# The table

def med(results, key):
    values = [r[key] for r in results if r.get(key) is not None and "error" not in r]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def verdict(ok):
    return "n/a" if ok is None else ("met" if ok else "**missed**")


def goal(value, test):
    return None if value is None else test(value)


# The steps of a start-up, in order, as startup_marks.c and the paint watch
# record them: (mark, what it is).
STEPS = (
    ("preload-constructor", "executable and the libraries it links mapped and relocated"),
    ("main", "main() reached (library initialisers done)"),
    ("display-open-begin", "GTK's set-up begins (the display is opened)"),
    ("display-open-end", "display open"),
    ("adw_init-begin", "libadwaita's set-up begins"),
    ("adw_init-end", "libadwaita's set-up done"),
    ("webkit-begin", "WebKit mapped at run time begins (the engine presence check)"),
    ("webkit-end", "WebKit mapped and relocated"),
    ("engine-module-begin", "engine module mapping begins"),
    ("engine-module-end", "engine module mapped"),
    ("network-session-begin", "network session created (starts WebKitNetworkProcess)"),
    ("network-session-end", "network session made"),
    ("gl-probe-begin", "the program asks OpenGL which renderer it is (activate handler)"),
    ("gl-probe-end", "OpenGL's answer"),
    ("main-window-begin", "main window construction begins"),
    ("web-view-begin", "web view creation begins"),
    ("web-view-end", "web view created"),
    ("load-uri", "first load_uri"),
    ("main-window-made", "main window built (widgets, catalogue)"),
    ("present-begin", "the window is presented"),
    ("present-end", "present returns"),
    ("frame_ms", "first frame of the window on screen"),
    ("request_ms", "first request reaches the server"),
    ("paint_ms", "first paint of the page"),
)


def same_renderer_kind(args):
    """The floor drawn with the renderer the program picked for itself: on
    software OpenGL (Xvfb) that is cairo."""
    return "floor-cairo" if args.floor_cairo else "floor"


def same_renderer_section(res, args):
    """Ours against the floor drawn the same way, per run and as medians of
    the per-run ratios."""
    lines = []
    add = lines.append
    floor_kind = same_renderer_kind(args)
    ours, floor = res["startup"]["ours"], res["startup"][floor_kind]
    add(f"Ours against the bare window drawn with the same renderer ({floor_kind}), run by run "
        "(goal: first request and first paint ≤ 1.00, PSS ≤ 1.05):")
    add("")
    add("| run | first request ours / floor (ms) | ratio | first paint ours / floor (ms) | ratio | PSS ours / floor (MiB) | ratio |")
    add("|---|---|---|---|---|---|---|")
    ratios = {"request_ms": [], "paint_ms": [], "pss_mib": []}
    for i in range(min(len(ours), len(floor))):
        o, f_ = ours[i], floor[i]
        cells = []
        for key in ("request_ms", "paint_ms", "pss_mib"):
            r = ratio(o.get(key), f_.get(key)) if "error" not in o and "error" not in f_ else None
            if r is not None:
                ratios[key].append(r)
            cells.append(f"{fmt(o.get(key))} / {fmt(f_.get(key))} | {fmt(r, 3)}")
        add(f"| {i + 1} | " + " | ".join(cells) + " |")
    meds = {k: statistics.median(v) if v else None for k, v in ratios.items()}
    add(f"| median | | {fmt(meds['request_ms'], 3)} | | {fmt(meds['paint_ms'], 3)} | | {fmt(meds['pss_mib'], 3)} |")
    add("")
    verdicts = [goal(meds["request_ms"], lambda v: v <= 1.0), goal(meds["paint_ms"], lambda v: v <= 1.0),
                goal(meds["pss_mib"], lambda v: v <= 1.05)]
    add("Goal: first request " + verdict(verdicts[0]) + ", first paint " + verdict(verdicts[1]) + ", PSS "
        + verdict(verdicts[2]) + ".")
    add("")
    return lines


def breakdown_section(res):
    """Medians of the moments of each step, from the runs with marks."""
    lines = []
    add = lines.append
    kinds = [k for k, rs in res.get("marks", {}).items() if rs]
    if not kinds:
        return lines
    add("Where the start-up's time goes: medians of the marked runs (ms since the program was spawned; "
        "these runs preload bench/startup_marks.c and are not in the figures above):")
    add("")
    add("| step | " + " | ".join(kinds) + " |")
    add("|---|" + "---|" * len(kinds))
    for step, what in STEPS:
        cells = []
        for kind in kinds:
            values = [r["marks"].get(step) if step in r.get("marks", {}) else r.get(step)
                      for r in res["marks"][kind] if "error" not in r]
            values = [v for v in values if v is not None]
            cells.append(fmt(statistics.median(values)) if values else "")
        if any(cells):
            add(f"| {what} (`{step}`) | " + " | ".join(cells) + " |")
    add("")
    return lines


def startup_table(res, args, env_facts):
    """The start-up groups on their own (--only startup[,marks])."""
    lines = [f"Run of {env_facts['date']} on {env_facts['machine']}; {args.runs} interleaved rounds.", ""]
    lines += same_renderer_section(res, args)
    lines += breakdown_section(res)
    add = lines.append
    add("| build | first request (ms) | first frame (ms) | first paint (ms) | PSS (MiB) | idle CPU (%) |")
    add("|---|---|---|---|---|---|")
    for kind, rs in res["startup"].items():
        add(f"| {kind} | {fmt(med(rs, 'request_ms'))} | {fmt(med(rs, 'frame_ms'))} | {fmt(med(rs, 'paint_ms'))} "
            f"| {fmt(med(rs, 'pss_mib'))} | {fmt(med(rs, 'idle_cpu_pct'), 2)} |")
    add("")
    loads = res["loads"]
    if loads:
        add(f"1-minute load when runs started: median {fmt(statistics.median(loads), 2)}, max {fmt(max(loads), 2)}.")
    return "\n".join(lines) + "\n"


def table(res, args, env_facts):
    ours, floor, chrome = res["startup"]["ours"], res["startup"]["floor"], res["startup"]["chromium"]
    lines = []
    add = lines.append
    add(f"Run of {env_facts['date']} on {env_facts['machine']}; medians of {args.runs} interleaved runs each.")
    add("")
    add("| measure | ours (a) | floor (b) | Chromium (c) | ratio | goal | result |")
    add("|---|---|---|---|---|---|---|")
    for key, name in (("request_ms", "1. start-up to first request (ms)"), ("paint_ms", "2. start-up to first paint (ms)")):
        a, b, c = med(ours, key), med(floor, key), med(chrome, key)
        ab, ac = ratio(a, b), ratio(a, c)
        g = None if key == "paint_ms" else goal(ab, lambda v: v <= 1.05) and goal(ac, lambda v: v < 1)
        target = "a/b ≤ 1.05, a/c < 1" if key == "request_ms" else "(as 1, reported)"
        if key == "paint_ms":
            g = goal(ab, lambda v: v <= 1.05) and goal(ac, lambda v: v < 1)
        add(f"| {name} | {fmt(a)} | {fmt(b)} | {fmt(c)} | a/b {fmt(ab, 3)}, a/c {fmt(ac, 3)} | {target} | {verdict(g)} |")
    a, b, c = med(ours, "pss_mib"), med(floor, "pss_mib"), med(chrome, "pss_mib")
    ab, ac = ratio(a, b), ratio(a, c)
    g = goal(ab, lambda v: v <= 1.10) and goal(ac, lambda v: v < 1)
    add(f"| 3. PSS of the process tree, page loaded (MiB) | {fmt(a)} | {fmt(b)} | {fmt(c)} | a/b {fmt(ab, 3)}, a/c {fmt(ac, 3)} | a/b ≤ 1.10, a/c < 1 | {verdict(g)} |")
    dl, dl_floor = res["download"]["ours"], res["download"]["floor"]
    curl_file, curl_null = res["download"]["curl-file"], res["download"]["curl-null"]
    a, f_, b = med(dl, "mib_s"), med(dl_floor, "mib_s"), med(curl_file, "mib_s")
    g = goal(ratio(a, b), lambda v: v >= 0.9)
    add(f"| 4a. 2 GiB download from loopback nginx (MiB/s) | {fmt(a)} | {fmt(f_)} (engine's own download) | curl -o file: {fmt(b)} (to /dev/null: {fmt(med(curl_null, 'mib_s'))}) "
        f"| ours/curl {fmt(ratio(a, b), 3)}, ours/floor {fmt(ratio(a, f_), 3)} | ours/curl ≥ 0.9 | {verdict(g)} |")
    growth = med(dl, "growth_mib")
    add(f"| 4b. PSS growth of the tree during the download (MiB) | {fmt(growth)} (peak {fmt(med(dl, 'pss_peak_mib'))}) | {fmt(med(dl_floor, 'growth_mib'))} "
        f"| curl's whole PSS: {fmt(med(curl_file, 'pss_peak_mib'))} | | < 50 | {verdict(goal(growth, lambda v: v < 50))} |")
    s_a, s_b = med(res["stall"]["update"], "stall_ms"), med(dl, "stall_ms")
    s_c = med(dl, "steady_stall_ms")
    add(f"| 5a. longest GUI stall, update check hanging (ms) | {fmt(s_a)} | | | | ≤ 20 | {verdict(goal(s_a, lambda v: v <= 20))} |")
    fd = dl_floor
    add(f"| 5b. longest GUI stall, 2 GiB download (ms) | {fmt(s_b)} (after its first 1.5 s: {fmt(s_c)}) "
        f"| {fmt(med(fd, 'stall_ms'))} (after 1.5 s: {fmt(med(fd, 'steady_stall_ms'))}) | | | ≤ 20 | {verdict(goal(s_b, lambda v: v <= 20))} |")
    a, b, c = med(ours, "idle_cpu_pct"), med(floor, "idle_cpu_pct"), med(chrome, "idle_cpu_pct")
    add(f"| 6. idle CPU over {IDLE_S:.0f} s, page loaded (% of one core) | {fmt(a, 2)} | {fmt(b, 2)} | {fmt(c, 2)} | | < 1 | {verdict(goal(a, lambda v: v < 1))} |")
    add("")
    if args.variant or args.floor_cairo:
        add("Other builds and settings, measured in the same interleaved runs:")
        add("")
        add("| build | first request (ms) | first paint (ms) | PSS (MiB) | idle CPU (%) | request a/b, a/c | paint a/b, a/c | PSS a/b |")
        add("|---|---|---|---|---|---|---|---|")
        fb = {k: med(floor, k) for k in ("request_ms", "paint_ms", "pss_mib")}
        fc = {k: med(chrome, k) for k in ("request_ms", "paint_ms", "pss_mib")}
        for kind in ["ours"] + list(args.variant) + (["floor-cairo"] if args.floor_cairo else []):
            rs = res["startup"][kind]
            m = {k: med(rs, k) for k in ("request_ms", "paint_ms", "pss_mib", "idle_cpu_pct")}
            add(f"| {kind} | {fmt(m['request_ms'])} | {fmt(m['paint_ms'])} | {fmt(m['pss_mib'])} | {fmt(m['idle_cpu_pct'], 2)} "
                f"| {fmt(ratio(m['request_ms'], fb['request_ms']), 3)}, {fmt(ratio(m['request_ms'], fc['request_ms']), 3)} "
                f"| {fmt(ratio(m['paint_ms'], fb['paint_ms']), 3)}, {fmt(ratio(m['paint_ms'], fc['paint_ms']), 3)} "
                f"| {fmt(ratio(m['pss_mib'], fb['pss_mib']), 3)} |")
        add("")
    lines += same_renderer_section(res, args)
    lines += breakdown_section(res)
    add("Median PSS by process (MiB), page loaded:")
    add("")
    for kind, rs in res["startup"].items():
        names = sorted({n for r in rs for n in r.get("pss_by_process", {})})
        parts = []
        for n in names:
            v = statistics.median([r["pss_by_process"][n] for r in rs if n in r.get("pss_by_process", {})])
            parts.append(f"{n} {v:.1f}")
        add(f"- {kind}: " + ", ".join(parts))
    add("")
    upd = res["stall"]["update"]
    add("Details:")
    add(f"- longest GUI stall during start-up (first tick to first paint, informative): hanging-update runs "
        f"{fmt(med(upd, 'startup_stall_ms'))} ms, download runs {fmt(med(dl, 'startup_stall_ms'))} ms")
    add(f"- update checks still waiting on the silent server at the end of each window: {[r.get('waiting_checks') for r in upd]}")
    add(f"- nginx's own time for the file (request_time): ours {fmt(med(dl, 'server_seconds'), 3)} s, "
        f"curl -o file {fmt(med(curl_file, 'server_seconds'), 3)} s, curl -o /dev/null {fmt(med(curl_null, 'server_seconds'), 3)} s")
    if any("identical" in r for r in dl):
        add(f"- the file our path wrote is byte-identical to the served one: {[r['identical'] for r in dl if 'identical' in r][0]}")
    for kind, rs in res["startup"].items():
        procs = next((r["processes"] for r in rs if "processes" in r), [])
        add(f"- processes counted for {kind}: {', '.join(procs)}")
    loads = res["loads"]
    add(f"- 1-minute load when runs started: median {fmt(statistics.median(loads), 2)}, max {fmt(max(loads), 2)} "
        f"(limit {args.load_limit}; {sum(1 for l in loads if l >= args.load_limit)} of {len(loads)} runs started above it "
        f"after waiting {args.load_wait:.0f} s)")
    errors = [r for group in res.values() if isinstance(group, dict) for rs in group.values() for r in rs if "error" in r]
    if errors:
        add(f"- failed runs (left out of the medians): {errors}")
    add("")
    add("Every run:")
    add("")
    add("| run | ours req/paint ms | floor req/paint ms | chromium req/paint ms | PSS ours/floor/chromium MiB | idle CPU % ours/floor/chromium |")
    add("|---|---|---|---|---|---|")
    for i in range(len(ours)):
        o, f_, c = ours[i], floor[i] if i < len(floor) else {}, chrome[i] if i < len(chrome) else {}
        add(f"| {i + 1} | {fmt(o.get('request_ms'))}/{fmt(o.get('paint_ms'))} | {fmt(f_.get('request_ms'))}/{fmt(f_.get('paint_ms'))} "
            f"| {fmt(c.get('request_ms'))}/{fmt(c.get('paint_ms'))} | {fmt(o.get('pss_mib'))}/{fmt(f_.get('pss_mib'))}/{fmt(c.get('pss_mib'))} "
            f"| {fmt(o.get('idle_cpu_pct'), 2)}/{fmt(f_.get('idle_cpu_pct'), 2)}/{fmt(c.get('idle_cpu_pct'), 2)} |")
    add("")
    add("| run | ours MiB/s | floor MiB/s | curl -o file MiB/s | curl -o /dev/null MiB/s | ours PSS before → peak (MiB) | stall: update / download / download after 1.5 s (ms) |")
    add("|---|---|---|---|---|---|---|")
    for i in range(len(dl)):
        d = dl[i]
        fl = dl_floor[i] if i < len(dl_floor) else {}
        cf = curl_file[i] if i < len(curl_file) else {}
        cn = curl_null[i] if i < len(curl_null) else {}
        su = res["stall"]["update"][i] if i < len(res["stall"]["update"]) else {}
        sd = d
        add(f"| {i + 1} | {fmt(d.get('mib_s'))} | {fmt(fl.get('mib_s'))} | {fmt(cf.get('mib_s'))} | {fmt(cn.get('mib_s'))} | "
            f"{fmt(d.get('pss_before_mib'))} → {fmt(d.get('pss_peak_mib'))} | {fmt(su.get('stall_ms'))} / {fmt(sd.get('stall_ms'))} / {fmt(sd.get('steady_stall_ms'))} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--installed", required=True, help="folder of the installed program")
    parser.add_argument("--bench-bin", required=True, help="folder of the benchmark programs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--load-limit", type=float, default=0.7)
    parser.add_argument("--load-wait", type=float, default=600, help="longest wait for a quiet machine per run (s)")
    parser.add_argument("--only", default="startup,marks,download,stall",
                        help="comma-separated groups to run (startup, marks, download, stall)")
    parser.add_argument("--verify", action="store_true", help="compare the first downloaded file with the served one")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=DIR",
                        help="also measure start-up of the probe in DIR (a build with a proposed change)")
    parser.add_argument("--idle", action=argparse.BooleanOptionalAction, default=True,
                        help="measure the idle CPU after each start-up (10 s a run)")
    parser.add_argument("--skip", default="", help="comma-separated programs to leave out of the start-up "
                        "rounds (floor, chromium, ...)")
    parser.add_argument("--variant-env", action="append", default=[], metavar="NAME=VAR=VALUE",
                        help="set VAR=VALUE in the environment of the variant NAME")
    parser.add_argument("--floor-cairo", action=argparse.BooleanOptionalAction, default=True,
                        help="also measure start-up of the floor with GSK_RENDERER=cairo, the renderer the program "
                             "picks on software OpenGL (on by default)")
    parser.add_argument("--download-to", choices=("tmpfs", "disk"), default="tmpfs",
                        help="where the served image and the downloaded copies are kept")
    parser.add_argument("--out", required=True, help="the Markdown table is written here")
    parser.add_argument("--json", help="raw results are written here")
    args = parser.parse_args()
    args.variant = dict(v.split("=", 1) for v in args.variant)
    variant_env = {}
    for v in args.variant_env:
        name, var, value = v.split("=", 2)
        variant_env.setdefault(name, {})[var] = value
    args.variant_env = variant_env

    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # A SIGTERM (or Ctrl-C) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args)
    groups = set(args.only.split(","))
    kinds = ["ours"] + list(args.variant) + ["floor"] + (["floor-cairo"] if args.floor_cairo else []) + ["chromium"]
    kinds = [k for k in kinds if k not in args.skip.split(",")]
    res = {"startup": {kind: [] for kind in kinds},
           "download": {"ours": [], "floor": [], "curl-file": [], "curl-null": []},
           "stall": {"update": []}, "marks": {kind: [] for kind in kinds if kind != "chromium"}}
    nginx = None
    try:
        if "download" in groups or "stall" in groups:
            nginx = Nginx(os.path.join(bench.fast if args.download_to == "tmpfs" else bench.scratch, "nginx"))
            with open(os.path.join(nginx.serve, "download.php"), "wb") as f:
                f.write(page(redirect_ms=4000))
            image = os.path.join(nginx.serve, "linuxmint.iso")
            log("making the 2 GiB image ...")
            subprocess.check_call(["head", "-c", str(FILE_SIZE), "/dev/urandom"], stdout=open(image, "wb"))
            os.chmod(image, 0o644)
            subprocess.check_call(["cat", image], stdout=subprocess.DEVNULL)  # into the page cache
        server = PageServer(page())
        hole = BlackHole()
        # One run of each program first, not counted: it fills the page cache
        # with the programs' files and the user's cache folder.
        for kind in kinds:
            r = bench.startup_run(kind, server, wait=False)
            log(f"warm-up {kind}: " + json.dumps({k: v for k, v in r.items() if k != "processes"}))
        bench.loads.clear()
        for i in range(args.runs):
            # Each round starts with another program, so that none always
            # follows the same one (Chromium's exit, say).
            rotated = kinds[i % len(kinds):] + kinds[:i % len(kinds)]
            if "startup" in groups:
                for kind in rotated:
                    r = bench.startup_run(kind, server)
                    log(f"startup {i + 1} {kind}: " + json.dumps({k: v for k, v in r.items() if k != "processes"}))
                    res["startup"][kind].append(r)
            if "marks" in groups:
                for kind in [k for k in rotated if k in res["marks"]]:
                    r = bench.startup_run(kind, server, marks=True)
                    log(f"marks {i + 1} {kind}: " + json.dumps(r))
                    res["marks"][kind].append(r)
            if "download" in groups:
                # The tick log is on in these runs: a 5 ms timer costs the
                # transfer nothing that shows, and one run gives both figures.
                for name, fn in (("ours", lambda: bench.download_run(nginx, tick_log=True)),
                                 ("floor", lambda: bench.download_run(nginx, tick_log=True, kind="floor")),
                                 ("curl-file", lambda: bench.curl_run(nginx)),
                                 ("curl-null", lambda: bench.curl_run(nginx, "null"))):
                    r = fn()
                    log(f"download {i + 1} {name}: " + json.dumps(r))
                    res["download"][name].append(r)
            if "stall" in groups:
                r = bench.hanging_update_run(server, hole)
                log(f"stall {i + 1} update: " + json.dumps(r))
                res["stall"]["update"].append(r)
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(bench.scratch, ignore_errors=True)
        shutil.rmtree(bench.fast, ignore_errors=True)
    res["loads"] = bench.loads
    facts = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
             "machine": f"{os.cpu_count()} cores, Xvfb 1400x900x24, Chromium "
                        + subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.split()[1]
                        + ", WebKitGTK " + subprocess.run(["pkg-config", "--modversion", "webkitgtk-6.0"],
                                                           capture_output=True, text=True).stdout.strip()}
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "facts": facts, "results": res}, f, indent=1)
    if groups >= {"startup", "download", "stall"}:
        text = table(res, args, facts)
    elif groups >= {"startup"}:
        text = startup_table(res, args, facts)
    else:
        text = json.dumps(res, indent=1)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
