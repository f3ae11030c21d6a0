#!/usr/bin/python3
"""Reads ControlsGallery through AT-SPI: the folder tree and the file list
are tables a screen reader finds by name, and their cells carry the names
shown. Usage: atspi_names.py APPLICATION TABLE=NAME... (each table must hold
a cell of that name). Prints what is missing; exit 1 then."""

import sys
import time

import pyatspi


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def tables(node, depth, out):
    if node is None or depth > 30:
        return
    if node.getRoleName() in ("tree table", "table") and node.name:
        out[node.name] = node
        return
    for i in range(node.childCount):
        tables(node.getChildAtIndex(i), depth + 1, out)


def cell_names(table):
    # A tree's name cell holds its icon and its text as parts of its own.
    names = set()
    for i in range(table.childCount):
        child = table.getChildAtIndex(i)
        if child is None:
            continue
        names.add(child.name)
        for j in range(child.childCount):
            part = child.getChildAtIndex(j)
            if part is not None:
                names.add(part.name)
    return names


def main():
    app = None
    deadline = time.time() + 20
    while app is None and time.time() < deadline:
        app = find_app(sys.argv[1])
        if app is None:
            time.sleep(0.2)
    if app is None:
        print("no application %s on the accessibility bus" % sys.argv[1])
        return 1
    found = {}
    tables(app, 0, found)
    missing = []
    for want in sys.argv[2:]:
        table, cell = want.split("=", 1)
        if table not in found:
            missing.append("no table named %s (tables: %s)" % (table, ", ".join(sorted(found))))
        elif cell not in cell_names(found[table]):
            missing.append("table %s has no cell %s" % (table, cell))
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
