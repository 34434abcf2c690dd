#!/bin/bash
# End to end through a D-Bus tray (StatusNotifierItem), on X11 or on a headless Wayland
# compositor: a watcher that starts 4 s after the program gets the item, the check cycle against
# Dovecot shows in the item's tooltip and picture, the menu and the clicks work, the item comes
# back when the watcher restarts, the program keeps one bus connection, and Exit ends it with 0.
#
#   sni_check_cycle.sh x11|wayland POSTWATCH SCRAMBLE DOVECOT_FIXTURE BUILD_DIR
set -u

MODE=$1
POSTWATCH=$2
SCRAMBLE=$3
FIXTURE=$4
BUILD=$5
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ICONS=$HERE/../../app/icons

# shellcheck source=lib.sh
source "$HERE/lib.sh"

need_tools dbus-daemon gdbus convert cmake
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is not installed"
/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null || fail "python3-gi is not installed"
host() { /usr/bin/python3 "$HERE/sni_host.py" "$@"; }
e2e_init "$FIXTURE"

step "display ($MODE)"
case $MODE in
x11)
    need_tools Xvfb xdotool xwininfo
    Xvfb -screen 0 1024x768x24 -nolisten tcp -nolisten unix -nolock -displayfd 3 \
        >"$ROOT/xvfb.log" 2>&1 3>"$ROOT/display" &
    PIDS+=($!)
    wait_for 10 test -s "$ROOT/display" || fail "Xvfb did not start"
    export DISPLAY=:$(head -n1 "$ROOT/display")
    wait_for 10 bash -c 'xwininfo -root >/dev/null 2>&1' || fail "display $DISPLAY not ready"
    export QT_QPA_PLATFORM=xcb
    ;;
wayland)
    need_tools weston
    unset DISPLAY
    weston --backend=headless-backend.so --socket=pw-wayland --idle-time=0 \
        >"$ROOT/weston.log" 2>&1 &
    PIDS+=($!)
    wait_for 10 test -S "$XDG_RUNTIME_DIR/pw-wayland" || fail "weston did not start"
    export WAYLAND_DISPLAY=pw-wayland QT_QPA_PLATFORM=wayland
    [ -e /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so ] ||
        [ -n "$(find /usr/lib -name 'libqwayland-generic.so' -print -quit 2>/dev/null)" ] ||
        fail "Qt's Wayland platform is not installed (qt6-wayland)"
    ;;
*) fail "mode x11 or wayland, not $MODE" ;;
esac

# A bus that starts no services by itself: nothing may stand in for the watcher.
e2e_session_bus
wait_for 10 session_has_name org.freedesktop.DBus || fail "dbus-daemon did not start"
# The window's state is read through the accessibility bus (Wayland has no window lists).
a11y_start

step "the pictures installed in the icon theme"
cmake --install "$BUILD" --component desktop --prefix "$ROOT/prefix" >"$ROOT/install.log" 2>&1 ||
    fail "install: $(cat "$ROOT/install.log")"
export XDG_DATA_DIRS=$ROOT/prefix/share:/usr/share

step "dovecot with three messages"
e2e_dovecot DOVEDIR PORT user:secret
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: test %s\r\n\r\nbody %s\r\n' \
        "$n" "$n" >"$ROOT/msg$n"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$n" || fail "cannot deliver a message"
done
write_settings "$PORT"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

# The main window is shown: listed by the accessibility bus and in the showing state.
window_shown() {
    local w state
    a11y_find_app "$PW_PID" || return 1
    w=$(a11y_window 'Kestrava Postwatch') || return 1
    state=$(a11y_call "$w" org.a11y.atspi.Accessible.GetState | sed 's/uint32//g' |
        grep -o '[0-9][0-9]*' | head -n1)
    [ -n "$state" ] && (((state >> 25) & 1))
}
# The program's connections to the session bus.
connections() {
    local n c=0
    for n in $(dbus_names "$DBUS_SESSION_BUS_ADDRESS"); do
        [ "$(dbus_pid "$DBUS_SESSION_BUS_ADDRESS" "$n")" = "$PW_PID" ] && c=$((c + 1))
    done
    echo "$c"
}

