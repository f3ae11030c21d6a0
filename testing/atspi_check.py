#!/usr/bin/python3
"""Reads a running application through AT-SPI and fails (exit 1) on every
object a person can focus that a screen reader cannot name: no role, or no
name (and no labelling relation). Usage: atspi_check.py APPLICATION_NAME
[--window TITLE] [--expect NAME]...: with --window only the application's
top-level windows of that title are read (a dialog, say); each NAME must
also be the name of an object on show
(the fields of a dialog, say). Prints one line per fault; the application
must be on the desktop's bus."""

import sys
import time

import pyatspi


def find(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def labelled(node):
    try:
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
                return True
    except Exception:
        pass
    return False


def toggles(node):
    try:
        action = node.queryAction()
        return any(action.getName(i) == "toggle" for i in range(action.nActions))
    except Exception:
        return False


def read_by_text_beside(node, parent):
    """A cell of an icon beside a text in one column: the toolkit gives the
    column a container cell holding an icon cell and a text cell, and a
    screen reader reads the row by the text cell's name. True for the
    container (a named child) and for its icon (a named sibling)."""
    def named_text_child(container):
        try:
            for i in range(container.childCount):
                child = container.getChildAtIndex(i)
                if child is not None and child.name and child.getRoleName() == "table cell":
                    return True
        except Exception:
            pass
        return False
    try:
        if node.getRoleName() != "table cell":
            return False
        if node.childCount > 0:
            return named_text_child(node)
        return parent is not None and parent.getRoleName() == "table cell" and named_text_child(parent)
    except Exception:
        return False


def walk(node, depth, faults, seen, names=None, parent=None):
    if node is None or depth > 30:
        return
    seen[0] += 1
    try:
        states = node.getState()
        showing = states.contains(pyatspi.STATE_SHOWING)
        focusable = states.contains(pyatspi.STATE_FOCUSABLE)
    except Exception:
        return
    if showing and names is not None and node.name:
        names.add(node.name)
    if showing and focusable:
        role = node.getRoleName()
        if role in ("", "unknown", "invalid"):
            faults.append("no role: %s" % node.name)
        elif not node.name and not labelled(node) and role not in ("panel", "filler", "frame", "dialog",
                                                                      "menu bar", "scroll pane", "viewport") \
                and not (role == "table cell" and toggles(node)) and not read_by_text_beside(node, parent):
            # A check box cell has no text: it is read with its row.
            faults.append("no name: %s at depth %d" % (role, depth))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1, faults, seen, names, node)


def main():
    name = sys.argv[1]
    expected = [sys.argv[i + 1] for i in range(2, len(sys.argv) - 1) if sys.argv[i] == "--expect"]
    app = None
    deadline = time.time() + 20
    while app is None and time.time() < deadline:
        app = find(name)
        if app is None:
            time.sleep(0.2)
    if app is None:
        print("no application %s on the accessibility bus" % name)
        return 1
    faults, seen, names = [], [0], set()
    titles = [sys.argv[i + 1] for i in range(2, len(sys.argv) - 1) if sys.argv[i] == "--window"]
    if titles:
        seen[0] += 1
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is not None and window.name in titles:
                walk(window, 1, faults, seen, names)
    else:
        walk(app, 0, faults, seen, names)
    faults += ["not on show: %s" % n for n in expected if n not in names]
    for fault in faults:
        print(fault)
    if seen[0] < 5:
        print("only %d accessible objects: the tree is not exposed" % seen[0])
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
