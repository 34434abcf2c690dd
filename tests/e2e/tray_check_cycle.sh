#!/bin/bash
# End to end on a real X display: tray icon, check cycle against Dovecot, tray menu, single
# instance hand-over, the close box, and Exit.
#
#   tray_check_cycle.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# Every process the script starts is stopped on the way out (trap), every wait is bounded, and
# the screenshots tray.png, menu.png and main-window.png are left in OUTDIR.
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo wmctrl import convert dbus-daemon
e2e_init "$FIXTURE"

step "display"
e2e_desktop

step "dovecot with three messages"
e2e_dovecot DOVEDIR PORT user:secret
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: test %s\r\n\r\nbody %s\r\n' \
        "$n" "$n" >"$ROOT/msg$n"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$n" || fail "cannot deliver a message"
done

step "settings"
write_settings "$PORT"
LOGDIR=$XDG_DATA_HOME/Kestrava/Postwatch/logs
LOGFILE=$LOGDIR/$(date +%Y%m%d).txt

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!

wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
EXPECTED=("Service started" "Logging in to 127.0.0.1" "3 messages waiting" "Logging out"
    "Disconnected" "Checking terminated")
# Where the password is kept is said once, at a moment of the store's own choosing.
mapfile -t GOT < <(sed -e 's/\r$//' -e 's/^.* - //' "$LOGFILE" | grep -v '^Password of ')
[ "${GOT[*]}" = "${EXPECTED[*]}" ] || fail "log lines: ${GOT[*]}"
[ "$(grep -c ' - Password of 127.0.0.1 is kept in the settings file: ' "$LOGFILE")" -eq 1 ] ||
    fail "where the password is kept was not said once"
echo "first check logged in order"

step "icon embedded in the tray"
ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"
import -window root "$OUT/tray.png" || fail "screenshot"
echo "icon window $ICON"

step "tray menu: Check Now"
open_menu || fail "the tray menu did not open"
sleep 0.3
import -window root "$OUT/menu.png"
menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
# Show | Start Stop | Options Check Now | Exit
CHECKNOW_Y=$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))
click_menu_at "$CHECKNOW_Y"
wait_for 20 at_least "Checking terminated" 2 || fail "Check Now did not run a second check"
[ "$(count '3 messages waiting')" -eq 2 ] || fail "second check did not count three messages"
echo "second check from the tray menu"

step "second start hands over"
window_visible() { xdotool search --onlyvisible --name '^Kestrava Postwatch$' >/dev/null 2>&1; }
window_visible && fail "the main window is visible before it was asked for"
timeout 15 "$POSTWATCH" >"$ROOT/second.out" 2>&1
RC=$?
[ "$RC" -eq 0 ] || fail "second start exited with $RC"
wait_for 10 window_visible || fail "the main window did not show"
kill -0 "$PW_PID" 2>/dev/null || fail "the first instance is gone"
sleep 0.5
MAINWIN=$(xdotool search --onlyvisible --name '^Kestrava Postwatch$' | head -n1)
import -window root "$OUT/main-window.png" || fail "screenshot"

step "close box hides"
wmctrl -c 'Kestrava Postwatch' || fail "wmctrl could not close the window"
wait_for 10 bash -c '! xdotool search --onlyvisible --name "^Kestrava Postwatch$" >/dev/null 2>&1' ||
    fail "the close box did not hide the window"
sleep 0.5
kill -0 "$PW_PID" 2>/dev/null || fail "the close box ended the program"
echo "hidden, still running (window $MAINWIN)"

step "the tray restarts"
kill -TERM "$TRAYER_PID"
timeout 5 tail --pid="$TRAYER_PID" -f /dev/null
trayer --edge top --align right --widthtype pixel --width 100 --height 32 \
    >>"$ROOT/trayer.log" 2>&1 &
PIDS+=($!)
ICON=
for _ in $(seq 1 100); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "the icon did not come back into the new tray"
xdotool search --onlyvisible --name '^Kestrava Postwatch$' >/dev/null 2>&1 &&
    fail "the window showed although a tray is there"
echo "icon window $ICON in the new tray"

step "Exit from the tray menu"
open_menu || fail "the tray menu did not open again"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$(((SEPS[2] + MH) / 2))"
for _ in $(seq 1 100); do
    kill -0 "$PW_PID" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$PW_PID" 2>/dev/null && fail "Exit did not end the program"
wait "$PW_PID"
RC=$?
PW_PID=
[ "$RC" -eq 0 ] || fail "postwatch exited with $RC"
echo "PASS (screenshots in $OUT)"
