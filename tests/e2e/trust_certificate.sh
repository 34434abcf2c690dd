#!/bin/bash
# End to end: a Dovecot with a certificate of its own (no authority vouches for it, and it names
# no host the program uses). The first check fails on it; Test in Options, driven from the
# keyboard, shows the certificate with its fingerprint and trusts it; OK stores it and the next
# check gets in. The server then gets a new certificate: the check fails naming both
# fingerprints. popstat's and imapstat's --trust and --ca-file against the same certificates.
#
#   trust_certificate.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE POPSTAT IMAPSTAT OUTDIR
#
# The dialog's texts are read through the accessibility bus; trust.png and trust-dialog.png (the
# offer) and the widget dump trust.txt are left in OUTDIR.
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3
POPSTAT=$4
IMAPSTAT=$5
OUT=$6

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_tools Xvfb trayer openbox xdotool xwininfo import dbus-daemon gdbus ps openssl
e2e_init "$FIXTURE"

# make_cert NAME SAN: a self-signed certificate $ROOT/NAME.pem with its key $ROOT/NAME.key.
make_cert() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=$1" -addext "subjectAltName=$2" -keyout "$ROOT/$1.key" -out "$ROOT/$1.pem" \
        >"$ROOT/openssl.log" 2>&1 || fail "cannot make a certificate: $(cat "$ROOT/openssl.log")"
}
# fingerprint FILE: "sha256:" and the lower-case hex SHA-256 of the certificate, as stored.
fingerprint() {
    openssl x509 -in "$1" -noout -fingerprint -sha256 | sed -e 's/^.*=//' -e 's/://g' |
        tr 'A-F' 'a-f' | sed 's/^/sha256:/'
}

step "certificates: the server's own, and the one it gets later"
make_cert bridge DNS:bridge.invalid
make_cert renewed DNS:localhost,IP:127.0.0.1
FP1=$(fingerprint "$ROOT/bridge.pem")
FP2=$(fingerprint "$ROOT/renewed.pem")
[ "${#FP1}" -eq 71 ] && [ "${#FP2}" -eq 71 ] || fail "no fingerprints: $FP1 $FP2"

step "display"
e2e_desktop
a11y_start

step "dovecot: POP3 over TLS with the server's own certificate, three messages"
e2e_dovecot DOVEDIR PORTS --tls "$ROOT/bridge.pem" "$ROOT/bridge.key" user:secret
read -r _ TLSPORT <<<"$PORTS"
for n in 1 2 3; do
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$n" >"$ROOT/msg"
    bash "$FIXTURE" add "$DOVEDIR" user "$ROOT/msg" || fail "cannot deliver a message"
done

step "settings: SSL/TLS on the TLS port"
write_settings "$TLSPORT"
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
printf 'Security=1\n' >>"$CONF"
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt
logged() { grep -qF -- "$1" "$LOGFILE" 2>/dev/null; }

step "start postwatch: the check fails on the certificate"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 20 at_least "Checking terminated" 1 || fail "the first check did not end"
logged "Error checking mail: Certificate verification failed: self-signed certificate" ||
    fail "the first check did not fail on the certificate"
[ "$(count '3 messages waiting')" -eq 0 ] || fail "the first check got in"

ICON=
for _ in $(seq 1 50); do
    ICON=$(find_icon) && break
    sleep 0.2
done
[ -n "$ICON" ] || fail "no tray icon embedded in trayer"
wait_for 10 a11y_find_app "$PW_PID" || fail "postwatch is not on the accessibility bus"
a11y_record_registry

step "tray menu: Options, then Test (Alt+T)"
open_menu || fail "the tray menu did not open"
sleep 0.3
menu_layout || fail "menu layout not recognised (separators at: ${SEPS[*]})"
click_menu_at "$((SEPS[1] + (SEPS[2] - SEPS[1]) / 4))"
up Options OPTIONS
options_a11y() { OPTIONS_A11Y=$(a11y_window Options); }
wait_for 5 options_a11y || fail "Options is not on the accessibility bus"
xdotool key alt+t
shows() {
    local text
    a11y_dump "$OPTIONS_A11Y" >"$OUT/trust.txt" || return 1
    for text in "$@"; do
        grep -qF -- "$text" "$OUT/trust.txt" || return 1
    done
}
wait_for 15 shows "SHA-256 fingerprint: $FP1" "Subject: CN=bridge" "Issuer: CN=bridge" \
    "Valid from: " "Valid until: " "Trust this certificate for this mailbox" ||
    fail "Test did not offer the certificate: $(cat "$OUT/trust.txt")"
grep -qF "Certificate verification failed: self-signed certificate" "$OUT/trust.txt" ||
    fail "Test did not say why: $(cat "$OUT/trust.txt")"
sleep 0.2
import -window root "$OUT/trust.png" || fail "screenshot"
import -window "$OPTIONS" "$OUT/trust-dialog.png" || fail "screenshot of the dialog"

