#!/usr/bin/env bash
# Makes the README's pictures from the desktop end-to-end tests, so they show the program as it
# is: runs the tests that take screenshots (Xvfb, trayer, openbox, private Dovecot servers) in a
# build folder and copies a chosen set into docs/screenshots/, cropped to what they show.
#
#   scripts/screenshots.sh [BUILD_DIR]   (default build/debug; configured with the tests and
#                                         built when needed, as scripts/quickstart.sh test does)
#
# Needs the packages of scripts/packages.txt, tests included (scripts/quickstart.sh test
# installs them).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/debug}
out=$root/docs/screenshots

for tool in cmake ctest convert identify; do
    command -v "$tool" >/dev/null || {
        echo "screenshots.sh: $tool is not installed" >&2
        exit 1
    }
done

if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPOSTWATCH_BUILD_TESTS=ON \
        -DPOSTWATCH_BUILD_BENCH=OFF
elif ! grep -q '^POSTWATCH_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
    echo "screenshots.sh: $build is configured without the tests" >&2
    exit 1
fi
cmake --build "$build" --parallel "$(nproc)"

# The pictures of an earlier run go first: only what this run took is copied.
shots=$build/tests/e2e
mkdir -p "$shots"
rm -f "$shots"/*.png
tests='^e2e_(tray_check_cycle|tray_dialogs|tray_mailboxes|tray_imap_mailbox|tray_looks|first_use)$'
(cd "$build" && ctest -R "$tests" --output-on-failure --parallel 6 --timeout 600)

mkdir -p "$out"
rm -f "$out"/*.png
shot() {
    [[ -s $shots/$1 ]] || {
        echo "screenshots.sh: the tests left no $1 in $shots" >&2
        exit 1
    }
    echo "$shots/$1"
}
# whole NAME OUT: a picture of one window as it is.
whole() { convert "$(shot "$1")" -strip "$out/$2"; }
# trimmed NAME OUT [no-tray]: the screen without the empty (black) desktop around the windows;
# with no-tray, the tray in the top right corner (trayer's 100 x 32) is left out too.
trimmed() {
    local in blank=() w
    in=$(shot "$1")
    if [[ ${3:-} == no-tray ]]; then
        w=$(identify -format %w "$in")
        blank=(-fill black -draw "rectangle $((w - 100)),0 $w,31")
    fi
    convert "$in" "${blank[@]}" -bordercolor black -border 1 -trim +repage -strip "$out/$2"
}
# icon NAME OUT: the tray's slot with the icon, enlarged three times with its pixels kept.
icon() { convert "$(shot "$1")" -scale 300% -strip "$out/$2"; }

trimmed main-window.png main-window.png no-tray
trimmed menu.png tray-menu.png
trimmed tip.png tray-tip.png
trimmed first-use.png first-use.png no-tray
trimmed mailboxes.png mailboxes.png no-tray
whole options-dialog.png options.png
whole test-result.png test-result.png
whole mailbox-imap.png mailbox-imap.png
icon tray-stopped.png tray-stopped.png
icon tray-count.png tray-count.png
icon tray-trouble.png tray-trouble.png

for f in "$out"/*.png; do
    printf '%-22s %10s %8s bytes\n' "$(basename "$f")" "$(identify -format '%wx%h' "$f")" \
        "$(stat -c %s "$f")"
done
