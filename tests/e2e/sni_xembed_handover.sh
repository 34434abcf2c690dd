#!/bin/bash
# End to end on X11 with an XEmbed tray and a D-Bus tray that comes and goes: the icon docks in
# the XEmbed tray, stays there beside a watcher that has no host, moves to a watcher with a host
# (and leaves the XEmbed tray), and docks again when that watcher is gone; the window stays hidden
# throughout.
#
#   sni_xembed_handover.sh POSTWATCH
set -u

POSTWATCH=$1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# shellcheck source=lib.sh
source "$HERE/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo xprop dbus-daemon gdbus
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is not installed"
host() { /usr/bin/python3 "$HERE/sni_host.py" "$@"; }
e2e_init /dev/null

step "display, XEmbed tray and a bus without a watcher"
e2e_desktop

step "start postwatch"
# A mailbox is set up (never checked), so the start is not a first one that shows the window.
printf '[Email]\nServer=127.0.0.1:9\n' >"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
chmod 600 "$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 15 find_icon >/dev/null || fail "the icon did not dock in the XEmbed tray"
echo "docked in trayer"

step "a watcher without a host"
/usr/bin/python3 "$HERE/sni_host.py" watch "$ROOT/hostless.log" --no-host &
WATCHER_PID=$!
PIDS+=($!)
wait_for 5 grep -qs '^registered ' "$ROOT/hostless.log" || fail "the watcher did not get the item"
# Nothing would show the item: the icon stays where it can be seen.
sleep 3
find_icon >/dev/null || fail "the icon left the XEmbed tray for a watcher without a host"
kill -TERM "$WATCHER_PID"
timeout 5 tail --pid="$WATCHER_PID" -f /dev/null
sleep 1
find_icon >/dev/null || fail "the icon left the XEmbed tray when the watcher went"
echo "stayed in trayer"

step "a watcher starts"
/usr/bin/python3 "$HERE/sni_host.py" watch "$ROOT/watcher.log" &
WATCHER_PID=$!
PIDS+=($!)
wait_for 5 grep -qs '^registered ' "$ROOT/watcher.log" || fail "the watcher did not get the item"
wait_for 5 bash -c "! (source '$HERE/lib.sh'; find_icon >/dev/null)" ||
    fail "the icon stayed in the XEmbed tray as well"
[ "$(host items | wc -l)" -eq 1 ] || fail "not one item: $(host items)"
echo "moved to the watcher"

step "the watcher goes away"
kill -TERM "$WATCHER_PID"
timeout 5 tail --pid="$WATCHER_PID" -f /dev/null
wait_for 10 find_icon >/dev/null || fail "the icon did not dock in the XEmbed tray again"
xdotool search --onlyvisible --name '^Kestrava Postwatch$' >/dev/null 2>&1 &&
    fail "the window showed although a tray is there"
kill -0 "$PW_PID" 2>/dev/null || fail "postwatch ended"
echo "PASS (docked again)"