step "start postwatch, no tray yet"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
wait_for 10 a11y_find_app "$PW_PID" || fail "the program is not on the accessibility bus"
sleep 4
kill -0 "$PW_PID" 2>/dev/null || fail "postwatch ended: $(cat "$ROOT/postwatch.out")"
window_shown && fail "the window showed before it was asked for"
CONNS=$(connections)
[ "$CONNS" -eq 1 ] || fail "the program has $CONNS connections to the session bus"

step "a watcher starts late"
/usr/bin/python3 "$HERE/sni_host.py" watch "$ROOT/watcher1.log" &
WATCHER_PID=$!
PIDS+=($!)
registered() { grep -q '^registered ' "$1" 2>/dev/null; }
wait_for 5 registered "$ROOT/watcher1.log" || fail "the late watcher did not get the item"
grep '^registered' "$ROOT/watcher1.log"
[ "$(host items | wc -l)" -eq 1 ] || fail "more than one item: $(host items)"

step "tooltip, picture and menu"
host props >"$ROOT/props.txt" || fail "cannot read the item's properties"
cat "$ROOT/props.txt"
prop() { sed -n "s/^$1=//p" "$ROOT/props.txt"; }
[ "$(prop ToolTip.Title)" = "3 messages" ] || fail "tooltip title: $(prop ToolTip.Title)"
[ "$(prop ToolTip.Text)" = "Next check: 9 minutes" ] || fail "tooltip text: $(prop ToolTip.Text)"
[ "$(prop IconName)" = com.kestrava.Postwatch-mail ] || fail "icon name: $(prop IconName)"
[ "$(prop ItemIsMenu)" = False ] || fail "the item says it is only a menu"
# The pixels handed over are the mail picture itself, in the byte order the protocol asks for.
host pixmap 22 >"$ROOT/item-22.rgba" || fail "no 22 x 22 picture"
convert "$ICONS/hoticon-22.png" -depth 8 rgba:"$ROOT/mail-22.rgba" || fail "convert"
cmp -s "$ROOT/item-22.rgba" "$ROOT/mail-22.rgba" || fail "the 22 x 22 picture is not the mail picture"
host pixmap 16 >"$ROOT/item-16.rgba" || fail "no 16 x 16 picture"
convert "$ICONS/hoticon-16.png" -depth 8 rgba:"$ROOT/mail-16.rgba" || fail "convert"
cmp -s "$ROOT/item-16.rgba" "$ROOT/mail-16.rgba" || fail "the 16 x 16 picture is not the mail picture"
EXPECTED_MENU='Show|True Open Mail Reader|True - Start|False Stop|True - Options|True Check Now|True - Exit|True'
MENU=$(host layout | tr '\n' ' ')
[ "${MENU% }" = "$EXPECTED_MENU" ] || fail "menu: $MENU"
echo "menu: $MENU"

step "a left click shows the window"
host activate || fail "Activate failed"
wait_for 5 window_shown || fail "the left click did not show the window"

step "Check Now from the menu"
host click "Check Now" || fail "the menu event failed"
wait_for 20 at_least "Checking terminated" 2 || fail "Check Now from the menu did not check"
[ "$(count '3 messages waiting')" -eq 2 ] || fail "the second check did not count three messages"

step "a middle click checks"
host secondary || fail "SecondaryActivate failed"
wait_for 20 at_least "Checking terminated" 3 || fail "the middle click did not check"

step "Stop shows in the item's picture and tooltip, Start takes it away"
host click Stop || fail "the menu event failed"
wait_for 5 bash -c "/usr/bin/python3 '$HERE/sni_host.py' props | grep -qx 'ToolTip.Text=Not checking: choose Start'" ||
    fail "tooltip after Stop: $(prop ToolTip.Text)"
