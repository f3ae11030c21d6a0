#!/usr/bin/python3
"""Reads a running application through AT-SPI and fails (exit 1) on every
object a person can focus that a screen reader cannot name: no role, or no
name (and no labelling relation). Usage: atspi_check.py APPLICATION_NAME
[--window TITLE [--role ROLE]] [--expect NAME]... [--showing] [--rows]: with
--window only the application's top-level windows of that title are read (a
dialog, say), with --role only those of that role ("dialog": a message box
titled as the main window); each NAME must also be the name of an object on show
(the fields of a dialog, say). With --showing every control on show is
read, not only those that take the focus: a button, cell, tab or label
without a name fails, and so does a progress bar without a value. With
--rows each cell on show of a tree or list is also printed, as
"cell TABLE<TAB>STATE<TAB>TEXT" with STATE checked, mixed, unchecked
(a cell with a box) or - (none). With --texts every text on show is
also printed, as "text WINDOW<TAB>ROLE<TAB>TEXT": each object's name,
description and text (a label's, a field's, a cell's), WINDOW the title of
the top-level window it is in. Prints one line per fault; the
application must be on the desktop's bus.

atspi_check.py APPLICATION_NAME --tab-walk [--limit N] [--start STOP] walks
the keyboard's order instead: it reads the object in focus (waiting up to
10 s for it to be STOP), presses Tab (xdotool) until the
focus is back on the first object, then Shift+Tab until it is back again,
and prints "start STOP", "forward STOP"... and "backward STOP"..., each STOP
as "role: name"; "fault ..." when the focus leaves the application, stays
put or never comes back within N presses (exit 1). The focus is the object
on show with the focused state (a drop-down list too, whose button inside
has the keyboard), as a screen reader asks for it.

atspi_check.py APPLICATION_NAME --focus [--until REGEX] [--other-than TEXT]
[--seconds N] reads the object in focus as a screen reader announces it:
"role: name", and for a list or tree " | row N: " with the texts of the
row under its cursor (a check cell as [x], [-] or [ ], "(expanded)" or
"(collapsed)" for a row with children). It waits up to N seconds (5) for
that line to match REGEX (a search) and not to be TEXT, prints the last
line read and exits 1 when it never did. With --text the line also
has " | text: " and the object's own text (what an entry holds) and
" | in: " and the title of the top-level window the object is in (a
dialog's field, say)."""

import subprocess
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


# What a person reads or operates although it takes no focus: with
# --showing these are read wherever they show.
READ_ROLES = ("push button", "toggle button", "check box", "radio button", "page tab", "table cell", "label",
              "link", "menu item", "check menu item", "radio menu item", "menu", "combo box", "text",
              "spin button", "slider", "table column header", "tree table", "table", "tree", "list",
              "progress bar")


def check_state(node, states):
    """What the box of a cell reads: checked, mixed, unchecked, or - when the
    cell has none (neither checkable nor a toggle)."""
    if states.contains(pyatspi.STATE_INDETERMINATE):
        return "mixed"
    if states.contains(pyatspi.STATE_CHECKED):
        return "checked"
    if states.contains(pyatspi.STATE_CHECKABLE) or toggles(node):
        return "unchecked"
    return "-"


def table_of(node):
    try:
        while node is not None and node.getRoleName() not in ("tree table", "table", "tree", "list"):
            node = node.parent
        return node.name if node is not None else ""
    except Exception:
        return ""


def has_value(node):
    """A progress bar reads its value: the toolkit's bar through its value,
    a bar drawn by us through the name it announces ("45%")."""
    try:
        value = node.queryValue()
        if value.maximumValue > value.minimumValue:
            return True
    except Exception:
        pass
    return any(c.isdigit() for c in (node.name or ""))


def blank(node):
    """A cell of the toolkit's own text that holds no text (a set without a
    description): a screen reader reads it as blank, as it shows."""
    try:
        return node.getRoleName() == "table cell" and node.childCount == 0 and node.queryText().characterCount == 0
    except Exception:
        return False


def picture_in_named_row(node, parent):
    """A picture in a column of its own (a job's kind, say): a screen reader
    reads its row by the row's text, in a cell beside it."""
    try:
        if node.getRoleName() != "table cell" or node.childCount > 0:
            return False
        node.queryImage()
        table = parent.queryTable()
        row = table.getRowAtIndex(node.getIndexInParent())
        for column in range(table.nColumns):
            cell = table.getAccessibleAt(row, column)
            if cell is not None and cell.name:
                return True
    except Exception:
        pass
    return False


def empty_text(node):
    """A label that shows no text (one filled in later): nothing to read."""
    try:
        return node.queryText().characterCount == 0
    except Exception:
        return False


def where(node):
    """ (in ROLE NAME), the nearest named object around an unnamed one, with
    --showing: which list or dialog a fault is in."""
    try:
        parent = node.parent
        while parent is not None and not parent.name:
            parent = parent.parent
        return " (in %s %s)" % (parent.getRoleName(), parent.name) if parent is not None else ""
    except Exception:
        return ""


