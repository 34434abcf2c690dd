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

fail() {
    echo "FAIL: $*" >&2
    [ -f "${LOGFILE:-}" ] && sed 's/^/  log: /' "$LOGFILE" >&2
    exit 1
}
step() { echo "== $*"; }

for tool in Xvfb trayer openbox xdotool xwininfo wmctrl import convert dbus-daemon; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

ROOT=$(mktemp -d /tmp/pw-e2e.XXXXXX)
# Dovecot's processes run as nobody when we are root: its folder must not sit in ours.
DOVEDIR=$(mktemp -d /tmp/pw-e2e-dovecot.XXXXXX)
PIDS=()
PW_PID=

cleanup() {
    local i
    if [ -n "$PW_PID" ]; then
        # TERM first: the program then removes its single-instance block and endpoint.
        kill -TERM "$PW_PID" 2>/dev/null
        timeout 3 tail --pid="$PW_PID" -f /dev/null 2>/dev/null || kill -KILL "$PW_PID" 2>/dev/null
        wait "$PW_PID" 2>/dev/null
    fi
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null
    done
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        timeout 5 tail --pid="${PIDS[i]}" -f /dev/null 2>/dev/null || kill -KILL "${PIDS[i]}" 2>/dev/null
    done
    bash "$FIXTURE" stop "$DOVEDIR" 2>/dev/null
    rm -rf "$ROOT" "$DOVEDIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
    local limit=$(($1 * 10))
    shift
    local i
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

export HOME=$ROOT/home XDG_CONFIG_HOME=$ROOT/config XDG_DATA_HOME=$ROOT/data \
    XDG_CACHE_HOME=$ROOT/cache XDG_RUNTIME_DIR=$ROOT/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Kestrava" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
unset SESSION_MANAGER DESKTOP_SESSION XDG_CURRENT_DESKTOP
LOGFILE=

step "display"
Xvfb -screen 0 1024x768x24 -nolisten tcp -nolisten unix -nolock -displayfd 3 \
    >"$ROOT/xvfb.log" 2>&1 3>"$ROOT/display" &
PIDS+=($!)
wait_for 10 test -s "$ROOT/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$ROOT/display")
wait_for 10 bash -c 'xwininfo -root >/dev/null 2>&1' || fail "display $DISPLAY not ready"

# A private session bus without a StatusNotifierWatcher: Qt then docks through XEmbed.
dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" >/dev/null 2>&1 &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "dbus-daemon did not start"

openbox --sm-disable >"$ROOT/openbox.log" 2>&1 &
PIDS+=($!)
trayer --edge top --align right --widthtype pixel --width 100 --height 32 \
    >"$ROOT/trayer.log" 2>&1 &
TRAYER_PID=$!
PIDS+=($!)
wait_for 10 bash -c 'xdotool search --class trayer >/dev/null 2>&1' || fail "trayer did not start"

step "dovecot with three messages"
PORT=$(bash "$FIXTURE" start "$DOVEDIR" user:secret) || fail "dovecot did not start"
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: test %s\r\n\r\nbody %s\r\n' \
        "$n" "$n" >"$ROOT/msg$n"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$n" || fail "cannot deliver a message"
done

step "settings"
SCRAMBLED=$("$SCRAMBLE" secret) || fail "cannot scramble the password"
cat >"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf" <<CONF
[Options]
AutoStart=1
Log%20to%20file=1
Show%20Next%20Check=1
Tick%20Count=10

[Email]
Server=127.0.0.1:$PORT
User%20Name=user
Password=$SCRAMBLED
CONF
chmod 600 "$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
LOGDIR=$XDG_DATA_HOME/Kestrava/Postwatch/logs
LOGFILE=$LOGDIR/$(date +%Y%m%d).txt

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!