# The grey stop emblem in the bottom left corner of the pictures the tray gets; the top right
# stays the mail picture's, pixel for pixel.
emblem_check() { # SIZE: "ok" when both hold
    host pixmap "$1" >"$ROOT/stopped.rgba" || return 1
    convert "$ICONS/hoticon-$1.png" -depth 8 rgba:"$ROOT/plain.rgba" || return 1
    /usr/bin/python3 -c '
import sys
size = int(sys.argv[1])
got, plain = (open(f, "rb").read() for f in sys.argv[2:4])
px = lambda d, x, y: d[(y * size + x) * 4:(y * size + x) * 4 + 4]
grey = sum(1 for y in range(size // 2, size) for x in range(size // 2)
           if px(got, x, y)[3] > 200 and sum(abs(c - 0x61) for c in px(got, x, y)[:3]) < 60)
same = all(px(got, x, y) == px(plain, x, y) for y in range(size // 3) for x in range(size // 2, size))
print("ok" if grey > 0 and same else "grey=%d same=%s" % (grey, same))' "$1" "$ROOT/stopped.rgba" "$ROOT/plain.rgba"
}
for size in 16 22 32; do
    RESULT=$(emblem_check "$size")
    [ "$RESULT" = ok ] || fail "the $size x $size picture after Stop: $RESULT"
done
host click Start || fail "the menu event failed"
wait_for 20 at_least "Checking terminated" 4 || fail "Start did not check"
host pixmap 22 >"$ROOT/item-22.rgba" || fail "no 22 x 22 picture"
cmp -s "$ROOT/item-22.rgba" "$ROOT/mail-22.rgba" || fail "after Start the picture is not the mail picture"

step "the watcher restarts"
kill -TERM "$WATCHER_PID"
timeout 5 tail --pid="$WATCHER_PID" -f /dev/null
/usr/bin/python3 "$HERE/sni_host.py" watch "$ROOT/watcher2.log" &
WATCHER_PID=$!
PIDS+=($!)
wait_for 5 registered "$ROOT/watcher2.log" || fail "the item did not come back to the new watcher"
host props | grep -qx 'ToolTip.Title=3 messages' || fail "the item came back without its tooltip"
# Long enough for a watch that looked every few seconds to have opened connections.
sleep 7
CONNS=$(connections)
[ "$CONNS" -eq 1 ] || fail "the program has $CONNS connections to the session bus"
grep " pid=$PW_PID\$" "$ROOT"/watcher*.log && fail "the program opened more bus connections"
echo "still one bus connection, none opened since the watcher came"

step "Exit from the menu"
host click Exit || fail "the menu event failed"
for _ in $(seq 1 100); do
    kill -0 "$PW_PID" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$PW_PID" 2>/dev/null && fail "Exit did not end the program"
wait "$PW_PID"
RC=$?
PW_PID=
[ "$RC" -eq 0 ] || fail "postwatch exited with $RC"
wait_for 5 bash -c "grep -q '^unregistered ' '$ROOT/watcher2.log'" ||
    fail "the watcher did not see the item go"

step "a start while the watcher is there: one item"
"$POSTWATCH" >"$ROOT/postwatch2.out" 2>&1 &
PW_PID=$!
wait_for 10 bash -c "[ \$(grep -c '^registered ' '$ROOT/watcher2.log') -ge 2 ]" ||
    fail "the item of the new start was not registered"
# Qt's tray, asked while a watcher is there, would add a second item of its own, and its watch
# would open a bus connection every few seconds.
sleep 7
[ "$(host items | wc -l)" -eq 1 ] || fail "not one item: $(host items)"
# The tray needs one connection; the password store's keyring library may open one of its own
# at start-up to ask whether a keyring is there. A watch that polled would have opened more.
CONNS=$(connections)
[ "$CONNS" -le 2 ] || fail "the new start has $CONNS connections to the session bus"
NEW=$(grep -c " pid=$PW_PID\$" "$ROOT/watcher2.log")
[ "$NEW" -le 2 ] || fail "the new start opened $NEW bus connections"
host layout | grep -qx 'Exit|True' || fail "the new item has no menu"
host click Exit || fail "the menu event failed"
wait_for 10 gone "$PW_PID" || fail "Exit did not end the program"
wait "$PW_PID"
RC=$?
PW_PID=
[ "$RC" -eq 0 ] || fail "postwatch exited with $RC"
echo "PASS ($MODE)"