def shown_texts(node):
    """The texts a person reads of an object: its name, its description and
    its own text, each once."""
    texts = []
    for read in (lambda: node.name, lambda: node.description,
                 lambda: node.queryText().getText(0, -1)):
        try:
            text = read()
        except Exception:
            text = None
        if text and text not in texts:
            texts.append(text)
    return texts


def walk(node, depth, faults, seen, names=None, parent=None, options=None):
    if node is None or depth > 30:
        return
    seen[0] += 1
    options = options or {}
    try:
        states = node.getState()
        showing = states.contains(pyatspi.STATE_SHOWING)
        focusable = states.contains(pyatspi.STATE_FOCUSABLE)
        role = node.getRoleName()
    except Exception:
        return
    if showing and names is not None and node.name:
        names.add(node.name)
    if depth == 1 and options.get("texts") is not None:
        options["window"] = node.name or ""
    if showing and options.get("texts") is not None:
        for text in shown_texts(node):
            print("text %s\t%s\t%s" % (options.get("window", ""), role, text.replace("\n", "\\n")))
    if showing and options.get("rows") and role == "table cell" and node.childCount == 0:
        print("cell %s\t%s\t%s" % (table_of(node), check_state(node, states), node.name))
    if showing and options.get("showing") and role == "progress bar" and not has_value(node):
        faults.append("no value: progress bar %s at depth %d" % (node.name, depth))
    if showing and options.get("showing") and role in ("", "unknown", "invalid"):
        faults.append("no role: %s at depth %d" % (node.name, depth))
    elif showing and (focusable or (options.get("showing") and role in READ_ROLES and role != "progress bar")):
        if role in ("", "unknown", "invalid"):
            faults.append("no role: %s" % node.name)
        elif not node.name and not labelled(node) and role not in ("panel", "filler", "frame", "dialog",
                                                                      "menu bar", "scroll pane", "viewport") \
                and not (role == "table cell" and toggles(node)) and not read_by_text_beside(node, parent) \
                and not blank(node) and not picture_in_named_row(node, parent) \
                and not (role == "label" and empty_text(node)):
            # A check box cell has no text: it is read with its row.
            faults.append("no name: %s at depth %d%s" % (role, depth, where(node) if options.get("showing") else ""))
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1, faults, seen, names, node, options)


# --- The keyboard's order.

# Objects whose children are rows and cells: the focus is the list itself.
ROW_HOLDERS = ("table", "tree table", "tree", "list", "list box", "table cell", "tree item", "list item")


