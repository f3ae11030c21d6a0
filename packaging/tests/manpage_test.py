#!/usr/bin/env python3
"""The manual pages as the package installs them.

A DESTDIR install of the build must hold, for every program it puts on the
PATH and for every service program the maintainer scripts run, a page in
section 1 (the PATH) or 8 (the services), compressed as Debian asks. Each
page renders without a warning (groff, and man as lintian runs it), names
itself in its NAME line, and its OPTIONS and COMMANDS list exactly the words
the program's own parser compares its arguments with, so that an option
added without its page fails here; every option the program's usage text
shows is on its page too, and Vaultcmd's exit codes are those its header
defines.

  manpage_test.py SOURCE_DIR BUILD_DIR
"""

import gzip
import os
import re
import subprocess
import sys
import tempfile

SOURCE, BUILD = sys.argv[1], sys.argv[2]
LIB = "usr/lib/keepline"

# Where each program's parser compares its arguments, how its comparisons
# read, and the prefix the page writes before a word the parser compares
# without it (the programs that take "-" or "/" alike).
PARSERS = {
    "Vaultcmd": (["vaultcmd/AgentJob.cpp"], [r'first == "([^"]+)"'], ""),
    "Jobconv": (["jobconv/Main.cpp"], [r'mode == "([^"]+)"'], ""),
    "KeeplineDiskTool": (["imgcore/disk/DiskToolMain.cpp"], [r'args\[\d\] == "([^"]+)"'], ""),
    "Vaultdesk": (["vaultdesk/shell/CommandLine.cpp"], [r'is\("([^"]+)"\)'], "-"),
    "Vaultsvc": (["vaultsvc/CommandLine.cpp"], [r'option == "([^"]+)"', r'args\[1\] == "([^"]+)"'], ""),
    "QvrAgendasvc": (["agendasvc/ServiceControl.cpp"],
                     [r'EqualsWordNoCase\((?:word|second(?: \+ 1)?), "([^"]+)"\)'], "-"),
    "Twinsvc": (["twinsvc/ServiceHost.cpp"], [r'EqualsNoCase\(word, u"([^"]+)"\)'], "-"),
    "Svcwarden": (["svcwarden/Svcwarden.cpp"], [r'strcmp\(argv\[1\], "([^"]+)"\)'], ""),
}

# The arguments that make each program print its usage text (Vaultdesk has
# none: it is a window).
USAGE_ARGS = {
    "Vaultcmd": ["--help"],
    "Jobconv": ["--help"],
    "KeeplineDiskTool": [],
    "Vaultsvc": ["-?"],
    "QvrAgendasvc": ["-?"],
    "Twinsvc": ["--help"],
    "Svcwarden": [],
}

failures = []


def fail(text):
    failures.append(text)
    print("manpage_test: " + text, file=sys.stderr)


def roff_arguments(line):
    """The arguments of a request line, with roff's double quotes."""
    out, word, quoted, i = [], "", False, 0
    while i < len(line):
        c = line[i]
        if c == '"':
            if quoted and i + 1 < len(line) and line[i + 1] == '"':
                word += '"'
                i += 1
            else:
                quoted = not quoted
        elif c in " \t" and not quoted:
            if word:
                out.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word:
        out.append(word)
    return out


def bold_words(line):
    """The words a line of roff sets in bold."""
    words = []
    if line.startswith(".B "):
        words += roff_arguments(line[3:])
        line = ""
    elif line.startswith((".BR ", ".BI ")):
        words += roff_arguments(line[4:])[0::2]
        line = ""
    elif line.startswith((".RB ", ".IB ")):
        words += roff_arguments(line[4:])[1::2]
        line = ""
    words += re.findall(r"\\fB(.*?)\\f[RIP]", line)
    result = []
    for w in words:
        w = re.sub(r"\\f[BRIP]", "", w).replace("\\-", "-").replace("\\&", "")
        result += [part for part in re.split(r"[\s,|\[\]]+", w) if part]
    return result


