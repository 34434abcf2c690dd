#!/bin/bash
# End to end: "postwatch --check-now" and "postwatch --quit" handed to a running instance, and
# what each does when no instance runs. Offscreen: these need no tray.
#
#   instance_requests.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_init "$FIXTURE"
export QT_QPA_PLATFORM=offscreen

step "dovecot with two messages"
e2e_dovecot DOVEDIR PORT user:secret
for n in 1 2; do
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$n" >"$ROOT/msg$n"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$n" || fail "cannot deliver a message"
done
write_settings "$PORT"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
BLOCK=$XDG_RUNTIME_DIR/mspostwatch

step "--quit with no instance running"
timeout 15 "$POSTWATCH" --quit >"$ROOT/quit0.out" 2>"$ROOT/quit0.err"
RC=$?
[ "$RC" -eq 1 ] || fail "--quit without an instance exited with $RC"
[ -s "$ROOT/quit0.err" ] || fail "--quit without an instance said nothing on stderr"
[ -s "$ROOT/quit0.out" ] && fail "--quit wrote to stdout: $(cat "$ROOT/quit0.out")"
[ -e "$LOGFILE" ] && fail "--quit without an instance started the program"
echo "stderr: $(cat "$ROOT/quit0.err")"

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
[ -f "$BLOCK" ] || fail "no single-instance block at $BLOCK"
# Check Now is enabled once the loop has been idle after the first check.
sleep 0.3

step "--check-now: the running instance checks at once"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1
RC=$?
[ "$RC" -eq 0 ] || fail "--check-now exited with $RC: $(cat "$ROOT/check.out")"
wait_for 1 at_least "Logging in to 127.0.0.1" 2 || fail "no check logged within a second"
wait_for 20 at_least "Checking terminated" 2 || fail "the second check did not end"
[ "$(count '2 messages waiting')" -eq 2 ] || fail "the second check did not count two messages"
kill -0 "$PW_PID" 2>/dev/null || fail "the instance ended"

step "--quit: the running instance ends as Exit does"
timeout 15 "$POSTWATCH" --quit >"$ROOT/quit.out" 2>&1
RC=$?
[ "$RC" -eq 0 ] || fail "--quit exited with $RC: $(cat "$ROOT/quit.out")"
# Answered once the block is withdrawn.
[ -e "$BLOCK" ] && fail "the single-instance block is still there after --quit"
wait_for 10 gone "$PW_PID" || fail "the instance did not end"
wait "$PW_PID"
RC=$?
PW_PID=
[ "$RC" -eq 0 ] || fail "the instance exited with $RC"
ls "$XDG_RUNTIME_DIR"/mspostwatch-*.sock >/dev/null 2>&1 && fail "an endpoint is left behind"

step "--check-now with no instance starts the program"
"$POSTWATCH" --check-now >"$ROOT/postwatch2.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 3 || fail "the started program did not check"
[ "$(count 'Service started')" -eq 2 ] || fail "the program did not start as usual"
quit_instance
echo PASS
