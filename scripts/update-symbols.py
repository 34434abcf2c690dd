#!/usr/bin/env python3
"""Rewrites debian/libkestrava-mail1.symbols from what dpkg-gensymbols found in a package build.

    dpkg-gensymbols -plibkestrava-mail1 -Pdebian/libkestrava-mail1 -c0 -Onew.symbols
    scripts/update-symbols.py new.symbols

(both in the built tree). Keeps the file's comments and each library's pattern for template
instances, takes the library's own symbols (namespace ms) and marks each as older than the
version being built, so that one that goes away fails the next package build.
"""
import re
import sys
from pathlib import Path

SYMBOLS = Path(__file__).resolve().parent.parent / "debian" / "libkestrava-mail1.symbols"
PATTERN = ' (regex|optional)"^(?!_Z(T[VIS])?N?[KVRL]*2ms).*@Base$" 1.0.0~'
OWN = re.compile(r"^ _Z(T[VIS])?N?[KVRL]*2ms\S*@Base ")

def main() -> int:
    found = Path(sys.argv[1]).read_text().splitlines()
    old = SYMBOLS.read_text().splitlines()
    out = [line for line in old if line.startswith("#")]
    for line in found:
        if line.startswith("lib"):
            out += [line, PATTERN]
        elif OWN.match(line):
            out.append(line.split("@Base ")[0] + "@Base 1.0.0~")
    SYMBOLS.write_text("\n".join(out) + "\n")
    return 0

if __name__ == "__main__":
    sys.exit(main())