def sections(text):
    """The page's sections by name, each a list of lines."""
    found, name = {}, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            name = " ".join(roff_arguments(line[4:]))
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def tags(lines):
    """The tag lines of the .TP paragraphs."""
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def page_words(page_sections, program):
    words = set()
    for name in ("OPTIONS", "COMMANDS"):
        for tag in tags(page_sections.get(name, [])):
            for w in bold_words(tag):
                # Values of an option ("0", "1", "2") are not option words.
                if w.startswith("-") or (program == "KeeplineDiskTool" and re.fullmatch(r"[a-z][a-z0-9-]*", w)):
                    words.add(w)
    return words


def parser_words(program):
    files, patterns, prefix = PARSERS[program]
    words = set()
    for name in files:
        path = os.path.join(SOURCE, name)
        try:
            source = open(path, encoding="utf-8").read()
        except OSError as e:
            fail(f"{program}: its parser {path} cannot be read ({e.strerror}): say in PARSERS where it is now")
            continue
        for pattern in patterns:
            words |= {prefix + w for w in re.findall(pattern, source)}
    if not words:
        fail(f"{program}: no option comparison found in {', '.join(files)}: say in PARSERS how the parser reads now")
    return words


def usage_words(program, destination, root):
    """The option words of the usage text the installed program prints."""
    run = subprocess.run([os.path.join(destination, LIB, program)] + USAGE_ARGS[program],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                         env=dict(os.environ, KEEPLINE_ROOT=root))
    text = run.stdout + run.stderr
    if "usage" not in text.lower() and "option" not in text.lower():
        fail(f"{program} {' '.join(USAGE_ARGS[program])} printed no usage text: {text!r}")
    words = set(re.findall(r"(?<![\w-])(--?[A-Za-z?][\w-]*|-\?)", text))
    if program == "KeeplineDiskTool":
        words |= set(re.findall(r"^(?:usage:)?\s*KeeplineDiskTool ([a-z][a-z0-9-]*)", text, re.M))
    return words


def check_compressed(path):
    """gzip -9n: no name, no time, the best compression's flag."""
    header = open(path, "rb").read(10)
    if header[:3] != b"\x1f\x8b\x08":
        fail(f"{path} is not gzip data")
        return
    if header[3] & 0x08 or header[4:8] != b"\0\0\0\0":
        fail(f"{path} keeps a file name or a time in its gzip header: compress it with gzip -9n")
    if header[8] != 2:
        fail(f"{path} is not compressed with gzip -9")


def check_rendering(path, text):
    # lintian's own run of man, then groff's with every warning.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                         capture_output=True, text=True, env=env)
    if man.returncode != 0 or man.stderr.strip():
        fail(f"man --warnings -l {path} warns: {man.stderr.strip()}")
    groff = subprocess.run(["groff", "-k", "-Tutf8", "-man", "-ww", "-z"], input=text,
                           capture_output=True, text=True, env=env)
    if groff.returncode != 0 or groff.stderr.strip():
        fail(f"groff -man -ww {path} warns: {groff.stderr.strip()}")
    lexgrog = subprocess.run(["lexgrog", path], capture_output=True, text=True, env=env)
    if lexgrog.returncode != 0:
        fail(f"lexgrog finds no whatis line in {path}: {lexgrog.stdout.strip()} {lexgrog.stderr.strip()}")


def vaultcmd_exit_codes():
    """The exit codes Vaultcmd can give on Linux, as the shell sees them."""
    header = open(os.path.join(SOURCE, "vaultcmd/AgentJob.h"), encoding="utf-8").read()
    codes = set()
    for value, comment in re.findall(r"constexpr int kExit\w+ = (-?\d+);[ \t]*(//[^\n]*)?", header):
        if "never on Linux" not in comment:
            codes.add(str(int(value) & 0xFF))
    return codes


def services(postinst):
    """The service programs the maintainer scripts run from the private folder."""
    return sorted(set(re.findall(r'"\$lib/(\w+)"', open(postinst, encoding="utf-8").read())))


