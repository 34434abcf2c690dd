#!/bin/bash
# End to end on a real X display: further mailboxes added through the Options dialog's mailbox
# list from the keyboard, one Check Now that checks them side by side, each mailbox's lines in the
# log file under its name, a silent server that holds up nobody else, the tray tip with one line
# per mailbox, a removed mailbox renumbering the groups of the settings file, and a switched-off
# mailbox left out of the next check and of the tip. What the list changes is stored only by
# Options' OK: a cancelled Options leaves the settings file byte for byte as it was, and Remove
# asks first.
#
#   tray_mailboxes.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# Every process the script starts is stopped on the way out (trap), every wait is bounded; the
# screenshots mailboxes.png and tip.png and the tip's widget dump tip.txt are left in OUTDIR.
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import convert dbus-daemon gdbus ps python3
e2e_init "$FIXTURE"

step "display"
e2e_desktop
a11y_start

step "dovecot: three messages for work, none for home, club with another password"
e2e_dovecot DOVEDIR PORT work:secret home:pw-home club:pw-club
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: work@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' \
        "$n" >"$ROOT/msg"
    bash "$FIXTURE" add "$DOVEDIR" work "$ROOT/msg" || fail "cannot deliver a message"
done

step "a silent server: accepts, never answers, hangs up once told to"
python3 - "$ROOT/silent" <<'PY' >"$ROOT/silent.log" 2>&1 &
import os, select, socket, sys, time
base = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(base + ".port.tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(base + ".port.tmp", base + ".port")
held = []
end = time.time() + 120
while time.time() < end and not os.path.exists(base + ".release"):
    if select.select([s], [], [], 0.1)[0]:
        held.append(s.accept()[0])
for c in held:
    c.close()
PY
PIDS+=($!)
wait_for 10 test -s "$ROOT/silent.port" || fail "the silent server did not start"
SILENT_PORT=$(cat "$ROOT/silent.port")

step "settings: the first mailbox alone, as the single-mailbox program keeps it"
scrambled=$("$SCRAMBLE" secret) || fail "cannot scramble the password"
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
Password=$scrambled
Name=Work
CONF
chmod 600 "$CONF"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
# The check's lines; where the passwords are kept (no keyring on this bus) is said apart.
messages() { sed -e 's/\r$//' -e 's/^.* - //' "$LOGFILE" 2>/dev/null | grep -v '^Password of '; }
count() {
    local n
    n=$(messages | grep -cxF -- "$1")
    echo "${n:-0}"
}
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
# One mailbox configured: no names in front of the lines.
mapfile -t GOT < <(messages)
EXPECTED=("Service started" "Logging in to 127.0.0.1" "3 messages waiting" "Logging out"
    "Disconnected" "Checking terminated")
[ "${GOT[*]}" = "${EXPECTED[*]}" ] || fail "first check logged: ${GOT[*]}"

ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
a11y_record_registry


groups() { grep -o '^\[[A-Za-z0-9]*\]' "$CONF" | sort | tr '\n' ' '; }
groups_are() { [ "$(groups)" = "$1" ]; }

open_options() {
    open_menu || fail "the tray menu did not open"
    sleep 0.3
    menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
    click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) / 4))"
    up Options OPTIONS
}
options_ok() {
    xdotool mousemove --window "$OPTIONS" $((151 + 37)) $((314 + 12)) sleep 0.2 click 1
    wait_for 10 closed Options || fail "OK did not close the Options dialog"
}
# remove_answer KEY: Remove on the selected row, the question answered with KEY (Return takes the
# default, No).
remove_answer() {
    focus "$LIST" || fail "the mailbox list did not get the keyboard back"
    xdotool key alt+r
    up Postwatch QUESTION
    [ "$QUESTION" != "$ICON" ] || fail "the question is not a window of its own"
    xdotool key "$1"
    wait_for 10 closed Postwatch || fail "the question did not close"
}

