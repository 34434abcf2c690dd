#!/bin/bash
# A command's manual page against its --help: the same options, and roff that man formats
# without a warning.
#   check-page.sh PROGRAM PAGE
set -euo pipefail
program=$1
page=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

help=$(QT_QPA_PLATFORM=offscreen "$program" --help) || fail "$program --help failed"
# Options as --help writes them, and as the page's roff spells them (\- for each dash).
from_help=$(grep -oE '(^|[][ |])--?[a-z][a-z-]*' <<<"$help" | sed 's/^[][ |]*//' | sort -u)
from_page=$(grep -oE '\\-(\\-)?[a-z][a-z\\-]*' "$page" | sed 's/\\-/-/g' | sort -u)
[ -n "$from_help" ] || fail "no options in the output of $program --help"
if [ "$from_help" != "$from_page" ]; then
    diff -u <(echo "$from_help") <(echo "$from_page") | sed '1s/.*/--- --help/;2s/.*/+++ page/' >&2
    fail "$page and $program --help name different options"
fi
# -ww: every warning of groff's man macros; man -l formats it as a reader would see it.
warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man: $warnings"
fi
echo "ok: $(basename "$page")"
