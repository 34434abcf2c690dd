#!/bin/bash
# End to end on a real X display with a large desktop font: the platform theme reads a 14 pt
# font from the desktop's settings file, and the Options dialog of the first start grows with it
# (the design is 618 x 350 at 8 pt).
#
#   large_font.sh POSTWATCH OUTDIR
#
# The screenshots large-font.png (the screen) and large-font-options.png (the dialog alone) are
# left in OUTDIR.
set -u

POSTWATCH=$1
OUT=$2

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import identify dbus-daemon
e2e_init ""

step "display, room for a dialog 1.75 times its design size"
E2E_SCREEN=1600x1000x24 e2e_desktop

# Qt's own KDE theme takes the font from kdeglobals; only the program is told it runs there.
printf '[General]\nfont=DejaVu Sans,14,-1,5,50,0,0,0,0,0\n' >"$XDG_CONFIG_HOME/kdeglobals"

step "first start with an empty settings file and a 14 pt desktop font"
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
: >"$CONF"
chmod 600 "$CONF"
QT_QPA_PLATFORMTHEME=kde KDE_SESSION_VERSION=5 "$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
options_up() { OPTIONS=$(visible_window Options) && [ -n "$OPTIONS" ]; }
wait_for 15 options_up || fail "Options did not open at the first start"
read -r W H < <(window_size "$OPTIONS" | tr x ' ')
echo "Options is ${W}x${H} at 14 pt"
# 618 x 350 times 14 / 8, or a little more where a caption needed it.
if [ "$W" -lt 1082 ] || [ "$H" -lt 613 ]; then
    fail "Options did not grow with the font: ${W}x${H}"
fi
if [ "$W" -gt 1400 ] || [ "$H" -gt 800 ]; then
    fail "Options grew far more than the font: ${W}x${H}"
fi

import -window root "$OUT/large-font.png" || fail "screenshot"
import -window "$OPTIONS" "$OUT/large-font-options.png" || fail "screenshot of the dialog"
[ "$(identify -format '%wx%h' "$OUT/large-font-options.png")" = "${W}x${H}" ] ||
    fail "the dialog's screenshot is $(identify -format '%wx%h' "$OUT/large-font-options.png")"

step "Cancel leaves the settings as they were"
focus "$OPTIONS" || fail "Options did not get the keyboard"
xdotool key Escape
wait_for 10 closed Options || fail "Escape did not close Options"
[ -s "$CONF" ] && fail "Cancel stored something: $(cat "$CONF")"

quit_instance
echo "PASS (screenshots in $OUT)"
