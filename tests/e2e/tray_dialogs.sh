#!/bin/bash
# End to end on a real X display: the Options dialog opened from the tray menu and filled in from
# the keyboard, the password kept scrambled in the settings file, the next Check Now on the new
# mailbox, and the About box with the program's product name and version.
#
#   tray_dialogs.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# The widgets' texts are read through the accessibility bus, the way a screen reader reads them.
# Every process the script starts is stopped on the way out (trap), every wait is bounded, and
# the screenshots options.png, about.png (and the boxes alone, options-dialog.png and
# about-dialog.png) are left in OUTDIR with the widget dumps options-before.txt, options.txt
# and about.txt.
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import convert dbus-daemon gdbus ps
e2e_init "$FIXTURE"

step "display"
e2e_desktop
a11y_start

# Two servers: the prepared settings name the first, the dialog switches to the second. The
# second's user exists only there, and its message count differs.
step "dovecot: three messages for user, five for second on another server"
e2e_dovecot DOVEDIR PORT user:secret
NEWPASS='N3w.Pass-word42'
e2e_dovecot DOVEDIR2 PORT2 "second:$NEWPASS"
deliver() {
    printf 'From: a@example.org\r\nTo: %s@example.org\r\nSubject: test %s\r\n\r\nbody %s\r\n' \
        "$2" "$1" "$1" >"$ROOT/msg"
    bash "$FIXTURE" add "$3" "$2" "$ROOT/msg" || fail "cannot deliver a message"
}
for n in 1 2 3; do deliver "$n" user "$DOVEDIR"; done
for n in 1 2 3 4 5; do deliver "$n" second "$DOVEDIR2"; done

step "settings"
write_settings "$PORT"
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
SCRAMBLED=$("$SCRAMBLE" secret)
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

step "start postwatch"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!

wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
[ "$(count '3 messages waiting')" -eq 1 ] || fail "the first check did not count three messages"

ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
a11y_record_registry
echo "icon window $ICON, accessibility connection $A11Y_APP"

# visible_window TITLE: the id of our visible top-level window with that exact title.
# dialog_shot WINDOW NAME: the whole screen and the box alone.
dialog_shot() {
    import -window root "$OUT/$2.png" || fail "screenshot"
    import -window "$1" "$OUT/$2-dialog.png" || fail "screenshot of the $2 box"
}
# colours WINDOW WxH+X+Y: the number of distinct colours in that part of the window.
colours() {
    import -window "$1" "$ROOT/part.png" &&
        convert "$ROOT/part.png" -crop "$2" +repage -format %k info:
}

step "tray menu: Options"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) / 4))"
options_up() { OPTIONS=$(visible_window Options) && [ -n "$OPTIONS" ]; }
wait_for 10 options_up || fail "the Options dialog did not open"
[ "$(window_size "$OPTIONS")" = 618x350 ] || fail "Options is $(window_size "$OPTIONS")"
focus "$OPTIONS" || fail "the Options dialog did not get the keyboard"
options_a11y() { OPTIONS_A11Y=$(a11y_window Options); }
wait_for 5 options_a11y || fail "Options is not on the accessibility bus"
a11y_dump "$OPTIONS_A11Y" >"$OUT/options-before.txt"
grep -qxF "text|POP3 Server:|127.0.0.1:$PORT" "$OUT/options-before.txt" ||
    fail "the dialog does not show the stored server: $(cat "$OUT/options-before.txt")"
grep -qxF "text|User Name:|user" "$OUT/options-before.txt" || fail "the dialog does not show the user"

step "type the new mailbox"
# The focus starts on the first check box. Alt+U goes to the user name, Shift+Tab back to the
# server; every box reached by the keyboard has its old text selected, so typing replaces it.
xdotool key --delay 50 alt+u shift+Tab
xdotool type --delay 30 "127.0.0.1:$PORT2"
xdotool key Tab
xdotool type --delay 30 second
xdotool key Tab
xdotool type --delay 30 "$NEWPASS"
# The password box gives nobody its text, only its length.
password_length() {
    local c
    for c in $(a11y_children "$OPTIONS_A11Y"); do
        if [ "$(a11y_name "$c")" = Password: ] && [ "$(a11y_role "$c")" = text ]; then
            a11y_call "$c" org.freedesktop.DBus.Properties.Get org.a11y.atspi.Text CharacterCount |
                grep -o '[0-9][0-9]*'
            return 0
        fi
    done
    return 1
}
typed() {
    a11y_dump "$OPTIONS_A11Y" >"$OUT/options.txt" &&
        grep -qxF "text|POP3 Server:|127.0.0.1:$PORT2" "$OUT/options.txt" &&
        grep -qxF "text|User Name:|second" "$OUT/options.txt" &&
        [ "$(password_length)" = "${#NEWPASS}" ]
}
wait_for 5 typed || fail "the typed texts are not in the boxes (password length" \
    "$(password_length)): $(cat "$OUT/options.txt")"
grep -qF -- "$NEWPASS" "$OUT/options.txt" && fail "the password box gives away the password"
sleep 0.2
dialog_shot "$OPTIONS" options
# On screen a row of stars: more than the one or two colours of an empty box with its cursor.
[ "$(colours "$OPTIONS" 163x13+131+244)" -gt 2 ] || fail "the password box looks empty"

step "OK"
xdotool mousemove --window "$OPTIONS" $((151 + 37)) $((314 + 12)) sleep 0.2 click 1
wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Options\$' >/dev/null 2>&1" ||
    fail "OK did not close the Options dialog"

