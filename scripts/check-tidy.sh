#!/usr/bin/env bash
# Runs clang-tidy 14 with the tree's .clang-tidy over every source file of a build, and fails on
# any finding. The build must have been configured (the presets export compile_commands.json).
#   scripts/check-tidy.sh [BUILD_DIR] [FILE REGEX]
# For example, only the POP3 client and its tests:
#   scripts/check-tidy.sh build/debug '/(mail|tests)/pop/'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/debug}
filter=${2:-}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "check-tidy: no $build/compile_commands.json; configure first (cmake --preset debug)" >&2
    exit 2
fi
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy) || {
    echo "check-tidy: run-clang-tidy (clang-tidy 14) not found" >&2
    exit 2
}

# The tree's own sources, not the files the build generates beside them.
files="^$root/(app|mail|tools|tests|fuzz|bench|examples)/"
[ -z "$filter" ] || files="$files.*$filter"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Colour codes (clang-tidy 14 adds them even into a file) would split the lines looked for below.
"$tidy" -p "$build" -quiet -j "$(nproc)" "$files" 2>&1 | sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || true
# run-clang-tidy's own status says little in version 14: the findings decide.
if grep -E ': (warning|error): ' "$log" >/dev/null; then
    grep -E -A3 ': (warning|error): ' "$log" >&2
    echo "check-tidy: findings above" >&2
    exit 1
fi
echo "check-tidy: no findings"
