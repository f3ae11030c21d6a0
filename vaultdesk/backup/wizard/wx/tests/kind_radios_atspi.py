#!/usr/bin/python3
"""Reads the backup kind strip's radios through AT-SPI. Usage:
kind_radios_atspi.py APPLICATION NAME... [--press NAME]: prints one line per
NAME: "NAME ROLE checked=0|1 focusable=0|1" ("NAME missing" when no object
has the name); with --press, the named object's first action is done
first, as a screen reader user would choose it."""

import sys
import time

import pyatspi


def walk(node, names, found, depth=0):
    if depth > 40:
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is None:
            continue
        if child.name in names and child.name not in found:
            found[child.name] = child
        walk(child, names, found, depth + 1)


def main():
    application = sys.argv[1]
    args = sys.argv[2:]
    press = None
    if "--press" in args:
        at = args.index("--press")
        press = args[at + 1]
        del args[at:at + 2]
    desktop = pyatspi.Registry.getDesktop(0)
    app = None
    for _ in range(50):
        for i in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(i)
            if candidate is not None and candidate.name == application:
                app = candidate
        if app is not None:
            break
        time.sleep(0.2)
    if app is None:
        print("no application %s" % application)
        return 1
    found = {}
    walk(app, set(args + ([press] if press else [])), found)
    if press:
        if press not in found:
            print("%s missing" % press)
            return 1
        found[press].queryAction().doAction(0)
    for name in args:
        node = found.get(name)
        if node is None:
            print("%s missing" % name)
            continue
        state = node.getState()
        print("%s %s checked=%d focusable=%d" % (name, node.getRoleName(), state.contains(pyatspi.STATE_CHECKED),
                                                state.contains(pyatspi.STATE_FOCUSABLE)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
