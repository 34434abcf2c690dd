#!/bin/bash
# End to end: the program follows sleep and the network through a private system bus with mock
# login and network managers. Before sleep a running check ends with one quiet line; after the
# resume the next check comes within 10 s; while the network is gone a due check waits with one
# line, and the network's return brings the check within 10 s. Offscreen, no tray needed.
#
#   sleep_network.sh POSTWATCH SCRAMBLE
set -u

POSTWATCH=$1
SCRAMBLE=$2
HERE=$(dirname "${BASH_SOURCE[0]}")

# shellcheck source=lib.sh
source "$HERE/lib.sh"

PY=/usr/bin/python3
if ! "$PY" -c 'import dbusmock' 2>/dev/null; then
    echo "skipped: python3-dbusmock is not installed"
    exit 77
fi
e2e_init /dev/null
export QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled:
unset DISPLAY WAYLAND_DISPLAY

step "a private system bus with mock logind and network manager"
cat >"$ROOT/system.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$ROOT/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$ROOT/system.conf" --nofork --nopidfile >"$ROOT/bus.log" 2>&1 &
PIDS+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$ROOT/system_bus
wait_for 10 test -S "$ROOT/system_bus" || fail "the system bus did not start"
has_name() {
    gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
"$PY" -m dbusmock --system --template logind >"$ROOT/logind.log" 2>&1 &
PIDS+=($!)
"$PY" -m dbusmock --system --template networkmanager >"$ROOT/nm.log" 2>&1 &
PIDS+=($!)
wait_for 20 has_name org.freedesktop.login1 || fail "no mock logind"
wait_for 20 has_name org.freedesktop.NetworkManager || fail "no mock network manager"
mock() { gdbus call --system -d "$1" -o "$2" -m "org.freedesktop.DBus.Mock.$3" "${@:4}" >/dev/null; }
sleep_signal() {
    mock org.freedesktop.login1 /org/freedesktop/login1 EmitSignal \
        org.freedesktop.login1.Manager PrepareForSleep b "[<$1>]"
}
network() {
    mock org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
        SetGlobalConnectionState "$1"
}
network 70

step "a POP3 server that can hold a session"
"$PY" "$HERE/popserver.py" "$ROOT/port" "$ROOT/hold" 150 &
PIDS+=($!)
wait_for 10 test -s "$ROOT/port" || fail "the POP3 server did not start"
write_settings "$(cat "$ROOT/port")"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
now() { date +%s.%N; }
within() { awk -v a="$1" -v b="$(now)" -v s="$2" 'BEGIN { exit !(b - a <= s) }'; }

step "start postwatch: the first check"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
sleep 0.3

step "sleep during a check: it ends with one quiet line"
touch "$ROOT/hold"
timeout 15 "$POSTWATCH" --check-now >/dev/null 2>&1 || fail "--check-now failed"
wait_for 5 at_least "Logging in to 127.0.0.1" 2 || fail "the held check did not start"
sleep 0.3
sleep_signal true
wait_for 5 at_least "Checking cancelled for sleep" 1 || fail "no line for the cancelled check"
rm -f "$ROOT/hold"
sleep 1
[ "$(count 'Checking cancelled for sleep')" -eq 1 ] || fail "the cancel line is not there once"
[ "$(count 'Checking terminated')" -eq 1 ] || fail "the cancelled check logged its end"
grep -q "Error checking mail" "$LOGFILE" && fail "the cancelled check logged an error"

step "resume without a network: the due check waits with one line"
network 20
sleep 0.5
sleep_signal false
wait_for 12 at_least "Network unavailable, waiting" 1 || fail "no line for the missing network"
sleep 3
[ "$(count 'Network unavailable, waiting')" -eq 1 ] || fail "the waiting line is not there once"
[ "$(count 'Logging in to 127.0.0.1')" -eq 2 ] || fail "a check ran without a network"

step "the network returns: a check within 10 s"
T0=$(now)
network 70
wait_for 12 at_least "Checking terminated" 2 || fail "no check after the network came back"
within "$T0" 10 || fail "the check came later than 10 s after the network"
[ "$(count '2 messages waiting')" -eq 2 ] || fail "the check after the network did not count"

step "sleep and resume while waiting: a check within 10 s, then no burst"
sleep 0.5
sleep_signal true
sleep 1
T0=$(now)
sleep_signal false
wait_for 12 at_least "Checking terminated" 3 || fail "no check after the resume"
within "$T0" 10 || fail "the check came later than 10 s after the resume"
sleep 4
[ "$(count 'Logging in to 127.0.0.1')" -eq 4 ] || fail "more checks than one after the resume"
[ "$(count 'Checking cancelled for sleep')" -eq 1 ] || fail "an idle sleep logged a cancel"
grep -q "Error checking mail" "$LOGFILE" && fail "an error was logged"
kill -0 "$PW_PID" 2>/dev/null || fail "the program ended"

# The exit status tells whether the sanitizers of a sanitizer build reported anything.
step "--quit"
timeout 15 "$POSTWATCH" --quit >"$ROOT/quit.out" 2>&1 || fail "--quit failed: $(cat "$ROOT/quit.out")"
wait_for 10 gone "$PW_PID" || fail "the instance did not end"
RC=0
wait "$PW_PID" || RC=$?
PW_PID=
[ "$RC" -eq 0 ] || fail "the instance exited with $RC: $(cat "$ROOT/postwatch.out")"
echo "PASS"
