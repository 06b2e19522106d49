"""What the accessibility tests share: a loopback web server that plays every
outside site, a copy of the probe program in a folder of its own (so its
settings and profile stay there), a desktop whose default browser only records
addresses, and reading the program through the accessibility bus the way a
screen reader does."""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import gi

gi.require_version('Atspi', '2.0')
import pyatspi  # noqa: E402
from gi.repository import Atspi  # noqa: E402

MAIN_TITLE = 'Korvela Downloader 1.7 - Halvorsoft'

# The catalogue as a listener hears it, in display order.
CATALOGUE = [
    'Sistema Operativo Windows', 'Windows 11', 'Windows 10', 'Windows 8.1',
    'Suite Offimatica', 'Office 2021 Pro Plus', 'Office 2019 Pro Plus', 'Office 2016 Pro Plus', 'Office 2013 Pro',
    'Sistema Operativo Linux', 'Ubuntu Linux', 'Fedora Linux', 'OpenSuse Linux', 'Debian Linux', 'Manjaro Linux',
    'Linux Mint', 'Arch Linux', 'Raspberry OS Linux',
    'Disco de Rescate', 'SystemRescue', 'Rescatux', 'Kaspersky Rescue Disk', 'Dr.Web CureIt', 'Knoppix',
    'Rescuezilla',
]
CATEGORIES = {0, 4, 9, 18}

# Roles a user acts on, and pictures: each must say what it is.
MUST_BE_NAMED = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_BAR, pyatspi.ROLE_LINK, pyatspi.ROLE_LIST_ITEM,
    pyatspi.ROLE_LIST, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_SCROLL_BAR,
    pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_IMAGE, pyatspi.ROLE_ICON,
    pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_TEXT, pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG,
}

# What the toolkit falls back to when a widget has no name: its type name.
CLASS_NAME = re.compile(r'^(gtkmm__|Gtk[A-Z]|Gdk[A-Z]|Adw[A-Z]|WebKit[A-Z]|Korvela[A-Z])|CustomObject')


def wait_for(predicate, timeout=20.0, step=0.2):
    """Polls predicate until it gives something true or the time is up."""
    end = time.monotonic() + timeout
    while True:
        try:
            result = predicate()
        except Exception:  # an object that went away while it was read
            result = None
        if result or time.monotonic() > end:
            return result
        time.sleep(step)


