#!/usr/bin/env python3
"""Fails when a folder of src/ includes a header it may not.

Each folder may include its own headers and those of the folders listed for
it below; HACKING.md explains the layers behind the table. Headless folders
(those without "gtk" in their path and not ui/, toolkit/ or the engine)
may use GLib, GIO and their C++ bindings (glibmm, giomm) but no header of
the toolkit (GTK, GDK and what draws for them) or of the web engine, and only
the engine module may include the web engine's.
"""
import pathlib
import re
import sys

GENERATED = "korvela"  # the build settings header made at configure time

ALLOWED = {
    "core": {GENERATED},
    "downloads": {"core"},
    "verify": {"core", "downloads"},
    "browser": {"core", "downloads", "verify"},
    "transfer": {"core", "downloads", "verify", "browser"},
    "catalogue": {"core"},
    "update": {"core"},
    "theme": {"core"},
    "app": {"core", "downloads", "browser", "verify", "transfer"},
    "media": {"core", "verify"},
    "toolkit": {"core"},
    "browser/gtk": {"core", "downloads", "browser", "toolkit"},
    "catalogue/gtk": {"core", "catalogue", "toolkit"},
    "update/gtk": {"core", "update", "toolkit"},
    "theme/gtk": {"core", "theme", "toolkit"},
    "browser/engine": {"core", "downloads", "browser", "browser/gtk", "toolkit"},
    "ui": {GENERATED, "core", "downloads", "toolkit", "verify", "browser", "browser/gtk", "catalogue", "catalogue/gtk",
           "theme", "theme/gtk", "media"},
    "app/gtk": {GENERATED, "core", "downloads", "toolkit", "verify", "browser", "browser/gtk", "catalogue", "catalogue/gtk",
                "theme", "theme/gtk", "update", "update/gtk", "transfer", "ui", "app", "media"},
}
GTK_FOLDERS = {"toolkit", "browser/gtk", "catalogue/gtk", "update/gtk", "theme/gtk", "browser/engine", "ui", "app/gtk"}
TOOLKIT_HEADERS = re.compile(r"<(gtkmm|gtk/|gdk|gdkmm|adwaita|pango|cairo|epoxy|webkit|jsc|libsoup|graphene|X11/)")
ENGINE_HEADERS = re.compile(r"<(webkit|jsc|libsoup)")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"][^>"]+[>"])', re.MULTILINE)


def folder_of(header):
    """The folder a quoted include names: its two first parts when those are a
    folder of the table, else its first."""
    parts = header.split("/")
    if len(parts) > 2 and "/".join(parts[:2]) in ALLOWED:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else None


def main(src):
    src = pathlib.Path(src)
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        folder = path.parent.relative_to(src).as_posix()
        if folder not in ALLOWED:
            problems.append(f"{path.relative_to(src)}: the folder {folder}/ has no line in the table")
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8")):
            name = include[1:-1]
            if include.startswith("<"):
                if folder not in GTK_FOLDERS and TOOLKIT_HEADERS.match(include):
                    problems.append(f"{path.relative_to(src)}: {include}: a headless folder uses no toolkit header")
                elif folder != "browser/engine" and ENGINE_HEADERS.match(include):
                    problems.append(f"{path.relative_to(src)}: {include}: only the engine module includes the engine")
                continue
            target = folder_of(name)
            if target is None or target == folder or target in ALLOWED[folder]:
                continue
            problems.append(f"{path.relative_to(src)}: \"{name}\": {folder}/ may not include {target}/")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def self_test():
    """The check on a small tree with one fault of each kind finds each."""
    import tempfile
    faults = {
        "update/fetch.cpp": '#include "ui/main_window.h"\n',  # an edge that runs back up
        "verify/sha256.cpp": "#include <gtk/gtk.h>\n",  # a toolkit header in a headless folder
        "verify/digest.cpp": "#include <gdk/gdk.h>\n",  # GDK is the toolkit's too
        "ui/about_window.cpp": "#include <webkit/webkit.h>\n",  # the engine outside the module
        "extra/thing.cpp": "",  # a folder the table does not know
        "media/write_job.cpp": "#include <gtkmm/window.h>\n",  # GTK where GIO is allowed
    }
    clean = {"update/gtk/update_prompt.cpp": '#include "toolkit/question_dialog.h"\n#include <gtkmm/dialog.h>\n',
             # GLib, GIO and giomm are headless
             "core/web_address.cpp": "#include <glib.h>\n#include <gio/gio.h>\n#include <giomm/dbusproxy.h>\n"}
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**faults, **clean}.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        import contextlib, io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = main(root)
    found = out.getvalue()
    missed = [name for name in faults if name not in found]
    wrong = [name for name in clean if name in found]
    if code != 1 or missed or wrong:
        print(found)
        print("missed:", missed, "reported though allowed:", wrong)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src"))
