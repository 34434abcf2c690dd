#!/bin/bash
# End to end on a real X display: the first start without a mailbox (window, the line in its log,
# Options over it, not asked again), Test and Detect (TLS from the first byte, STARTTLS, none) in
# the Options dialog against private Dovecot servers with and without TLS and against a server
# that never answers (Cancel), and the warning when a password would travel in clear to another
# computer.
#
#   first_use.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE OUTDIR
#
# Widgets are read through the accessibility bus; screenshots first-use.png and test-result.png
# and the widget dumps are left in OUTDIR.
set -u

POSTWATCH=$1
# shellcheck disable=SC2034 # write_settings uses it
SCRAMBLE=$2
FIXTURE=$3
OUT=$4

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import dbus-daemon gdbus ps openssl
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is not installed"
e2e_init "$FIXTURE"

step "a test CA and a certificate for 127.0.0.1"
TLS=$ROOT/tls
mkdir -p "$TLS"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=First use test CA" \
    -keyout "$TLS/ca.key" -out "$TLS/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" >/dev/null 2>&1 || fail "cannot make the CA"
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$TLS/key.pem" \
    -out "$TLS/req.pem" >/dev/null 2>&1 || fail "cannot make the request"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$TLS/ext"
openssl x509 -req -in "$TLS/req.pem" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial \
    -days 2 -extfile "$TLS/ext" -out "$TLS/cert.pem" >/dev/null 2>&1 ||
    fail "cannot issue the certificate"
