#!/bin/bash
# End to end: "postwatch --status", "--status=json" and "--status=json --follow" asked of a
# running instance with two mailboxes on a private Dovecot. The counts, names and times after a
# check; a follower's line within a second of a check's end and of Stop; a follower that never
# reads while a hundred checks run; no instance; another user's request (as root only).
#
#   status_requests.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import convert dbus-daemon python3
e2e_init "$FIXTURE"

step "display"
e2e_desktop

step "dovecot: three messages for work, one for home"
e2e_dovecot DOVEDIR PORT work:secret home:pw-home
deliver() {
    printf 'From: a@example.org\r\nTo: %s@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' \
        "$1" "$2" >"$ROOT/msg"
    bash "$FIXTURE" add "$DOVEDIR" "$1" "$ROOT/msg" || fail "cannot deliver a message"
}
for n in 1 2 3; do deliver work "$n"; done
deliver home 1

CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
cat >"$CONF" <<CONF
[Options]
AutoStart=1
Log%20to%20file=1
Show%20Next%20Check=1
Tick%20Count=10

[Email]
Server=127.0.0.1:$PORT
User%20Name=work
Password=$("$SCRAMBLE" secret)
Name=Work

[Mailbox2]
Server=127.0.0.1:$PORT
User%20Name=home
Password=$("$SCRAMBLE" pw-home)
Name=Home
CONF
chmod 600 "$CONF"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

# What the JSON says, checked by Python: status.py MODE FILE [ARGS...].
cat >"$ROOT/status.py" <<'PY'
import json, sys
from datetime import datetime, timezone
mode, path = sys.argv[1], sys.argv[2]
lines = open(path, encoding="utf-8").read().splitlines()
def fail(why):
    print(why)
    sys.exit(1)
if mode == "after-check":
    # One object: both mailboxes by name, their counts, times in order around the check.
    started, now = float(sys.argv[3]), float(sys.argv[4])
    if len(lines) != 1:
        fail("not one line: %r" % lines)
    s = json.loads(lines[0])
    if s["version"] != 1 or s["state"] != "running":
        fail("version or state: %r" % s)
    boxes = s["mailboxes"]
    got = [(b["name"], b["protocol"], b["count"], b["unread"], b["new"], b["error"], b["checking"])
           for b in boxes]
    if got != [("Work", "pop3", 3, None, 0, None, False), ("Home", "pop3", 1, None, 0, None, False)]:
        fail("mailboxes: %r" % got)
    for b in boxes:
        last = datetime.fromisoformat(b["last_check"]).timestamp()
        nxt = datetime.fromisoformat(b["next_check"]).timestamp()
        if not (started - 1 <= last <= now + 1 and last < nxt <= last + 601):
            fail("times out of order: %r (started %s, now %s)" % (b, started, now))
        if datetime.fromisoformat(b["last_check"]).utcoffset() is None:
            fail("no offset: %s" % b["last_check"])
elif mode == "last":
    # The state of the last line, and whether each mailbox has a check that ended after T.
    after = float(sys.argv[3])
    if not lines:
        fail("none")
    s = json.loads(lines[-1])
    fresh = all(b["last_check"] and not b["checking"] and
                datetime.fromisoformat(b["last_check"]).timestamp() >= after
                for b in s["mailboxes"])
    print(s["state"], "fresh" if fresh else "stale", len(lines))
elif mode == "whole":
    # Every line a whole JSON object of the stream; the last one the state of the file ARGV[3]
    # (the next check told a second apart at most: the countdown ticks apart from the clock).
    for line in lines:
        json.loads(line)
    last, now = json.loads(lines[-1]), json.loads(open(sys.argv[3], encoding="utf-8").read())
    for a, b in zip(last["mailboxes"], now["mailboxes"]):
        ta = datetime.fromisoformat(a.pop("next_check")).timestamp()
        tb = datetime.fromisoformat(b.pop("next_check")).timestamp()
        if abs(ta - tb) > 2:
            fail("next checks apart: %s %s" % (ta, tb))
    if last != now:
        fail("the last line is not the state now:\n%s\n%s" % (lines[-1], now))
    print(len(lines))
PY
status_py() { /usr/bin/python3 "$ROOT/status.py" "$@"; }

step "--status with no instance running"
timeout 10 "$POSTWATCH" --status >"$ROOT/none.out" 2>"$ROOT/none.err"
RC=$?
[ "$RC" -eq 1 ] || fail "--status without an instance exited with $RC"
[ "$(cat "$ROOT/none.err")" = "postwatch: no running instance" ] ||
    fail "--status without an instance said: $(cat "$ROOT/none.err")"