step "the settings file"
# The box closes before the settings are written, the password among the last of them.
password_stored() { [ "$(conf_value Email Password)" != "$SCRAMBLED" ]; }
wait_for 10 password_stored || fail "OK left the old password in the file: $(cat "$CONF")"
STORED=$(conf_value Email Password)
[ -n "$STORED" ] || fail "no password stored"
[ "$(conf_value Email Server)" = "127.0.0.1:$PORT2" ] || fail "stored server: $(conf_value Email Server)"
[ "$(conf_value Email 'User%20Name')" = second ] || fail "stored user: $(conf_value Email 'User%20Name')"
# unscramble TEXT: the key's bytes are learnt by scrambling a known text of the full length.
bytes() { base64 -d | od -An -v -tu1 | tr -s ' ' '\n' | grep .; }
unscramble() {
    local -a key enc
    local i out=
    mapfile -t key < <("$SCRAMBLE" "$(printf 'A%.0s' $(seq 1 72))" | bytes)
    mapfile -t enc < <(printf '%s' "$1" | bytes)
    [ "${#enc[@]}" -le "${#key[@]}" ] || return 1
    for ((i = 0; i < ${#enc[@]}; i++)); do
        out+=$(printf '\\x%02x' $((enc[i] ^ key[i] ^ 65)))
    done
    printf '%b' "$out"
}
[ "$(printf '%s' "$STORED" | base64 -d 2>/dev/null)" != "$NEWPASS" ] ||
    fail "the password is stored in plain Base64"
[ "$(unscramble "$STORED")" = "$NEWPASS" ] ||
    fail "the stored password \"$STORED\" does not unscramble to the typed one"
EXPECTED=$("$SCRAMBLE" "$NEWPASS") || fail "cannot scramble the password"
[ "$STORED" = "$EXPECTED" ] || fail "stored password \"$STORED\" is not the scrambled \"$EXPECTED\""
# Everything else went back as it was; the security choice None stays out of the file.
if [ "$(conf_value Options AutoStart)" != 1 ] || [ "$(conf_value Options 'Tick%20Count')" != 10 ] ||
    [ "$(conf_value Options 'Log%20to%20file')" != 1 ]; then
    fail "OK changed the behaviour settings: $(cat "$CONF")"
fi
grep -q '^Security=' "$CONF" && fail "OK stored a security choice nobody made"
grep -q '^Protocol=' "$CONF" && fail "OK stored a protocol choice nobody made"
# Nothing the program keeps or prints holds the password in the clear: not the settings, not the
# log, not its output.
if grep -rqF -- "$NEWPASS" "$ROOT"; then
    fail "the password is in the clear in: $(grep -rlF -- "$NEWPASS" "$ROOT")"
fi
echo "stored: $STORED"

step "tray menu: Check Now uses the new mailbox"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) * 3 / 4))"
wait_for 20 at_least "Checking terminated" 2 || fail "Check Now did not run a second check"
mapfile -t GOT < <(sed -e 's/\r$//' -e 's/^.* - //' "$LOGFILE" |
    awk 'seen {print} /^Checking terminated$/ {seen = 1}')
SECOND=("Logging in to 127.0.0.1" "5 messages waiting" "Logging out" "Disconnected"
    "Checking terminated")
[ "${GOT[*]}" = "${SECOND[*]}" ] || fail "second check logged: ${GOT[*]}"
grep -q 'Login: user=<second>' "$DOVEDIR2/log/dovecot.log" ||
    fail "the second server saw no login of second"
[ "$(grep -c 'Login: user=<' "$DOVEDIR/log/dovecot.log")" -eq 1 ] ||
    fail "the first server saw a second login"
echo "second check: ${GOT[*]}"

step "tray menu: Show, then Help > About"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised"
click_menu_at "$((SEPS[0] / 4))"
main_up() { MAIN=$(visible_window 'Kestrava Postwatch') && [ -n "$MAIN" ]; }
wait_for 10 main_up || fail "Show did not show the main window"
focus "$MAIN" || fail "the main window did not get the keyboard"
xdotool key --delay 100 alt+h a
about_up() { ABOUT=$(visible_window About) && [ -n "$ABOUT" ]; }
wait_for 10 about_up || fail "the About box did not open"
[ "$(window_size "$ABOUT")" = 323x204 ] || fail "About is $(window_size "$ABOUT")"
about_a11y() { ABOUT_A11Y=$(a11y_window About); }
wait_for 5 about_a11y || fail "About is not on the accessibility bus"
about_filled() {
    a11y_dump "$ABOUT_A11Y" >"$OUT/about.txt" &&
        grep -qxF "label|Kestrava Postwatch|" "$OUT/about.txt" &&
        grep -qxF "label|1.0.0.0 (1.0.0.0)|" "$OUT/about.txt"
}
wait_for 5 about_filled || fail "the About box shows: $(cat "$OUT/about.txt")"
sleep 0.3
dialog_shot "$ABOUT" about
# The product name and the version are drawn, not only set.
[ "$(colours "$ABOUT" 225x35+88+22)" -gt 2 ] || fail "the product name is not drawn"
[ "$(colours "$ABOUT" 120x14+56+61)" -gt 2 ] || fail "the version is not drawn"
sed 's/^/  /' "$OUT/about.txt"

step "the About box closes with OK"
focus "$ABOUT" || fail "the About box did not get the keyboard"
xdotool key Return
wait_for 10 bash -c "! xdotool search --onlyvisible --name '^About\$' >/dev/null 2>&1" ||
    fail "OK did not close the About box"
kill -0 "$PW_PID" 2>/dev/null || fail "postwatch is gone"

exit_from_tray_menu
echo "PASS (screenshots in $OUT)"