chmod 644 "$TLS"/*.pem
export SSL_CERT_FILE=$TLS/ca.pem

step "dovecot: one with TLS, one plain only, three messages each"
e2e_dovecot SECUREDIR SECUREPORTS --tls "$TLS/cert.pem" "$TLS/key.pem" user:secret
read -r PORT TLSPORT <<<"$SECUREPORTS"
e2e_dovecot PLAINDIR PLAINPORT user:secret
for d in "$SECUREDIR" "$PLAINDIR"; do
    for n in 1 2 3; do
        printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: %s\r\n\r\nbody\r\n' \
            "$n" >"$ROOT/msg"
        bash "$FIXTURE" add "$d" user "$ROOT/msg" || fail "cannot deliver a message"
    done
done

step "display"
e2e_desktop
a11y_start

CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
options_up() { OPTIONS=$(visible_window Options) && [ -n "$OPTIONS" ]; }
options_gone() { ! xdotool search --onlyvisible --name '^Options$' >/dev/null 2>&1; }
options_a11y() { OPTIONS_A11Y=$(a11y_window Options); }
dump_options() { a11y_dump "$OPTIONS_A11Y" >"$OUT/first-use-options.txt"; }
# result TEXT: the outcome line starts with TEXT.
result_is() { dump_options && grep -q "^label|$1" "$OUT/first-use-options.txt"; }
said() { grep "^label|" "$OUT/first-use-options.txt" | tail -n 3 | tr '\n' ' '; }
# Alt+U reaches the user name; the server is one box before it, the password one after. A box
# reached by the keyboard has its text selected, so typing replaces it.
type_server() { xdotool key --delay 50 alt+u shift+Tab && xdotool type --delay 20 "$1"; }
type_password() { xdotool key --delay 50 alt+u Tab && xdotool type --delay 20 "$1"; }
click_ok() { xdotool mousemove --window "$OPTIONS" $((151 + 37)) $((314 + 12)) sleep 0.2 click 1; }

# ---- The first start ---------------------------------------------------------------------
step "first start with an empty settings file"
: >"$CONF"
chmod 600 "$CONF"
POSTWATCH_DETECT_PORTS=$TLSPORT:$PORT "$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
main_up() { MAIN=$(visible_window 'Kestrava Postwatch') && [ -n "$MAIN" ]; }
wait_for 15 main_up || fail "the main window is not shown at the first start"
wait_for 15 options_up || fail "Options did not open at the first start"
[ "$(window_size "$OPTIONS")" = 618x350 ] || fail "Options is $(window_size "$OPTIONS")"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
a11y_record_registry
main_log() {
    local w
    w=$(a11y_window 'Kestrava Postwatch') || return 1
    a11y_dump "$w" >"$OUT/first-use-main.txt"
    grep -q 'No mailbox is set up: open Options' "$OUT/first-use-main.txt"
}
wait_for 5 main_log || fail "the log does not say what to do: $(cat "$OUT/first-use-main.txt")"
[ "$(grep -o 'No mailbox is set up' "$OUT/first-use-main.txt" | wc -l)" -eq 1 ] ||
    fail "the line is not there once"
import -window root "$OUT/first-use.png" || fail "screenshot"
focus "$OPTIONS" || fail "Options did not get the keyboard"
wait_for 5 options_a11y || fail "Options is not on the accessibility bus"

step "Test with the right password"
type_server "127.0.0.1:$PORT"
xdotool key Tab && xdotool type --delay 20 user
xdotool key Tab && xdotool type --delay 20 secret
xdotool key alt+t
wait_for 15 result_is 'Logged in: 3 messages waiting' || fail "Test said: $(said)"
[ "$(window_size "$OPTIONS")" != 618x350 ] || fail "the dialog did not make room for the result"
grep -qF 'C: PASS ****' "$OUT/first-use-options.txt" || fail "no masked PASS in the conversation"
grep -q 'secret' "$OUT/first-use-options.txt" && fail "the conversation shows the password"
[ -s "$CONF" ] && fail "Test stored something: $(cat "$CONF")"
import -window "$OPTIONS" "$OUT/test-result.png" || fail "screenshot"

step "Test with a wrong password"
type_password wrong
xdotool key alt+t
wait_for 15 result_is 'Error checking mail: -ERR' || fail "Test said: $(said)"

step "Detect finds TLS from the first byte"
type_password secret
xdotool key alt+e
wait_for 20 result_is "Found: SSL/TLS on port $TLSPORT" || fail "Detect said: $(said)"
grep -qF "text|POP3 Server:|127.0.0.1:$TLSPORT" "$OUT/first-use-options.txt" ||
    fail "Detect did not set the port: $(grep POP3 "$OUT/first-use-options.txt")"

step "OK stores what Detect found, without a warning on loopback"
click_ok
wait_for 10 options_gone || fail "OK did not close Options"
stored() { [ "$(conf_value Email Security)" = 1 ]; }
wait_for 10 stored || fail "security not stored: $(cat "$CONF")"
[ "$(conf_value Email Server)" = "127.0.0.1:$TLSPORT" ] || fail "server: $(conf_value Email Server)"
sleep 2
options_up && fail "Options opened again in the same run"
timeout 15 "$POSTWATCH" --quit || fail "--quit failed"
wait_for 10 gone "$PW_PID" || fail "postwatch did not end"
PW_PID=

# ---- A configured start: as before, then the dialog from the window -----------------------
step "a start with a mailbox stays in the tray"
write_settings "$PLAINPORT"
POSTWATCH_DETECT_PORTS=$PLAINPORT:$PLAINPORT "$POSTWATCH" >"$ROOT/postwatch2.out" 2>&1 &
PW_PID=$!
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
checked() { grep -q ' - Checking terminated' "$LOGFILE" 2>/dev/null; }
wait_for 20 checked || fail "the configured start did not check"
grep -q 'No mailbox is set up' "$LOGFILE" && fail "a configured start was guided"
options_up && fail "Options opened at a configured start"
main_up && fail "the window showed at a configured start"
"$POSTWATCH" || fail "the second start failed"
wait_for 10 main_up || fail "the second start did not show the window"
focus "$MAIN" || fail "the main window did not get the keyboard"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
xdotool key --delay 150 alt+t o
wait_for 10 options_up || fail "Tools > Options did not open"
focus "$OPTIONS" || fail "Options did not get the keyboard"
wait_for 5 options_a11y || fail "Options is not on the accessibility bus"

step "Detect against a plain-only server leaves the choice as it was"
xdotool key alt+e
wait_for 20 result_is 'No secure way to connect was found' || fail "Detect said: $(said)"
grep -qF 'C: STLS' "$OUT/first-use-options.txt" || fail "STARTTLS was not tried"
grep -qF "text|POP3 Server:|127.0.0.1:$PLAINPORT" "$OUT/first-use-options.txt" ||
    fail "Detect changed the server"

step "Test against a silent server, cancelled"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
conns = []
end = time.time() + 60
s.settimeout(1)
while time.time() < end:
    try:
        conns.append(s.accept()[0])
    except socket.timeout:
        pass
' >"$ROOT/silent.port" &
PIDS+=($!)
wait_for 5 test -s "$ROOT/silent.port" || fail "the silent server did not start"
type_server "127.0.0.1:$(head -n1 "$ROOT/silent.port")"
xdotool key alt+t
connected() { dump_options && grep -q 'Logging in to 127.0.0.1' "$OUT/first-use-options.txt"; }
wait_for 10 connected || fail "Test did not start: $(said)"
sleep 1
result_is 'Testing' || fail "the test did not wait for the silent server: $(said)"
# The outcome label itself, so that each look is one call on the bus.
find_label() {
    local c
    for c in $(a11y_children "$1"); do
        if [ "$(a11y_role "$c")" = label ] && [[ "$(a11y_name "$c")" == "$2"* ]]; then
            echo "$c"
            return 0
        fi
        find_label "$c" "$2" && return 0
    done
    return 1
}
LABEL=$(find_label "$OPTIONS_A11Y" Testing) || fail "no progress label"
label_is() { [ "$(a11y_name "$LABEL")" = "$1" ]; }
# One Cancel only, the dialog's: the running Test's button says Stop and keeps its key.
dump_options
[ "$(grep -c '^push button|Cancel|' "$OUT/first-use-options.txt")" -eq 1 ] ||
    fail "not one Cancel: $(grep '^push button|' "$OUT/first-use-options.txt" | tr '\n' ' ')"
START=$(date +%s%N)
xdotool key alt+t
wait_for 3 label_is Canceled || fail "Stop did not end the test: $(a11y_name "$LABEL")"
MS=$((($(date +%s%N) - START) / 1000000))
echo "Stop took $MS ms to show (reading through the bus included)"
[ "$MS" -lt 1000 ] || fail "Stop took $MS ms"

step "None to another computer is questioned once"
type_server 192.0.2.1
click_ok
warning_up() { WARNING=$(visible_window 'Connection security') && [ -n "$WARNING" ]; }
wait_for 10 warning_up || fail "no warning for a password in clear"
focus "$WARNING" || fail "the warning did not get the keyboard"
xdotool key Escape
wait_for 5 bash -c "! xdotool search --onlyvisible --name '^Connection security\$' >/dev/null 2>&1" ||
    fail "Escape did not close the warning"
options_up || fail "the warning's Cancel closed Options"
click_ok
wait_for 10 options_gone || fail "the second OK did not close Options"
warning_up && fail "the warning came twice"
wait_for 10 bash -c "grep -q '^Server=192.0.2.1' '$CONF'" || fail "not stored: $(cat "$CONF")"

quit_instance

# ---- STARTTLS where TLS from the first byte is not offered -----------------------------------
step "Detect falls back to STARTTLS"
write_settings "$PORT"
rm -f "$LOGFILE"
# The TLS attempt meets the plain port; STARTTLS on the same port works.
POSTWATCH_DETECT_PORTS=$PORT:$PORT "$POSTWATCH" >"$ROOT/postwatch3.out" 2>&1 &
PW_PID=$!
wait_for 20 checked || fail "the configured start did not check"
"$POSTWATCH" || fail "the second start failed"
wait_for 10 main_up || fail "the second start did not show the window"
focus "$MAIN" || fail "the main window did not get the keyboard"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
xdotool key --delay 150 alt+t o
wait_for 10 options_up || fail "Tools > Options did not open"
focus "$OPTIONS" || fail "Options did not get the keyboard"
wait_for 5 options_a11y || fail "Options is not on the accessibility bus"
xdotool key alt+e
wait_for 20 result_is "Found: STARTTLS on port $PORT" || fail "Detect said: $(said)"
grep -qF 'SSL/TLS did not work' "$OUT/first-use-options.txt" || fail "TLS was not tried first"
click_ok
wait_for 10 options_gone || fail "OK did not close Options"
wait_for 10 bash -c "grep -q '^Security=2' '$CONF'" || fail "STARTTLS not stored: $(cat "$CONF")"
quit_instance
echo "PASS (screenshots in $OUT)"