[ -s "$ROOT/none.out" ] && fail "--status without an instance wrote: $(cat "$ROOT/none.out")"
[ -e "$LOGFILE" ] && fail "--status without an instance started the program"
[ -e "$XDG_RUNTIME_DIR/mspostwatch" ] && fail "--status without an instance left a block"

step "start postwatch"
STARTED=$EPOCHREALTIME
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
both_ended() { at_least "Work: Checking terminated" "$1" && at_least "Home: Checking terminated" "$1"; }
wait_for 20 both_ended 1 || fail "the first checks did not end"

step "--status: one line a mailbox"
timeout 10 "$POSTWATCH" --status >"$ROOT/status.out" 2>&1 || fail "--status failed: $(cat "$ROOT/status.out")"
cat "$ROOT/status.out"
TIME='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
[ "$(wc -l <"$ROOT/status.out")" -eq 2 ] || fail "not two lines"
grep -Eq "^Work: 3 messages, 0 new; last check $TIME ok; next check $TIME\$" "$ROOT/status.out" ||
    fail "the line of Work"
grep -Eq "^Home: 1 message, 0 new; last check $TIME ok; next check $TIME\$" "$ROOT/status.out" ||
    fail "the line of Home"
# The times in order: the last check before the next.
read -r LAST NEXT < <(sed -n 1p "$ROOT/status.out" | grep -Eo "$TIME" | while read -r d t; do
    date -d "$d $t" +%s
done | tr '\n' ' ')
[ "$LAST" -lt "$NEXT" ] || fail "last check $LAST is not before next check $NEXT"

step "--status=json: the fields"
timeout 10 "$POSTWATCH" --status=json >"$ROOT/status.json" 2>"$ROOT/status.err" ||
    fail "--status=json failed: $(cat "$ROOT/status.err")"
cat "$ROOT/status.json"
WHY=$(status_py after-check "$ROOT/status.json" "$STARTED" "$EPOCHREALTIME") || fail "$WHY"
grep -q 'secret\|pw-home' "$ROOT/status.out" "$ROOT/status.json" && fail "a password in the status"

step "--follow: a line at once, and within a second of a check's end"
"$POSTWATCH" --status=json --follow >"$ROOT/follow.out" 2>"$ROOT/follow.err" &
FOLLOW_PID=$!
PIDS+=("$FOLLOW_PID")
wait_for 5 test -s "$ROOT/follow.out" || fail "the follower printed nothing at start"
sleep 0.3
ASKED=$EPOCHREALTIME
timeout 10 "$POSTWATCH" --check-now || fail "--check-now failed"
wait_for 20 both_ended 2 || fail "the second checks did not end"
ENDED=$EPOCHREALTIME
fresh() { [ "$(status_py last "$ROOT/follow.out" "${ASKED%.*}" | cut -d' ' -f1,2)" = "running fresh" ]; }
wait_for 1 fresh || fail "no line of the check's end within a second: $(tail -n1 "$ROOT/follow.out")"
echo "the end of the check followed $(((${EPOCHREALTIME/./} - ${ENDED/./}) / 1000)) ms after the log"
grep -q '"state":"checking"' "$ROOT/follow.out" || fail "the start of the check was not followed"

step "a follower that never reads while a hundred checks run"
RUNTIME_SOCK=$(ls "$XDG_RUNTIME_DIR"/mspostwatch-*.sock)
/usr/bin/python3 - "$RUNTIME_SOCK" "$ROOT/stuck" <<'PY' >"$ROOT/stuck.log" 2>&1 &
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"FOLLOW JSON\n")
open(sys.argv[2] + ".ready", "w").close()
end = time.time() + 150
while not os.path.exists(sys.argv[2] + ".read") and time.time() < end:
    time.sleep(0.05)
# Now read what waited, until nothing more comes.
s.settimeout(1.0)
data = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
open(sys.argv[2] + ".out", "wb").write(data)
PY
STUCK_PID=$!
PIDS+=("$STUCK_PID")
wait_for 5 test -e "$ROOT/stuck.ready" || fail "the stuck follower did not connect"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$PW_PID/status"; }
RSS0=$(rss)
BASE=$(count "Home: Checking terminated")
T0=${EPOCHREALTIME/./}
for i in $(seq 1 100); do
    # Check Now is enabled again once the loop has been idle after a check: asked again if not.
    for _ in 1 2 3; do
        timeout 10 "$POSTWATCH" --check-now || fail "--check-now $i failed"
        wait_for 5 both_ended $((BASE + i)) && continue 2
    done
    fail "check $i did not end"