count() { grep -c -- " - $1"$'\r'"\$" "$LOGFILE" 2>/dev/null || echo 0; }
at_least() { [ "$(count "$1")" -ge "$2" ]; }
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
EXPECTED=("Service started" "Logging in to 127.0.0.1" "3 messages waiting" "Logging out"
    "Disconnected" "Checking terminated")
mapfile -t GOT < <(sed -e 's/\r$//' -e 's/^.* - //' "$LOGFILE")
[ "${GOT[*]}" = "${EXPECTED[*]}" ] || fail "log lines: ${GOT[*]}"
echo "first check logged in order"

step "icon embedded in the tray"
ROOTWIN=$(xwininfo -root | awk '/Window id:/ {print $4}')
find_icon() {
    local w parent
    for w in $(xdotool search --class postwatch 2>/dev/null); do
        parent=$(xwininfo -tree -id "$w" 2>/dev/null | awk '/Parent window id:/ {print $4}')
        if [ -n "$parent" ] && [ "$((parent))" != "$((ROOTWIN))" ] &&
            xwininfo -id "$w" | grep -q 'Map State: IsViewable'; then
            # Its parent chain must lead to the tray, not to a window manager frame.
            local p=$parent tray
            tray=$(xdotool search --class trayer | tr '\n' ' ')
            while [ -n "$p" ] && [ "$((p))" != "$((ROOTWIN))" ]; do
                for t in $tray; do [ "$((p))" = "$((t))" ] && { echo "$w"; return 0; }; done
                p=$(xwininfo -tree -id "$p" 2>/dev/null | awk '/Parent window id:/ {print $4}')
            done
        fi
    done
    return 1
}
ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"
import -window root "$OUT/tray.png" || fail "screenshot"
echo "icon window $ICON"

# The open tray menu: a visible override-redirect window of ours that is not the icon.
find_menu() {
    local w
    for w in $(xdotool search --onlyvisible --class postwatch 2>/dev/null); do
        [ "$w" = "$ICON" ] && continue
        if xwininfo -id "$w" | grep -q 'Override Redirect State: yes'; then
            local h
            h=$(xwininfo -id "$w" | awk '/Height:/ {print $2}')
            [ "$h" -gt 60 ] && { echo "$w"; return 0; }
        fi
    done
    return 1
}
open_menu() {
    MENU=
    xdotool mousemove --window "$ICON" 11 15 click 3
    for _ in $(seq 1 50); do
        MENU=$(find_menu) && break
        sleep 0.1
    done
    [ -n "$MENU" ]
}
# Rows of the menu's separators, found in a column near its right edge, where no text is drawn.
SEPS=()
menu_layout() {
    read -r MX MY MW MH < <(xwininfo -id "$MENU" |
        awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
             /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
    import -window "$MENU" "$ROOT/menu-now.png" || return 1
    local col=$((MW - 6))
    mapfile -t ROWS < <(convert "$ROOT/menu-now.png" -crop "1x${MH}+${col}+0" +repage -depth 8 txt:- |
        awk -F'[ ,:]+' 'NR > 1 {print $2, $0}' | sed -E 's/^([0-9]+) .*(#[0-9A-Fa-f]{6}).*/\1 \2/')
    local bg
    bg=$(printf '%s\n' "${ROWS[@]}" | awk '{print $2}' | sort | uniq -c | sort -rn | awk 'NR==1 {print $2}')
    SEPS=()
    local prev=-10 row y c
    for row in "${ROWS[@]}"; do
        read -r y c <<<"$row"
        [ "$y" -lt 4 ] || [ "$y" -gt $((MH - 5)) ] && continue
        if [ "$c" != "$bg" ]; then
            [ $((y - prev)) -gt 2 ] && SEPS+=("$y")
            prev=$y
        fi
    done
    [ "${#SEPS[@]}" -eq 3 ]
}
click_menu_at() { xdotool mousemove "$((MX + MW / 3))" "$((MY + $1))" sleep 0.2 click 1; }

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
