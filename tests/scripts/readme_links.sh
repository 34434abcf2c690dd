#!/bin/bash
# The README's links and pictures hold together: every relative link names a file of the tree,
# every picture in docs/screenshots/ is shown by the README, is made by scripts/screenshots.sh and
# is a small PNG, and every 'see "Section"' names a heading of the README.
#
#   readme_links.sh SOURCE_DIR
set -u

SRC=$1
README=$SRC/README.md
SHOTS=$SRC/docs/screenshots
MAX_BYTES=100000
errors=0
fail() {
    echo "FAIL: $*" >&2
    errors=$((errors + 1))
}
[ -f "$README" ] || {
    echo "FAIL: no $README" >&2
    exit 1
}

# The targets of [text](target) and ![alt](target), without a #fragment; web links aside.
mapfile -t targets < <(grep -o '\](\([^)]*\))' "$README" | sed -E 's/^\]\(([^)#]*)(#[^)]*)?\)$/\1/' |
    grep -v -E '^(https?|mailto):' | grep -v '^$' | sort -u)
[ "${#targets[@]}" -gt 0 ] || fail "no relative links found in the README"
for t in "${targets[@]}"; do
    [ -e "$SRC/$t" ] || fail "the README links $t, which does not exist"
done

shown=0
for f in "$SHOTS"/*; do
    [ -e "$f" ] || continue
    name=${f#"$SRC"/}
    shown=$((shown + 1))
    printf '%s\n' "${targets[@]}" | grep -qxF "$name" || fail "$name is not shown by the README"
    grep -qE "[[:space:]]$(basename "$f")( |\$)" "$SRC/scripts/screenshots.sh" ||
        fail "$name is not one scripts/screenshots.sh makes"
    [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$name is not a PNG"
    size=$(stat -c %s "$f")
    [ "$size" -le "$MAX_BYTES" ] || fail "$name is $size bytes, more than $MAX_BYTES"
done
[ "$shown" -gt 0 ] || fail "no pictures in $SHOTS"

# Cross-references: see "Section" (a line break may fall inside the quotes).
mapfile -t headings < <(sed -n -E 's/^#{2,3} (.*)$/\1/p' "$README")
mapfile -t refs < <(tr '\n' ' ' <"$README" | tr -s ' ' | grep -o -E '[Ss]ee "[^"]+"' |
    sed -E 's/^[Ss]ee "(.*)"$/\1/' | sort -u)
for r in "${refs[@]}"; do
    printf '%s\n' "${headings[@]}" | grep -qxF "$r" || fail "see \"$r\" names no heading"
done

[ "$errors" -eq 0 ] || exit 1
echo "PASS (${#targets[@]} links, $shown pictures, ${#refs[@]} cross-references)"