def focused_in(node, depth):
    if node is None or depth > 30:
        return None
    try:
        states = node.getState()
        if depth > 0 and not states.contains(pyatspi.STATE_SHOWING):
            return None
        if depth > 1 and states.contains(pyatspi.STATE_FOCUSED):
            return node
        if node.getRoleName() in ROW_HOLDERS:
            # A sortable list's column headers take the focus themselves.
            for i in range(min(node.childCount, 20)):
                child = node.getChildAtIndex(i)
                if child is not None and child.getRoleName() == "table column header" and \
                        child.getState().contains(pyatspi.STATE_FOCUSED):
                    return child
            return None
        for i in range(node.childCount):
            found = focused_in(node.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
    except Exception:
        pass
    return None


def focused(app):
    """The application's object in focus, read fresh (no cached state); the
    active window's first."""
    try:
        app.clear_cache()
    except Exception:
        pass
    windows = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        try:
            active = window is not None and window.getState().contains(pyatspi.STATE_ACTIVE)
        except Exception:
            active = False
        if window is not None:
            windows.insert(0, window) if active else windows.append(window)
    for window in windows:
        found = focused_in(window, 1)
        if found is not None:
            return found
    return None


def describe(node):
    name = node.name
    if not name:
        try:
            for relation in node.getRelationSet():
                if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets() > 0:
                    name = relation.getTarget(0).name
        except Exception:
            pass
    return "%s: %s" % (node.getRoleName(), (name or "").replace("\n", " "))


def identity(node):
    return None if node is None else node.path


def wait_focus(app, other, seconds):
    """The object in focus once it is not `other` (by identity); None after
    `seconds`."""
    deadline = time.time() + seconds
    while True:
        now = focused(app)
        if now is not None and identity(now) != other:
            return now
        if time.time() > deadline:
            return None
        time.sleep(0.05)


def tab_walk(app, limit, start):
    first = wait_focus(app, None, 10)
    deadline = time.time() + 10
    while first is not None and start is not None and describe(first) != start and time.time() < deadline:
        time.sleep(0.05)
        first = focused(app) or first
    if first is None:
        print("fault: nothing of the application has the focus")
        return 1
    print("start %s" % describe(first))
    for direction, key in (("forward", "Tab"), ("backward", "shift+Tab")):
        last = first
        for _ in range(limit):
            subprocess.run(["xdotool", "key", key], check=False)
            now = wait_focus(app, identity(last), 5)
            if now is None:
                held = focused(app)
                print("fault: %s from %s the focus %s" % (key, describe(last),
                                                         "stays" if held is not None else "leaves the application"))
                return 1
            if identity(now) == identity(first):
                break
            print("%s %s" % (direction, describe(now)))
            last = now
        else:
            print("fault: %s comes back to %s not within %d presses" % (key, describe(first), limit))
            return 1
    return 0


# --- The object in focus, as a screen reader announces it.

ROW_LISTS = ("table", "tree table", "tree", "list", "list box")


def cell_text(cell):
    """A cell's text: its name, or its parts' (an icon beside a text), a
    check cell as its state."""
    try:
        state = check_state(cell, cell.getState())
        if state != "-":
            mark = {"mixed": "[-]", "checked": "[x]", "unchecked": "[ ]"}[state]
            return (mark + " " + cell.name).strip()
        if cell.name:
            return cell.name
        parts = [cell_text(cell.getChildAtIndex(i)) for i in range(min(cell.childCount, 8))]
        return " ".join(p for p in parts if p)
    except Exception:
        return ""


def cursor_row(node):
    """The row under a list's or tree's cursor: its number and cells' texts;
    the focused cell's row, else the first selected one's."""
    try:
        table = node.queryTable()
    except Exception:
        return None
    row = None
    try:
        for i in range(min(node.childCount, 20000)):
            cell = node.getChildAtIndex(i)
            if cell is None or cell.getRoleName() == "table column header":
                continue
            states = cell.getState()
            if states.contains(pyatspi.STATE_FOCUSED):
                row = table.getRowAtIndex(i)
                break
            if row is None and states.contains(pyatspi.STATE_SELECTED):
                row = table.getRowAtIndex(i)
        if row is None or row < 0:
            return None
        texts, shape = [], ""
        for column in range(table.nColumns):
            cell = table.getAccessibleAt(row, column)
            if cell is None:
                continue
            states = cell.getState()
            if states.contains(pyatspi.STATE_EXPANDABLE) and not shape:
                shape = " (expanded)" if states.contains(pyatspi.STATE_EXPANDED) else " (collapsed)"
            text = cell_text(cell)
            if text:
                texts.append(text)
        return "row %d: %s%s" % (row, " ".join(texts), shape)
    except Exception:
        return None


def window_of(node):
    """The title of the top-level window the object is in."""
    try:
        while node.parent is not None and node.parent.getRoleName() != "application":
            node = node.parent
        return node.name or ""
    except Exception:
        return ""


def focus_line(app, with_text=False):
    node = focused(app)
    if node is None:
        return "nothing in focus"
    line = describe(node)
    try:
        if node.getRoleName() in ROW_LISTS:
            row = cursor_row(node)
            line += " | " + (row if row is not None else "no row")
    except Exception:
        pass
    if with_text:
        try:
            text = node.queryText().getText(0, -1)
        except Exception:
            text = None
        if text is not None:
            line += " | text: " + text.replace("\n", " ")
        line += " | in: " + window_of(node)
    return line


def focus(app, until, other_than, seconds, with_text=False):
    import re
    deadline = time.time() + seconds
    while True:
        line = focus_line(app, with_text)
        if (until is None or re.search(until, line)) and line != other_than:
            print(line)
            return 0
        if time.time() > deadline:
            print(line)
            return 1
        time.sleep(0.05)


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
    if "--tab-walk" in sys.argv:
        limit = int(sys.argv[sys.argv.index("--limit") + 1]) if "--limit" in sys.argv else 80
        start = sys.argv[sys.argv.index("--start") + 1] if "--start" in sys.argv else None
        return tab_walk(app, limit, start)
    if "--focus" in sys.argv:
        def option(flag, default=None):
            return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else default
        return focus(app, option("--until"), option("--other-than"), float(option("--seconds", "5")),
                     "--text" in sys.argv[2:])
    faults, seen, names = [], [0], set()
    options = {"showing": "--showing" in sys.argv[2:], "rows": "--rows" in sys.argv[2:]}
    if "--texts" in sys.argv[2:]:
        options["texts"] = True
    titles = [sys.argv[i + 1] for i in range(2, len(sys.argv) - 1) if sys.argv[i] == "--window"]
    role = sys.argv[sys.argv.index("--role") + 1] if "--role" in sys.argv else None
    if titles:
        seen[0] += 1
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window is not None and window.name in titles and role in (None, window.getRoleName()):
                walk(window, 1, faults, seen, names, None, options)
    else:
        walk(app, 0, faults, seen, names, None, options)
    faults += ["not on show: %s" % n for n in expected if n not in names]
    for fault in faults:
        print(fault)
    if seen[0] < 5:
        print("only %d accessible objects: the tree is not exposed" % seen[0])
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
