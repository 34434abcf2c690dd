#!/bin/bash
# End to end on a real X display: an IMAP mailbox added beside a POP3 one through the Options
# dialog's mailbox list from the keyboard (the protocol chosen in the mailbox dialog, the folder
# left at INBOX), stored as IMAP in its group by Options' OK, and checked by the running program
# as IMAP: the unread count in the log under its name, while the POP3 mailbox counts as before.
#
#   tray_imap_mailbox.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# Every process the script starts is stopped on the way out (trap), every wait is bounded; the
# screenshot mailbox-imap.png of the filled mailbox dialog is left in OUTDIR.
set -u

POSTWATCH=$1
# shellcheck disable=SC2034 # write_settings uses it
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import dbus-daemon
e2e_init "$FIXTURE"

step "display"
e2e_desktop

step "dovecot: POP3 with two messages for work, IMAP with one of two unread for reader"
e2e_dovecot POPDIR POP_PORT work:secret
e2e_dovecot IMAPDIR IMAP_PORT --imap reader:pw-reader
for n in 1 2; do
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$n" >"$ROOT/msg"
    bash "$FIXTURE" add "$POPDIR" work "$ROOT/msg" || fail "cannot deliver a POP3 message"
    bash "$FIXTURE" add "$IMAPDIR" reader "$ROOT/msg" || fail "cannot deliver an IMAP message"
done
bash "$FIXTURE" seen "$IMAPDIR" reader || fail "cannot mark a message seen"

step "settings: the first mailbox alone, POP3 as the single-mailbox program keeps it"
write_settings "$POP_PORT"
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
sed -i 's/^User%20Name=user$/User%20Name=work/' "$CONF"
printf 'Name=Work\n' >>"$CONF"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
messages() { sed -e 's/\r$//' -e 's/^.* - //' "$LOGFILE" 2>/dev/null | grep -v '^Password of '; }
at_least() { [ "$(messages | grep -cxF -- "$1")" -ge "$2" ]; }
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
at_least "2 messages waiting" 1 || fail "the POP3 mailbox did not count: $(messages)"

ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"


step "Options > Mailboxes > Add: an IMAP mailbox from the keyboard"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) / 4))"
up Options OPTIONS
xdotool key alt+m
up Mailboxes LIST
xdotool key alt+a
up Mailbox BOX
# The rows the POP3 users know, in their order; then the protocol's key, and Down picks IMAP.
xdotool type --delay 20 "Reader"
xdotool key Tab
xdotool type --delay 20 "127.0.0.1:$IMAP_PORT"
xdotool key Tab
xdotool type --delay 20 "reader"
xdotool key Tab
xdotool type --delay 20 "pw-reader"
xdotool key alt+r Down
sleep 0.3
import -window "$BOX" "$OUT/mailbox-imap.png" || fail "screenshot"
xdotool key Return
wait_for 10 closed Mailbox || fail "OK did not close the mailbox dialog"
# Stored by Options' OK, not before.
conf_has Mailbox2 Name && fail "the mailbox was stored before OK: $(cat "$CONF")"
focus "$LIST" || fail "the mailbox list did not get the keyboard back"
xdotool key Escape
wait_for 10 closed Mailboxes || fail "the mailbox list did not close"
xdotool mousemove --window "$OPTIONS" $((151 + 37)) $((314 + 12)) sleep 0.2 click 1
wait_for 10 closed Options || fail "OK did not close the Options dialog"
reader_stored() { [ "$(conf_value Mailbox2 Name)" = Reader ]; }
stored_when reader_stored || fail "the mailbox was not stored: $(cat "$CONF")"
[ "$(conf_value Mailbox2 Protocol)" = IMAP ] || fail "Mailbox2 is not IMAP: $(cat "$CONF")"
conf_has Mailbox2 Folder && fail "the default folder was written: $(cat "$CONF")"
conf_has Email Protocol && fail "Options' OK gave the first mailbox a protocol: $(cat "$CONF")"
[ "$(conf_value Mailbox2 Protocol)" = IMAP ] || fail "Options' OK changed Mailbox2: $(cat "$CONF")"

step "Check Now: the IMAP mailbox counts its unread messages"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))"
both_done() { at_least "Work: Checking terminated" 1 && at_least "Reader: Checking terminated" 1; }
wait_for 15 both_done || fail "the check did not end: $(messages)"
of() { messages | sed -n "s/^$1: //p" | tr '\n' '|'; }
[ "$(of Reader)" = "Logging in to 127.0.0.1|1 unread message|Logging out|Disconnected|Checking terminated|" ] ||
    fail "Reader logged: $(of Reader)"
[ "$(of Work)" = "Logging in to 127.0.0.1|2 messages waiting|Logging out|Disconnected|Checking terminated|" ] ||
    fail "Work logged: $(of Work)"

exit_from_tray_menu
echo "PASS (screenshot in $OUT)"