def main():
    with tempfile.TemporaryDirectory(prefix="keepline-man.") as work:
        destination = os.path.join(work, "dest")
        root = os.path.join(work, "root")
        os.makedirs(root)
        install = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], capture_output=True, text=True,
                                 env=dict(os.environ, DESTDIR=destination))
        if install.returncode != 0:
            fail(f"the install of {BUILD} failed: {install.stdout[-2000:]}{install.stderr[-2000:]}")
            return
        bin_folder = os.path.join(destination, "usr/bin")
        on_path = sorted(os.listdir(bin_folder)) if os.path.isdir(bin_folder) else []
        if not on_path:
            fail("the install puts no program on the PATH")
        service_programs = services(os.path.join(SOURCE, "packaging/debian/postinst"))
        for program in service_programs:
            if not os.path.isfile(os.path.join(destination, LIB, program)):
                fail(f"the maintainer scripts run {program}, which the install does not put in /{LIB}")
        wanted = [(p, "1") for p in on_path] + [(p, "8") for p in service_programs]

        man_root = os.path.join(destination, "usr/share/man")
        installed = set()
        for folder, _, names in os.walk(man_root):
            installed |= {os.path.join(os.path.relpath(folder, man_root), n) for n in names}
        expected = {f"man{s}/{p}.{s}.gz" for p, s in wanted}
        for extra in sorted(installed - expected):
            fail(f"/usr/share/man/{extra} is installed, but no program on the PATH or service of that name is")

        for program, section in wanted:
            relative = f"man{section}/{program}.{section}.gz"
            path = os.path.join(man_root, relative)
            if not os.path.isfile(path):
                kind = "program on the PATH" if section == "1" else "service program the maintainer scripts run"
                fail(f"the {kind} {program} has no manual page /usr/share/man/{relative}: "
                     f"write packaging/man/{program}.{section}")
                continue
            check_compressed(path)
            text = gzip.open(path, "rt", encoding="utf-8").read()
            source = os.path.join(SOURCE, "packaging/man", f"{program}.{section}")
            if os.path.isfile(source) and open(source, encoding="utf-8").read() != text:
                fail(f"/usr/share/man/{relative} is not {source}: rebuild")
            check_rendering(path, text)
            title = re.search(r"^\.TH\s+(\S+)\s+(\S+)", text, re.M)
            if not title or title.group(1) != program.upper() or title.group(2) != section:
                fail(f"{relative}: its .TH line names {title.groups() if title else 'nothing'}, "
                     f"not {program.upper()} {section}")
            parts = sections(text)
            name_line = " ".join(parts.get("NAME", []))
            if not name_line.startswith(program + " \\- "):
                fail(f"{relative}: its NAME line is {name_line!r}, not \"{program} \\- ...\"")
            if "EXIT STATUS" not in parts:
                fail(f"{relative} has no EXIT STATUS")
            if program not in PARSERS:
                fail(f"{program}: say in PARSERS where its parser compares its options")
                continue
            documented = page_words(parts, program)
            accepted = parser_words(program)
            for word in sorted(accepted - documented):
                fail(f"{program} accepts {word}, which its page's OPTIONS (or COMMANDS) do not list")
            for word in sorted(documented - accepted):
                fail(f"{program}'s page lists {word}, which its parser does not accept")
            if program in USAGE_ARGS:
                for word in sorted(usage_words(program, destination, root) - documented):
                    fail(f"{program}'s usage text shows {word}, which its page's OPTIONS (or COMMANDS) do not list")
            if program == "Vaultcmd":
                listed = {t.split()[-1] for t in tags(parts.get("EXIT STATUS", [])) if re.fullmatch(r"\.B \d+", t)}
                for code in sorted(vaultcmd_exit_codes() - listed):
                    fail(f"Vaultcmd can exit with {code}, which its page's EXIT STATUS does not list")
                for code in sorted(listed - vaultcmd_exit_codes()):
                    fail(f"Vaultcmd's page lists the exit status {code}, which no exit code of the program gives")
        print(f"manpage_test: {len(wanted)} pages checked: {' '.join(p + '(' + s + ')' for p, s in wanted)}")


main()
if failures:
    print(f"manpage_test: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("manpage_test: passed")
