#!/usr/bin/python3
"""Presses a button through AT-SPI, as a screen reader's user would, for the
window tests: the push button named BUTTON in the top-level window named
WINDOW of the application APPLICATION_NAME. Usage: atspi_press.py
APPLICATION_NAME WINDOW BUTTON. Waits up to 20 s for the button; exit 1
when it never shows or does not take the press."""

import sys
import time

import pyatspi


def find_button(node, name, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.getRoleName() == "push button" and node.name == name:
            return node
        for i in range(node.childCount):
            found = find_button(node.getChildAtIndex(i), name, depth + 1)
            if found is not None:
                return found
    except Exception:
        pass
    return None


def main():
    application, window, button = sys.argv[1], sys.argv[2], sys.argv[3]
    deadline = time.time() + 20
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or app.name != application:
                continue
            for j in range(app.childCount):
                top = app.getChildAtIndex(j)
                if top is None or top.name != window:
                    continue
                found = find_button(top, button)
                if found is None:
                    continue
                action = found.queryAction()
                for k in range(action.nActions):
                    if action.getName(k) in ("click", "press"):
                        return 0 if action.doAction(k) else 1
        time.sleep(0.1)
    print("no button %s in a window %s of %s" % (button, window, application))
    return 1


if __name__ == "__main__":
    sys.exit(main())
