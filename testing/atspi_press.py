#!/usr/bin/python3
"""Presses a button through AT-SPI, as a screen reader's user would, for the
window tests: the push button named BUTTON in the top-level window named
WINDOW of the application APPLICATION_NAME. Usage: atspi_press.py
APPLICATION_NAME WINDOW BUTTON [--then-read NAME]. Waits up to 20 s for the
button; exit 1 when it never shows or does not take the press. With
--then-read, the same connection (as a screen reader keeps one) then looks
for an object on show named NAME in the application's windows (the text of
the dialog the press opened, say) for up to 10 s: "read NAME" when found,
exit 3 when the application does not answer or never shows it."""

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


def find_named(node, name, depth=0):
    if node is None or depth > 30:
        return False
    if node.name == name and node.getState().contains(pyatspi.STATE_SHOWING):
        return True
    return any(find_named(node.getChildAtIndex(i), name, depth + 1) for i in range(node.childCount))


def read_after(app, name):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            if any(find_named(app.getChildAtIndex(i), name, 1) for i in range(app.childCount)):
                print("read %s" % name)
                return 0
        except Exception as error:
            print("no answer: %s" % error)
        time.sleep(0.1)
    print("%s is not read within 10 s of the press" % name)
    return 3


def main():
    application, window, button = sys.argv[1], sys.argv[2], sys.argv[3]
    then_read = sys.argv[sys.argv.index("--then-read") + 1] if "--then-read" in sys.argv else None
    if then_read:
        # A call the application leaves unanswered fails after 2 s, not 25.
        pyatspi.setTimeout(2000, 15000)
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
                        if not action.doAction(k):
                            return 1
                        return read_after(app, then_read) if then_read else 0
        time.sleep(0.1)
    print("no button %s in a window %s of %s" % (button, window, application))
    return 1


if __name__ == "__main__":
    sys.exit(main())
