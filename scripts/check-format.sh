#!/usr/bin/env bash
# Fails when clang-format 14 would change a tracked C or C++ file, and lists those files.
#   scripts/check-format.sh [SOURCE_DIR]
# Mend what it lists with: clang-format-14 -i FILE...
# Exits 0 when every file is as clang-format leaves it, 1 when some are not, 77 when it cannot
# check (no clang-format 14, or not a git checkout).
set -uo pipefail

src=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# Other versions format some constructs differently, so only 14 is asked.
format=
for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null &&
        "$candidate" --version | grep -q 'clang-format version 14\.'; then
        format=$candidate
        break
    fi
done
if [ -z "$format" ]; then
    echo "check-format: clang-format 14 not found" >&2
    exit 77
fi

if ! files=$(git -C "$src" ls-files -- '*.cpp' '*.h' '*.c' 2>/dev/null); then
    echo "check-format: $src is not a git checkout" >&2
    exit 77
fi
mapfile -t listed <<<"$files"
files=()
for f in "${listed[@]}"; do
    [ -n "$f" ] && [ -f "$src/$f" ] && files+=("$f") # deleted but not yet committed: no file
done

# One run over every file; each place it would change is a warning that starts with the file.
if ! report=$(cd "$src" && printf '%s\0' "${files[@]}" |
    xargs -0 "$format" --style=file --dry-run 2>&1 >/dev/null); then
    head -n 20 <<<"$report" >&2
    echo "check-format: $format failed" >&2
    exit 1
fi
mapfile -t changed < <(grep -E ': (warning|error): ' <<<"$report" | cut -d: -f1 | sort -u)

if ((${#changed[@]})); then
    echo "clang-format would change these files (run: $format -i FILE...):" >&2
    printf '  %s\n' "${changed[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files as clang-format leaves them"
