#!/bin/bash
# End to end on a real X display: what the tray icon shows as the service moves from stopped to
# counting mail to failing checks, read back from the pixels the tray gets.
#
#   tray_looks.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# A start without Start Automatically: the grey stop emblem (bottom left). Start from the tray
# menu with "Show the count on the icon" on: the mail picture with the count of unread IMAP
# messages (top right) and no stop emblem. The server goes away and Check Now fails: the red
# emblem (bottom right), and no count, as nothing was counted. The icon
# alone, as the tray shows it, is left in OUTDIR as tray-stopped.png, tray-count.png and
# tray-trouble.png.
set -u

POSTWATCH=$1
# shellcheck disable=SC2034 # write_settings uses it
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import convert dbus-daemon
e2e_init "$FIXTURE"

step "display"
e2e_desktop

step "dovecot IMAP with three unread messages"
e2e_dovecot DOVEDIR PORT --imap user:secret
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: test %s\r\n\r\nbody %s\r\n' \
        "$n" "$n" >"$ROOT/msg$n"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$n" || fail "cannot deliver a message"
done

step "settings: not started by itself, the count on the icon"
write_settings "$PORT"
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
# The mailbox's group comes last.
printf 'Protocol=IMAP\n' >>"$CONF"
sed -i -e 's/^AutoStart=1/AutoStart=0/' -e 's/^\[Options\]/[Options]\nCount%20on%20icon=1/' "$CONF"
if ! grep -q '^AutoStart=0' "$CONF" || ! grep -q '^Count%20on%20icon=1' "$CONF" ||
    [ "$(tail -n1 "$CONF")" != Protocol=IMAP ]; then
    fail "settings not prepared: $(cat "$CONF")"
fi
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"

# The icon's picture is square, centred in the tray's slot.
read -r IW IH < <(xwininfo -id "$ICON" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
SIDE=$((IW < IH ? IW : IH))
X0=$(((IW - SIDE) / 2))
Y0=$(((IH - SIDE) / 2))
HALF=$((SIDE / 2))
shoot() { import -window "$ICON" "$ROOT/icon.png"; }
# near CORNER HEX: a few pixels of that quarter of the picture (tl, tr, bl, br) have nearly the
# colour HEX; the envelopes' own greys and red lie further off.
near() {
    local x=$X0 y=$Y0
    case $1 in tr | br) x=$((X0 + HALF)) ;; esac
    case $1 in bl | br) y=$((Y0 + HALF)) ;; esac
    local r=$((16#${2:1:2})) g=$((16#${2:3:2})) b=$((16#${2:5:2}))
    convert "$ROOT/icon.png" -crop "${HALF}x${HALF}+${x}+${y}" +repage -alpha off -depth 8 txt:- |
        awk -v r="$r" -v g="$g" -v b="$b" -F'[(),]+' '
            NR > 1 { d = ($3 - r) ^ 2 + ($4 - g) ^ 2 + ($5 - b) ^ 2; if (d < 8 ^ 2) n++ }
            END { exit !(n >= 3) }'
}
STOPPED='#616161'
TROUBLE='#d32f2f'
COUNT='#1565c0'
looks() {
    local want=$1 corner colour
    shoot || return 1
    for corner in bl:$STOPPED tr:$COUNT br:$TROUBLE; do
        colour=${corner#*:}
        if [[ " $want " == *" ${corner%%:*} "* ]]; then
            near "${corner%%:*}" "$colour" || return 1
        else
            near "${corner%%:*}" "$colour" && return 1
        fi
    done
    return 0
}

step "stopped: the stop emblem, nothing else"
wait_for 10 looks bl || fail "the stopped icon does not show the stop emblem alone"
at_least "Service started" 1 && fail "the service started although Start Automatically is off"
cp "$ROOT/icon.png" "$OUT/tray-stopped.png"

step "Start from the tray menu: the mail picture with the count"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
# Show Open-Mail-Reader | Start Stop | Options Check Now | Exit
click_menu_at "$((SEPS[0] + (SEPS[1] - SEPS[0]) / 4))"
wait_for 20 at_least "Checking terminated" 1 || fail "Start did not run a check"
[ "$(count '3 unread messages')" -eq 1 ] || fail "the check did not count three unread"
wait_for 10 looks tr || fail "the icon does not show the count alone after Start"
cp "$ROOT/icon.png" "$OUT/tray-count.png"

step "the server goes away: Check Now fails, the trouble emblem"
bash "$FIXTURE" stop "$DOVEDIR" || fail "dovecot did not stop"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))"
wait_for 20 at_least "Checking terminated" 2 || fail "Check Now did not run a second check"
grep -q ' - Error checking mail: ' "$LOGFILE" || fail "the second check did not fail"
wait_for 10 looks br || fail "the icon does not show the trouble emblem"
cp "$ROOT/icon.png" "$OUT/tray-trouble.png"

exit_from_tray_menu
echo "PASS (icons in $OUT)"