done
T1=${EPOCHREALTIME/./}
RSS1=$(rss)
echo "100 checks in $(((T1 - T0) / 1000)) ms; resident memory ${RSS0} kB before, ${RSS1} kB after"
[ "$(count 'Work: 3 messages waiting')" -ge 102 ] || fail "the checks did not count as before"
[ -n "${POSTWATCH_SANITIZED:-}" ] || [ $((RSS1 - RSS0)) -lt 8192 ] ||
    fail "the instance grew by $((RSS1 - RSS0)) kB"
timeout 2 "$POSTWATCH" --status=json >"$ROOT/now.json" || fail "--status did not answer beside the stuck follower"
kill -0 "$STUCK_PID" 2>/dev/null || fail "the stuck follower was dropped"
touch "$ROOT/stuck.read"
wait_for 10 test -e "$ROOT/stuck.out" || fail "the stuck follower did not read"
LINES=$(status_py whole "$ROOT/stuck.out" "$ROOT/now.json") || fail "the stuck follower's lines: $LINES"
echo "the stuck follower got $LINES whole lines, the last one the state now"
# Each round was told at its start and its end at least: lines were left out on the way.
[ "$LINES" -lt 200 ] || fail "the stuck follower lost no line: $LINES lines"

step "Stop: the follower's line within a second"
ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
# Show Open-Mail-Reader | Start Stop | Options Check Now | Exit
click_menu_at "$((SEPS[0] + (SEPS[1] - SEPS[0]) * 3 / 4))"
wait_for 5 at_least "Service stopped" 1 || fail "Stop was not chosen"
stopped() { [ "$(status_py last "$ROOT/follow.out" 0 | cut -d' ' -f1)" = stopped ]; }
wait_for 1 stopped || fail "no line of Stop within a second: $(tail -n1 "$ROOT/follow.out")"
timeout 10 "$POSTWATCH" --status | grep -q '; stopped$' || fail "--status does not say stopped"

step "another user's request is refused"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    AS_NOBODY=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
    # The instance's folders are this user's own: another cannot even find the instance.
    timeout 10 "${AS_NOBODY[@]}" "$POSTWATCH" --status >"$ROOT/other.out" 2>"$ROOT/other.err"
    RC=$?
    [ "$RC" -eq 1 ] || fail "another user's --status exited with $RC"
    [ -s "$ROOT/other.out" ] && fail "another user got: $(cat "$ROOT/other.out")"
    # Where another user does reach the socket (root here, at an instance of nobody's), the
    # instance answers nothing.
    chmod 711 "$ROOT"
    OTHER=$ROOT/other
    mkdir -p "$OTHER/runtime" "$OTHER/home" "$OTHER/config/Kestrava"
    printf '[Email]\nServer=127.0.0.1:9\n' >"$OTHER/config/Kestrava/Postwatch.conf"
    chmod 700 "$OTHER/runtime"
    chmod 600 "$OTHER/config/Kestrava/Postwatch.conf"
    chown -R nobody "$OTHER"
    OTHER_ENV=(env HOME="$OTHER/home" XDG_RUNTIME_DIR="$OTHER/runtime"
        XDG_CONFIG_HOME="$OTHER/config" XDG_DATA_HOME="$OTHER/home" XDG_CACHE_HOME="$OTHER/home"
        QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled:)
    "${AS_NOBODY[@]}" "${OTHER_ENV[@]}" "$POSTWATCH" >"$ROOT/other-instance.out" 2>&1 &
    PIDS+=($!)
    wait_for 20 bash -c "ls '$OTHER/runtime'/mspostwatch-*.sock" >/dev/null 2>&1 ||
        fail "nobody's instance did not start: $(cat "$ROOT/other-instance.out")"
    ANSWER=$(/usr/bin/python3 - "$OTHER"/runtime/mspostwatch-*.sock <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(b"STATUS JSON\n")
    print(repr(s.recv(4096)))
except (BrokenPipeError, ConnectionResetError):
    print(repr(b""))  # closed without reading the request, maybe before it was sent
PY
    ) || fail "could not ask nobody's instance"
    [ "$ANSWER" = "b''" ] || fail "nobody's instance answered root: $ANSWER"
    timeout 10 "${AS_NOBODY[@]}" "${OTHER_ENV[@]}" "$POSTWATCH" --status >"$ROOT/own.out" 2>&1 ||
        fail "nobody's own --status failed: $(cat "$ROOT/own.out")"
    echo "refused; its own user is answered: $(cat "$ROOT/own.out")"
else
    echo "skipped: needs root and setpriv"
fi

step "the instance ends: the follower ends with 0"
quit_instance
wait_for 5 gone "$FOLLOW_PID" || fail "the follower did not end with the instance"
wait "$FOLLOW_PID"
RC=$?
[ "$RC" -eq 0 ] || fail "the follower exited with $RC: $(cat "$ROOT/follow.err")"
echo PASS
