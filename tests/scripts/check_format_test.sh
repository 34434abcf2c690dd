#!/bin/bash
# check_format_test.sh SOURCE_DIR: the format check fails on a small git tree with files
# clang-format would change, names exactly those (a tracked file, a staged new header; not an
# untracked file, not a file of another language), and passes once they are formatted.
set -u
SRC=$1
script=$SRC/scripts/check-format.sh
TMP=$(mktemp -d /tmp/pw-format.XXXXXX) || exit 1
trap 'rm -rf "$TMP"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

bash "$script" "$TMP"
[ $? -eq 77 ] || fail "a folder outside git was not skipped"

cp "$SRC/.clang-format" "$TMP/"
mkdir -p "$TMP/src"
printf 'int Good() {\n    return 1;\n}\n' >"$TMP/src/good.cpp"
printf 'int  Bad( ) {return 1;}\n' >"$TMP/src/bad.cpp"
printf 'struct  Header{int x;};\n' >"$TMP/src/header.h"
printf 'int  notes  =  1;\n' >"$TMP/src/notes.txt"
git -C "$TMP" init -q || fail "git init"
git -C "$TMP" add .clang-format src || fail "git add"
printf 'int  Loose( ) ;\n' >"$TMP/src/untracked.cpp"

out=$(bash "$script" "$TMP" 2>&1)
status=$?
echo "$out"
[ "$status" -eq 1 ] || fail "exit $status on a tree with unformatted files, expected 1"
got=$(grep '^  ' <<<"$out" | sed 's/^  //')
expected='src/bad.cpp
src/header.h'
[ "$got" = "$expected" ] || fail "listed:
$got
expected:
$expected"

clang-format-14 -i "$TMP/src/bad.cpp" "$TMP/src/header.h" 2>/dev/null ||
    clang-format -i "$TMP/src/bad.cpp" "$TMP/src/header.h" || fail "could not format"
out=$(bash "$script" "$TMP" 2>&1) || fail "the formatted tree did not pass: $out"
echo "$out"
echo "PASS"
