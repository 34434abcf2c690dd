#!/usr/bin/python3
# What an installed header of the mail library brings to the file that includes it: each header's
# translation unit of the headers project (its compile_commands.json) is preprocessed again, and
# the system headers it pulls in and the names it makes visible are held to the tables below.
#
#   header_leaks.py COMPILE_COMMANDS_JSON
#
# Prints one line per finding and exits 1 when there is any.
import fnmatch
import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

# The socket binding is the one header that may show the system's socket interface and the
# Windows Sockets names; the components above it keep them to their units.
BINDING = "kestrava/mail/net/mswsock.h"
SOCKET_HEADERS = ["sys/socket.h", "netinet/in.h", "arpa/inet.h", "netdb.h", BINDING]
SOCKET_NAMES = ["Winsock", "TmsWinsock", "INVALID_SOCKET", "SOCKET_ERROR", "FIONBIO_CMD",
                "INADDR_NONE_VALUE", "wsa", "WSAECONNREFUSED", "sockaddr", "sockaddr_storage",
                "TmsSocketAddress"]

# How much of Qt a header may bring, first match wins: "none" (the namespace macros alone),
# "object" (what QObject and QPointer bring: the component classes derive from QObject) or "any"
# (the widget components).
QT_RULES = [
    ("kestrava/mail/message/msmsg.h", "object"),
    ("kestrava/mail/net/mssocket.h", "object"),
    ("kestrava/mail/imap/msimap.h", "object"),
    ("kestrava/mail/pop/*", "object"),
    ("kestrava/mail/checker/*", "object"),
    ("kestrava/mail/discover/*", "object"),
    ("kestrava/mail/sys/*", "any"),
    ("kestrava/mail/ui/*", "any"),
    ("kestrava/mail/*", "none"),
]
QT_NONE = {"QtCore/qtconfigmacros.h"}


def qt_rule(header):
    return next(rule for pattern, rule in QT_RULES if fnmatch.fnmatch(header, pattern))


def preprocess(entry, source, work):
    """The preprocessed text of source and the files it included, with entry's flags."""
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = a != "-c"
            continue
        if a in ("-MD", "-MMD") or a == entry["file"]:
            continue
        out.append(a)
    deps = work / "deps.d"
    text = subprocess.run(out + ["-E", "-MD", "-MF", str(deps), "-x", "c++", str(source)],
                          check=True, capture_output=True, text=True, cwd=entry["directory"]).stdout
    files = deps.read_text().replace("\\\n", " ").split(":", 1)[1].split()
    return text, files


def qt_headers(files):
    found = set()
    for f in files:
        m = re.search(r"/qt6/(Qt\w+/[^/]+)$", f)
        if m:
            found.add(m.group(1))
    return found


def main():
    entries = json.loads(Path(sys.argv[1]).read_text())
    findings = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        # What a component header may bring of Qt, measured with the same flags.
        probe = work / "qobject.cpp"
        probe.write_text("#include <QObject>\n#include <QPointer>\n")
        _, files = preprocess(entries[0], probe, work)
        qt_object = qt_headers(files) | QT_NONE
        checked = 0
        for entry in entries:
            tu = Path(entry["file"]).read_text()
            m = re.match(r"#include <(kestrava/mail/[^>]+)>", tu)
            if not m:
                continue
            header = m.group(1)
            checked += 1
            text, files = preprocess(entry, Path(entry["file"]), work)
            if header != BINDING:
                for f in files:
                    for bad in SOCKET_HEADERS:
                        if f.endswith("/" + bad):
                            findings.append(f"{header}: includes {bad}")
                for name in SOCKET_NAMES:
                    if re.search(r"\b" + name + r"\b", text):
                        findings.append(f"{header}: makes {name} visible")
            rule = qt_rule(header)
            allowed = {"none": QT_NONE, "object": qt_object}.get(rule)
            if allowed is not None:
                extra = sorted(qt_headers(files) - allowed)
                if extra:
                    findings.append(f"{header}: brings {len(extra)} Qt headers beyond '{rule}', "
                                    f"such as {', '.join(extra[:3])}")
        if checked == 0:
            findings.append("no header translation units in " + sys.argv[1])
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
