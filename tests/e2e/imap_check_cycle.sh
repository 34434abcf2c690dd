#!/bin/bash
# End to end: the real postwatch on an IMAP mailbox of a private Dovecot. The checks count the
# unread messages; a delivery and a message marked seen are reported by the server while the
# program idles and checked within two seconds (the two 15 s apart, the least time between two
# pushed checks); the delivered messages are told in desktop notifications (a recording test
# double on a private session bus) and stay unread; --check-now checks as usual. Offscreen: what this shows is in the activity log, no tray is needed.
#
#   imap_check_cycle.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_init "$FIXTURE"
export QT_QPA_PLATFORM=offscreen
need_tools dbus-daemon
e2e_session_bus
e2e_notification_double

step "dovecot IMAP with two unread messages"
e2e_dovecot DOVEDIR PORT --imap user:secret
deliver() {
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$1" >"$ROOT/msg$1"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg$1" || fail "cannot deliver a message"
}
deliver 1
deliver 2
write_settings "$PORT"
printf 'Protocol=IMAP\n' >>"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
# After the check has logged out, the only connection left to the server is the IDLE one.
idling() { [ -n "$(ss -Htn state established "( dport = :$PORT )" 2>/dev/null)" ]; }

step "start postwatch: the first check counts the unread messages"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
[ "$(count '2 unread messages')" -eq 1 ] || fail "the first check did not count two unread"
[ "$(count 'Logging in to 127.0.0.1')" -eq 1 ] || fail "not one log-in"
grep -q "messages waiting" "$LOGFILE" && fail "an IMAP check logged the POP3 count"
wait_for 10 idling || fail "no IDLE connection to the server"
[ "$(notifies)" -eq 0 ] || fail "the first check notified: $(cat "$NOTIFY_LOG")"
# The IDLE command itself goes out just after the log-in.
sleep 0.5

step "marked seen: checked within two seconds"
bash "$FIXTURE" seen "$DOVEDIR" user || fail "cannot mark a message seen"
wait_for 2 at_least "1 unread message" 1 || fail "marking seen was not checked within 2 s"

# Pushed checks of a mailbox are at least 15 s apart: what the server reports sooner is folded
# into one check when that time is up. Past it, a change is checked at once again.
sleep 15

step "delivered: checked within two seconds"
deliver 3
deliver 4
wait_for 2 at_least "3 unread messages" 1 || fail "the delivery was not checked within 2 s"
wait_for 10 at_least "Checking terminated" 3 || fail "the pushed checks did not end"
kill -0 "$PW_PID" 2>/dev/null || fail "the instance ended"
# One pushed check may see both deliveries or each its own: two new messages either way.
new_told() { [ $(($(count '1 new message') + 2 * $(count '2 new messages'))) -eq 2 ]; }
wait_for 5 new_told || fail "the new messages were not told: $(sed 's/^.* - //' "$LOGFILE")"
[ "$(count '1 new message')" -eq 0 ] || [ "$(count '2 new messages')" -eq 0 ] ||
    fail "a new message was told twice"
told() { grep -q -- "a@example.org — test $1" "$NOTIFY_LOG"; }
wait_for 5 told 3 && told 4 || fail "the notifications do not name both: $(cat "$NOTIFY_LOG")"
told 1 && fail "a message of the first check was told as new"
NOTIFIED=$(notifies)

step "--check-now counts the same"
sleep 0.5
before=$(count "Checking terminated")
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" $((before + 1)) || fail "the check did not end"
# Reading the new messages' headers marked nothing seen.
[ "$(count '3 unread messages')" -ge 2 ] || fail "--check-now did not count three unread"
sleep 0.5
[ "$(notifies)" -eq "$NOTIFIED" ] || fail "a check without new mail notified: $(cat "$NOTIFY_LOG")"
grep -q "Error checking mail" "$LOGFILE" && fail "a check failed"

step "--quit"
quit_instance
echo PASS
