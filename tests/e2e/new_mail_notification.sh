#!/bin/bash
# End to end: messages delivered to a private Dovecot between two checks ("postwatch --check-now")
# give exactly one desktop notification on a private session bus whose notification service is
# a recording test double; its default action starts the configured mail reader; without the
# service the check still logs its lines at once. Offscreen: no tray is needed.
#
#   new_mail_notification.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_init "$FIXTURE"
export QT_QPA_PLATFORM=offscreen
need_tools dbus-daemon

step "a private session bus that starts nothing by itself, and a notification double"
e2e_session_bus
e2e_notification_double

step "dovecot with one message; a mail reader that leaves a mark"
e2e_dovecot DOVEDIR PORT user:secret
deliver() {
    printf '%s\r\n' "$@" "" "body" >"$ROOT/msg"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg" || fail "cannot deliver a message"
}
deliver "From: old@example.org" "Subject: already there"
write_settings "$PORT"
cat >"$ROOT/reader.sh" <<'SH'
#!/bin/sh
printf '%s\n' "$@" >"$1.tmp" && mv "$1.tmp" "$1"
SH
chmod 700 "$ROOT/reader.sh"
# The command goes into [Options], the group write_settings begins with.
sed -i "/^\[Options\]/a Mail%20reader%20command=$ROOT/reader.sh $ROOT/opened --mail" \
    "$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
grep -q "^Mail%20reader%20command=$ROOT/reader.sh" "$XDG_CONFIG_HOME/Kestrava/Postwatch.conf" ||
    fail "the reader command is not in the settings"

LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
SEEN=$XDG_DATA_HOME/Kestrava/Postwatch/seen/Email.ids
messages() { sed -e 's/^.* - //' -e 's/\r$//' "$LOGFILE"; }

step "the first check records what is there and tells nothing"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
[ -f "$SEEN" ] || fail "no seen-id file at $SEEN"
[ "$(stat -c %a "$SEEN")" = 600 ] || fail "the seen-id file has mode $(stat -c %a "$SEEN")"
messages | grep -q 'new message' && fail "the first check reported new mail"
[ "$(notifies)" -eq 0 ] || fail "the first check notified"
sleep 0.3

step "two messages delivered, then --check-now"
deliver "From: =?UTF-8?Q?Zo=C3=AB_Sender?= <zoe@example.org>" \
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= <&>"
sleep 1.1 # the next file name sorts after this one
deliver "From: bare@example.org" "Subject: =?ISO-2022-JP?B?GyRCJEYkOSRIGyhC?="
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 2 || fail "the second check did not end"
messages | grep -A1 -x '3 messages waiting' | tail -n1 | grep -qx '2 new messages' ||
    fail "no '2 new messages' after the count line"
wait_for 10 test "$(notifies)" -ge 1 || fail "no notification: $(cat "$NOTIFY_LOG")"
sleep 0.5
[ "$(notifies)" -eq 1 ] || fail "not exactly one notification: $(cat "$NOTIFY_LOG")"
EXPECTED="Notify \"Postwatch\" 0 \"com.kestrava.Postwatch\" \"2 new messages\" \"bare@example.org — てすと
Zoë Sender — Grüße <&>\" [\"default\", \"Open\"]"
[[ "$(sed 's/^[0-9.]* //' "$NOTIFY_LOG")" == *"$EXPECTED"* ]] ||
    fail "the notification is not the expected one: $(cat "$NOTIFY_LOG")"
messages | grep -q 'Gr' && fail "a subject reached the log"
messages | grep -q 'zoe@' && fail "a sender reached the log"

step "the notification's default action starts the mail reader"
gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications \
    -m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us \
    "[<uint32 1>, <'default'>]" >/dev/null || fail "cannot send the click"
wait_for 10 test -f "$ROOT/opened" || fail "the mail reader did not start"
[ "$(cat "$ROOT/opened")" = "$ROOT/opened
--mail" ] || fail "the mail reader got: $(cat "$ROOT/opened")"

step "nothing new: no notification"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check2.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 3 || fail "the third check did not end"
sleep 0.5
[ "$(notifies)" -eq 1 ] || fail "a check without new mail notified: $(cat "$NOTIFY_LOG")"

step "no notification service: the check logs its lines at once, the failure once"
kill -TERM "$MOCK_PID"
no_service() { ! has_notification_service; }
wait_for 10 no_service || fail "the test double did not go"
deliver "From: late@example.org" "Subject: late"
START=${EPOCHREALTIME/./}
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check3.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 4 || fail "the fourth check did not end"
ELAPSED=$(((${EPOCHREALTIME/./} - START) / 1000))
echo "check without the service took ${ELAPSED} ms"
[ "$ELAPSED" -lt 5000 ] || fail "the check waited for the missing service (${ELAPSED} ms)"
[ "$(count '1 new message')" -eq 1 ] || fail "no '1 new message' line"
wait_for 5 bash -c "grep -q 'Desktop notification failed: ' '$LOGFILE'" ||
    fail "the missing service was not logged"
deliver "From: later@example.org" "Subject: later"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check4.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 5 || fail "the fifth check did not end"
sleep 0.5
[ "$(grep -c 'Desktop notification failed: ' "$LOGFILE")" -eq 1 ] ||
    fail "the missing service was logged more than once"
kill -0 "$PW_PID" 2>/dev/null || fail "the instance ended"

step "the service again: three quick checks with one new message each, one notification of all"
e2e_notification_double
CHECKS=5
for who in first second third; do
    deliver "From: $who@example.org" "Subject: burst $who"
    timeout 15 "$POSTWATCH" --check-now >"$ROOT/burst-$who.out" 2>&1 || fail "--check-now failed"
    CHECKS=$((CHECKS + 1))
    wait_for 20 at_least "Checking terminated" "$CHECKS" || fail "check $CHECKS did not end"
done
BURST="Notify \"Postwatch\" 1 \"com.kestrava.Postwatch\" \"3 new messages\" \"third@example.org — burst third
second@example.org — burst second
first@example.org — burst first\" [\"default\", \"Open\"]"
# The whole text, across its lines (grep -F would take each line as a pattern of its own).
burst_told() { [[ "$(sed 's/^[0-9.]* //' "$NOTIFY_LOG")" == *"$BURST"* ]]; }
wait_for 10 burst_told || fail "the last notification does not tell all three: $(cat "$NOTIFY_LOG")"
[ "$(notifies)" -le 3 ] || fail "more notifications than checks: $(cat "$NOTIFY_LOG")"

step "the window shown (a second start): the next notification counts its own check"
timeout 15 "$POSTWATCH" >"$ROOT/show.out" 2>&1 || fail "the second start failed"
deliver "From: fourth@example.org" "Subject: after a look"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check-fourth.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 9 || fail "check 9 did not end"
BURST="Notify \"Postwatch\" 1 \"com.kestrava.Postwatch\" \"1 new message\" \"fourth@example.org — after a look\" ["
wait_for 10 burst_told || fail "the notification after the look is not its own: $(cat "$NOTIFY_LOG")"

step "--quit"
quit_instance
echo PASS
