#!/usr/bin/python3
"""Prints the texts of the labels in a top-level window of a running program,
button captions included, read through the accessibility bus, each followed
by a NUL byte.

Usage: window_texts.py PID TITLE

The window is the first one whose title is exactly TITLE (which may be empty)
in the process PID or one of its descendants. Waits up to ten seconds for it;
exits with 1 when it never appears.
"""
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def in_family(pid, family):
    while pid > 1:
        if pid == family:
            return True
        try:
            with open(f"/proc/{pid}/stat") as stat:
                # The parent's id follows the command name, which is in
                # parentheses and may itself hold spaces.
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def label_texts(node, out):
    if node.get_role() == Atspi.Role.LABEL:
        out.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
    for child in children(node):
        label_texts(child, out)


def find_window(family, title):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if not in_family(app.get_process_id(), family):
                continue
        except gi.repository.GLib.Error:
            continue
        for window in children(app):
            # GTK 4.8 reports a window on screen as visible, never as showing.
            if window.get_name() == title and window.get_state_set().contains(Atspi.StateType.VISIBLE):
                return window
    return None


def main():
    family, title = int(sys.argv[1]), sys.argv[2]
    deadline = time.monotonic() + 10
    while True:
        window = find_window(family, title)
        if window is not None:
            break
        if time.monotonic() > deadline:
            sys.stderr.write(f"no window titled '{title}' of process {family} on the accessibility bus\n")
            return 1
        time.sleep(0.2)
    texts = []
    label_texts(window, texts)
    out = os.fdopen(sys.stdout.fileno(), "wb")
    for text in texts:
        out.write(text.encode("utf-8") + b"\0")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