def walk(node, depth=0):
    """Every object below node, with its depth, in the order a reader meets them."""
    yield node, depth
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        if child is not None:
            yield from walk(child, depth + 1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return ''


def describe(node):
    return f'{node.getRoleName()} {node.name!r}'


def dump(node):
    """The tree below node, one line per object, for failure messages and notes."""
    lines = []
    for child, depth in walk(node):
        shown = text_of(child)
        extra = f' text={shown[:60]!r}' if shown and shown != child.name else ''
        lines.append('  ' * depth + describe(child) + extra)
    return '\n'.join(lines)


def problems_with_names(root):
    """Objects a listener could not tell apart: named after their class, or
    controls and pictures with no name at all."""
    found = []
    for node, _ in walk(root):
        name = node.name or ''
        role = node.getRole()
        if CLASS_NAME.search(name):
            found.append(f'{describe(node)} is named after its class')
        elif role in MUST_BE_NAMED and not name.strip() and not text_of(node).strip():
            found.append(f'{describe(node)} has no name')
    return found


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every site's requests from the server's routes and notes each path."""
    protocol_version = 'HTTP/1.1'

    def do_GET(self):
        self.server.requests.append(self.path)
        route = self.server.routes.get(self.path.split('?')[0])
        if route is None:
            body = b'<html><head><title>page</title></head><body><p>page</p></body></html>'
            self.send_response(200)
            self.send_header('Content-Type', 'text/html')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        route(self)

    def log_message(self, *args):
        pass


class Program:
    """The probe program, run from a folder of its own against the loopback server."""

    def __init__(self, dark=False, routes=None, env=None):
        self.tmp = tempfile.mkdtemp(prefix='korvela-a11y-')
        self.app_dir = os.path.join(self.tmp, 'app')
        os.makedirs(self.app_dir)
        self.program = os.path.join(self.app_dir, 'korvela-downloader')
        shutil.copy2(os.environ['KORVELA_A11Y_PROBE'], self.program)
        shutil.copy2(os.environ['KORVELA_A11Y_ENGINE'], os.path.join(self.app_dir, 'libkorvela-engine.so'))
        if dark:
            with open(os.path.join(self.app_dir, 'darkmode.ini'), 'w') as ini:
                ini.write('[darkmodesetting]\ndarkmode=2\n')
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Recorder)
        self.server.requests = []
        self.server.routes = routes or {}
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f'http://127.0.0.1:{self.server.server_port}'
        self.opened = os.path.join(self.tmp, 'opened.txt')
        self.env = self._desktop()
        self.env.update(env or {})
        self.process = None
        self.app = None
        self.window_id = None

    def _desktop(self):
        """XDG folders of the run's own, whose default browser records addresses."""
        env = dict(os.environ)
        config, data, share = (os.path.join(self.tmp, d) for d in ('config', 'data', 'share'))
        os.makedirs(os.path.join(data, 'applications'))
        os.makedirs(config)
        os.makedirs(share)
        for part in ('glib-2.0', 'icons', 'mime', 'themes', 'fonts', 'X11'):
            if os.path.exists(f'/usr/share/{part}'):
                os.symlink(f'/usr/share/{part}', os.path.join(share, part))
        recorder = os.path.join(self.tmp, 'record-uri')
        with open(recorder, 'w') as script:
            script.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(data, 'applications', 'recorder.desktop'), 'w') as entry:
            entry.write('[Desktop Entry]\nType=Application\nName=Recorder\n'
                        f'Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n')
        with open(os.path.join(config, 'mimeapps.list'), 'w') as defaults:
            defaults.write('[Default Applications]\nx-scheme-handler/http=recorder.desktop\n'
                           'x-scheme-handler/https=recorder.desktop\n')
        # Downloads land in a folder of the run's own.
        self.downloads = os.path.join(self.tmp, 'Downloads')
        os.makedirs(self.downloads)
        with open(os.path.join(config, 'user-dirs.dirs'), 'w') as dirs:
            dirs.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        env.update(XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, XDG_DATA_DIRS=share,
                   GSETTINGS_BACKEND='memory')
        env.pop('NO_AT_BRIDGE', None)
        return env

    def start(self):
        self.process = subprocess.Popen([self.program, self.origin], env=self.env, cwd=self.tmp)
        # The window is on the display before the program is on the bus.
        self.window_id = self.x_window(MAIN_TITLE)
        self.app = wait_for(self._find_app, timeout=30)
        if not self.app:
            raise AssertionError('the program never appeared on the accessibility bus')
        if not wait_for(lambda: self.frame(MAIN_TITLE), timeout=30):
            raise AssertionError('the main window never appeared on the accessibility bus')
        return self

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        # Without an event loop the desktop's list of programs is not kept
        # up to date; it is read afresh each time.
        Atspi.Accessible.clear_cache(desktop)
        for app in desktop:
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def frame(self, title):
        Atspi.Accessible.clear_cache(self.app)
        for child in self.app:
            if child is not None and child.name == title:
                return child
        return None

    def x_window(self, title):
        found = wait_for(lambda: subprocess.run(
            ['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(self.process.pid), '--name', f'^{re.escape(title)}$'],
            capture_output=True, text=True).stdout.split(), timeout=30)
        if not found:
            raise AssertionError(f'no X window titled {title!r}')
        return found[0]

    def resize(self, width, height):
        subprocess.run(['xdotool', 'windowsize', '--sync', self.window_id, str(width), str(height)], check=False,
                       timeout=20)

    def keys(self, *keys, window=None):
        """Presses keys as a user does, into the window that has the focus."""
        subprocess.run(['xdotool', 'windowfocus', '--sync', window or self.window_id], check=False, timeout=20)
        for key in keys:
            subprocess.run(['xdotool', 'key', '--clearmodifiers', key], check=True, timeout=20)
            time.sleep(0.25)

    def click(self, node, window):
        """Clicks the middle of an object with the pointer, as a sighted user would."""
        box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], check=False, timeout=20)
        subprocess.run(['xdotool', 'mousemove', '--window', window, str(box.x + box.width // 2),
                        str(box.y + box.height // 2), 'click', '1'], check=True, timeout=20)
        time.sleep(0.3)

    def type(self, text):
        subprocess.run(['xdotool', 'type', '--delay', '40', text], check=True, timeout=20)

    def focused(self):
        """The object that has the keyboard focus, as a screen reader finds it."""
        Atspi.Accessible.clear_cache(self.app)
        windows = [window for window in self.app if window is not None]
        # The focus that counts is the active window's; an inactive window
        # keeps its own focus widget for when it is active again.
        windows.sort(key=lambda window: not window.getState().contains(pyatspi.STATE_ACTIVE))
        for window in windows:
            for node, _ in walk(window):
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    return node
        return None

    def opened_addresses(self):
        try:
            with open(self.opened) as recorded:
                return [line.strip() for line in recorded if line.strip()]
        except FileNotFoundError:
            return []

    def kill(self):
        """Ends the program at once, as a crash or a power cut would; its folders stay for the next start."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self.app = None
        self.window_id = None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.server.shutdown()
        shutil.rmtree(self.tmp, ignore_errors=True)


def reads(root, text):
    """Whether a listener meets `text` anywhere below root, as a name or as a text."""
    return any(node.name == text or text_of(node) == text for node, _ in walk(root))


def find(root, role, name=None):
    for node, _ in walk(root):
        if node.getRole() == role and (name is None or node.name == name):
            return node
    return None


def find_all(root, role):
    return [node for node, _ in walk(root) if node.getRole() == role]
