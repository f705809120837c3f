#!/usr/bin/python3
# Reads and answers QLN's windows through the desktop's accessibility bus, as a screen reader's
# user would.
#   ScreenReader.py pin <console name> <seconds>
#       Prints the PIN of the PIN dialog: the window that names the console ("Player-8(Tarq)" for
#       "Player-8"), its label of eight digits. Exit 1 when none appeared in time.
#   ScreenReader.py answer <seconds>
#       Until then, accepts what the program offers: presses "Yes" in a question, else "OK".
#   ScreenReader.py windows
#       The texts of every window shown, one window a line.
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PIN = re.compile(r"^\s*(\d{8})\s*$")
ACCEPT = ("Yes", "OK")


def nodes(node, depth=0):
    """A window and its descendants."""
    if node is None or depth > 12:
        return
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    yield node
    for index in range(count):
        yield from nodes(node.get_child_at_index(index), depth + 1)


def name_of(node):
    try:
        return node.get_name() or ""
    except GLib.Error:
        return ""


def windows():
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(a)
        for w in range(application.get_child_count() if application else 0):
            yield application.get_child_at_index(w)


def texts(window):
    return [text for text in (name_of(node) for node in nodes(window)) if text]


def read_pin(console):
    for window in windows():
        names = texts(window)
        if any(console in name for name in names):
            for name in names:
                found = PIN.match(name)
                if found:
                    return found.group(1)
    return None


def accept_one():
    for window in windows():
        buttons = {}
        for node in nodes(window):
            try:
                if node.get_role() == Atspi.Role.PUSH_BUTTON:
                    buttons.setdefault(name_of(node), node)
            except GLib.Error:
                pass
        for label in ACCEPT:
            if label in buttons:
                try:
                    buttons[label].do_action(0)
                except GLib.Error:
                    pass
                break


def print_windows(out):
    for window in windows():
        print("window:", " | ".join(texts(window)), file=out)


def main():
    mode = sys.argv[1]
    if mode == "windows":
        print_windows(sys.stdout)
        return 0
    deadline = time.monotonic() + float(sys.argv[-1])
    while time.monotonic() < deadline:
        if mode == "pin":
            pin = read_pin(sys.argv[2])
            if pin:
                print(pin)
                return 0
        else:
            accept_one()
        time.sleep(0.2)
    if mode == "pin":
        # What the screen reader saw instead, for the test's report.
        print_windows(sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