step "Options > Mailboxes: add three mailboxes from the keyboard"
open_options
xdotool key alt+m
up Mailboxes LIST
# add NAME SERVER USER PASSWORD: Add, the fields in their order, Enter for OK.
add() {
    local conf_before
    conf_before=$(cat "$CONF")
    focus "$LIST" || fail "the mailbox list did not get the keyboard back"
    xdotool key alt+a
    up Mailbox BOX
    xdotool type --delay 20 "$1"
    xdotool key Tab
    xdotool type --delay 20 "$2"
    xdotool key Tab
    xdotool type --delay 20 "$3"
    xdotool key Tab
    xdotool type --delay 20 "$4"
    xdotool key Return
    wait_for 10 closed Mailbox || fail "OK did not close the mailbox dialog for $1"
    # Stored by Options' OK, not before.
    [ "$(cat "$CONF")" = "$conf_before" ] || fail "$1 was stored before OK: $(cat "$CONF")"
}
add Home "127.0.0.1:$PORT" home pw-home
add Club "127.0.0.1:$PORT" club wrong-password
add Slow "127.0.0.1:$SILENT_PORT" slow whatever
sleep 0.3
import -window root "$OUT/mailboxes.png" || fail "screenshot"
focus "$LIST" || fail "the mailbox list did not get the keyboard back"
xdotool key Escape
wait_for 10 closed Mailboxes || fail "the mailbox list did not close"
options_ok
stored_when groups_are "[Email] [Mailbox2] [Mailbox3] [Mailbox4] [Options] " ||
    fail "groups after adding: $(groups)"
[ "$(conf_value Mailbox3 Name)" = Club ] || fail "Mailbox3 is not Club: $(cat "$CONF")"
[ "$(conf_value Mailbox4 Server)" = "127.0.0.1:$SILENT_PORT" ] || fail "Mailbox4: $(cat "$CONF")"
[ "$(conf_value Mailbox2 Password)" = "$("$SCRAMBLE" pw-home)" ] ||
    fail "the password of Home is not stored scrambled"
grep -rqF -- pw-home "$XDG_CONFIG_HOME" && fail "a password is in the clear in the settings"

step "tray menu: Check Now checks all four side by side"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
T0=${EPOCHREALTIME/./}
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))"
three_done() {
    at_least "Work: Checking terminated" 1 && at_least "Home: Checking terminated" 1 &&
        at_least "Club: Checking terminated" 1
}
wait_for 15 three_done || fail "the answering mailboxes did not end: $(messages)"
T1=${EPOCHREALTIME/./}
echo "three mailboxes done $(((T1 - T0) / 1000)) ms after Check Now"
of() { messages | sed -n "s/^$1: //p" | tr '\n' '|'; }
[ "$(of Work)" = "Logging in to 127.0.0.1|3 messages waiting|Logging out|Disconnected|Checking terminated|" ] ||
    fail "Work logged: $(of Work)"
[ "$(of Home)" = "Logging in to 127.0.0.1|0 messages waiting|Logging out|Disconnected|Checking terminated|" ] ||
    fail "Home logged: $(of Home)"
[ "$(of Club)" = "Logging in to 127.0.0.1|Error checking mail: -ERR [AUTH] Authentication failed.|Checking terminated|" ] ||
    fail "Club logged: $(of Club)"
# The silent one is still under way and has held up nobody.
[ "$(of Slow)" = "Logging in to 127.0.0.1|" ] || fail "Slow logged: $(of Slow)"
# Every line of the check carries its mailbox's name.
stray=$(messages | tail -n +7 | grep -vE '^(Work|Home|Club|Slow): ')
[ -z "$stray" ] || fail "lines without a mailbox: $stray"

# tip_lines: the tooltip the icon shows when hovered, read from its label on the accessibility
# bus, lines joined by "|".
find_tip() {
    local w
    for w in $(xdotool search --onlyvisible --class postwatch 2>/dev/null); do
        [ "$w" = "$ICON" ] && continue
        xwininfo -id "$w" | grep -q 'Override Redirect State: yes' && { echo "$w"; return 0; }
    done
    return 1
}
tip_text() {
    local w
    for w in $(a11y_children /org/a11y/atspi/accessible/root); do
        if [ "$(a11y_role "$w")" = "tool tip" ]; then
            a11y_name "$w"
            return 0
        fi
    done
    a11y_dump /org/a11y/atspi/accessible/root >"$OUT/tip.txt"
    return 1
}
hover_tip() {
    xdotool mousemove 500 500
    wait_for 5 bash -c "! xdotool search --onlyvisible --class postwatch | grep -vx '$ICON' | grep -q ."
    xdotool mousemove --window "$ICON" 11 15 sleep 0.3 mousemove --window "$ICON" 12 16
    wait_for 5 find_tip >/dev/null || { echo "no tip window" >&2; return 1; }
    TIP=
    for _ in $(seq 1 20); do
        TIP=$(tip_text) && break
        sleep 0.1
    done
    [ -n "$TIP" ] || echo "tip not on the bus: $(cat "$OUT/tip.txt")" >&2
    [ -n "$TIP" ]
}

step "the tip: one line per mailbox while Slow still checks"
hover_tip || fail "no tip shown or readable: $(cat "$OUT/tip.txt" 2>/dev/null)"
import -window root "$OUT/tip.png" || fail "screenshot"
EXPECTED_TIP='Work: 3 messages\nHome: No messages\nClub: Error... See log\n  Check the user name and password.\nSlow: Checking...'
[ "$TIP" = "$EXPECTED_TIP" ] || fail "tip reads: $TIP"
echo "tip: $TIP"