step "Alt+X trusts it, Return stores it"
xdotool key alt+x
wait_for 5 shows "is trusted for this mailbox" "$FP1" ||
    fail "trusting was not confirmed: $(cat "$OUT/trust.txt")"
conf_has Email 'Trusted%20Certificate' && fail "stored before OK"
xdotool key Return
wait_for 10 closed Options || fail "Return did not close Options"
stored_when conf_has Email 'Trusted%20Certificate' || fail "the trusted certificate was not stored"
[ "$(conf_value Email 'Trusted%20Certificate')" = "$FP1" ] ||
    fail "stored $(conf_value Email 'Trusted%20Certificate'), not $FP1"
[ "$(conf_value Email Security)" = 1 ] || fail "the security changed"

step "the next check gets in"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 2 || fail "the second check did not end"
[ "$(count '3 messages waiting')" -eq 1 ] || fail "the trusted check did not count three messages"

step "a new certificate on the same server: refused with both fingerprints"
cp "$ROOT/renewed.pem" "$DOVEDIR/tls/cert.pem"
cp "$ROOT/renewed.key" "$DOVEDIR/tls/key.pem"
kill -HUP "$(cat "$DOVEDIR/run/master.pid")" || fail "cannot reload dovecot"
serves_renewed() {
    [ "$(openssl s_client -connect "127.0.0.1:$TLSPORT" </dev/null 2>/dev/null |
        openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed -e 's/^.*=//' -e 's/://g' |
        tr 'A-F' 'a-f')" = "${FP2#sha256:}" ]
}
wait_for 10 serves_renewed || fail "dovecot does not serve the new certificate"
timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1 || fail "--check-now failed"
wait_for 20 at_least "Checking terminated" 3 || fail "the third check did not end"
logged "Error checking mail: Certificate verification failed: not the trusted certificate (trusted $FP1, offered $FP2)" ||
    fail "the new certificate was not refused with both fingerprints"
[ "$(count '3 messages waiting')" -eq 1 ] || fail "the new certificate was accepted"
[ "$(conf_value Email 'Trusted%20Certificate')" = "$FP1" ] || fail "the stored trust changed"

step "popstat: --trust and --ca-file"
# tool EXPECTED_EXIT EXPECTED_OUTPUT TOOL ARGS...: one run, standard error kept in $ROOT/tool.err.
tool() {
    local want=$1 out=$2 rc got
    shift 2
    got=$(POPSTAT_PASSWORD=secret IMAPSTAT_PASSWORD=secret timeout 20 "$@" 2>"$ROOT/tool.err")
    rc=$?
    [ "$rc" -eq "$want" ] || fail "$* exited $rc: $(cat "$ROOT/tool.err")"
    [ "$got" = "$out" ] || fail "$* printed '$got'"
}
POP="127.0.0.1:$TLSPORT"
tool 1 "" "$POPSTAT" --tls "$POP" user
grep -qxF "Certificate verification failed: self-signed certificate" "$ROOT/tool.err" ||
    fail "popstat without options: $(cat "$ROOT/tool.err")"
tool 1 "" "$POPSTAT" --tls --trust "$FP1" "$POP" user
grep -qxF "Certificate verification failed: not the trusted certificate (trusted $FP1, offered $FP2)" \
    "$ROOT/tool.err" || fail "popstat --trust of the old one: $(cat "$ROOT/tool.err")"
SIZE=$(POPSTAT_PASSWORD=secret "$POPSTAT" --tls --trust "$FP2" "$POP" user 2>/dev/null | cut -d' ' -f2)
tool 0 "3 $SIZE" "$POPSTAT" --tls --trust "$FP2" "$POP" user
tool 0 "3 $SIZE" "$POPSTAT" --tls --ca-file "$ROOT/renewed.pem" "$POP" user
tool 1 "" "$POPSTAT" --tls --ca-file "$ROOT/bridge.pem" "$POP" user
tool 2 "" "$POPSTAT" --tls --trust "${FP2#sha256:}" "$POP" user

step "imapstat: --trust and --ca-file"
e2e_dovecot IMAPDIR IMAPPORTS --imap --tls "$ROOT/renewed.pem" "$ROOT/renewed.key" user:secret
read -r _ IMAPTLS <<<"$IMAPPORTS"
IMAP="127.0.0.1:$IMAPTLS"
tool 0 "0 0" "$IMAPSTAT" --tls --trust "$FP2" "$IMAP" user
tool 0 "0 0" "$IMAPSTAT" --tls --ca-file "$ROOT/renewed.pem" "$IMAP" user
tool 1 "" "$IMAPSTAT" --tls --trust "$FP1" "$IMAP" user
grep -qxF "Certificate verification failed: not the trusted certificate (trusted $FP1, offered $FP2)" \
    "$ROOT/tool.err" || fail "imapstat --trust of the old one: $(cat "$ROOT/tool.err")"

step "--quit"
quit_instance
echo PASS