step "the silent server hangs up: Slow ends, the countdown starts"
touch "$ROOT/silent.release"
wait_for 15 at_least "Slow: Checking terminated" 1 || fail "Slow did not end: $(of Slow)"
[ "$(of Slow | cut -d'|' -f2 | cut -c1-21)" = "Error checking mail: " ] ||
    fail "Slow logged: $(of Slow)"
hover_tip || fail "no tip shown after the round"
EXPECTED_TIP='Work: 3 messages\nHome: No messages\nClub: Error... See log\n  Check the user name and password.\nSlow: Error... See log\nNext check: 9 minutes'
[ "$TIP" = "$EXPECTED_TIP" ] || fail "tip after the round reads: $TIP"
xdotool mousemove 500 500

step "Options > Mailboxes: a removal and a switch-off, then Cancel, leave the file as it was"
cp "$CONF" "$ROOT/conf.before"
open_options
xdotool key alt+m
up Mailboxes LIST
# The list has the focus on its first row: Down selects Home.
xdotool key Down
remove_answer alt+y
# Club is the second row now; Space flips its check.
xdotool key space
add Later "127.0.0.1:$PORT" later pw-later
focus "$LIST" || fail "the mailbox list did not get the keyboard back"
xdotool key Escape
wait_for 10 closed Mailboxes || fail "the mailbox list did not close"
focus "$OPTIONS" || fail "the Options dialog did not get the keyboard back"
xdotool key Escape
wait_for 10 closed Options || fail "Escape did not close the Options dialog"

step "Options > Mailboxes: remove Home (No first, then Yes), the groups after it move up"
open_options
# The program has come back to its events since the cancelled Options: anything it would have
# written is in the file by now.
cmp -s "$ROOT/conf.before" "$CONF" ||
    fail "a cancelled Options changed the settings: $(diff "$ROOT/conf.before" "$CONF")"
xdotool key alt+m
up Mailboxes LIST
xdotool key Down
remove_answer Return
remove_answer alt+y
[ "$(conf_value Mailbox2 Name)" = Home ] || fail "Home was removed before OK: $(cat "$CONF")"
focus "$LIST" || fail "the mailbox list did not get the keyboard back"
xdotool key Escape
wait_for 10 closed Mailboxes || fail "the mailbox list did not close"
options_ok
stored_when groups_are "[Email] [Mailbox2] [Mailbox3] [Options] " ||
    fail "groups after removing: $(groups)"
[ "$(conf_value Mailbox3 Name)" = Slow ] || fail "Mailbox3 is not Slow: $(cat "$CONF")"
[ "$(conf_value Mailbox2 Password)" = "$("$SCRAMBLE" wrong-password)" ] ||
    fail "Club's password did not move with it"
[ "$(conf_value Email Name)" = Work ] || fail "the first mailbox changed: $(cat "$CONF")"

step "Options > Mailboxes: Club switched off from the keyboard, then Check Now"
open_options
xdotool key alt+m
up Mailboxes LIST
# Club is the second row now; Space flips its check.
xdotool key Down space
sleep 0.3
[ "$(conf_value Mailbox2 Enabled)" = 1 ] || fail "Club was switched off before OK: $(cat "$CONF")"
xdotool key Escape
wait_for 10 closed Mailboxes || fail "the mailbox list did not close"
options_ok
switched_off() { [ "$(conf_value Mailbox2 Enabled)" = 0 ]; }
stored_when switched_off || fail "Club was not switched off: $(cat "$CONF")"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))"
round_two() { at_least "Work: Checking terminated" 2 && at_least "Slow: Checking terminated" 2; }
wait_for 15 round_two || fail "the second round did not end: $(messages | tail -n 12)"
[ "$(count "Club: Checking terminated")" -eq 1 ] || fail "a switched-off mailbox was checked"
[ "$(count "Home: Checking terminated")" -eq 1 ] || fail "a removed mailbox was checked"
hover_tip || fail "no tip shown after the second round"
# Slow's server is gone now (refused): the round waits a minute before it tries again.
EXPECTED_TIP='Work: 3 messages\nSlow: Error... See log\n  Check the server name and port; Detect can find them.\nNext check: less than a minute'
[ "$TIP" = "$EXPECTED_TIP" ] || fail "tip after the second round reads: $TIP"
xdotool mousemove 500 500

exit_from_tray_menu
echo "PASS (screenshots in $OUT)"
