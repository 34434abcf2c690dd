#!/bin/bash
# End to end: an OAuth2 IMAP mailbox and an OAuth2 POP3 mailbox of private Dovecots that check
# tokens at the test identity provider, beside a password mailbox. Each is signed in with
# postwatch --sign-in (BROWSER is a script that fetches the authorization page and follows its
# redirect, as a person's browser would) and checked; an access token the provider expired is
# refreshed at the next check; a revoked refresh token logs its one line, the token endpoint is
# not asked again, and the password mailbox goes on; a new sign-in is taken by the running
# program. The flow's failures (a wrong state, an error redirect, the user's cancel, a token
# endpoint that is down) each end with a clear message and store nothing. No token, code or
# verifier reaches the settings file, the log or standard output. Offscreen, on a private
# session bus with no keyring, so the refresh tokens are kept scrambled in the settings file.
#
#   oauth_sign_in.sh POSTWATCH SCRAMBLE DOVECOT_FIXTURE
set -u

POSTWATCH=$1
SCRAMBLE=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_init "$FIXTURE"
export QT_QPA_PLATFORM=offscreen
need_tools dbus-daemon curl
e2e_session_bus

step "the identity provider, an IMAP and a POP3 Dovecot that take its tokens"
e2e_oauth_idp --user user
e2e_dovecot_oauth IMAPDIR IMAPPORT --imap user:secret
e2e_dovecot_oauth POPDIR POPPORT user:secret
for i in 1 2 3; do
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$i" >"$ROOT/msg$i"
    bash "$FIXTURE" add "$IMAPDIR" user "$ROOT/msg$i" || fail "cannot deliver to IMAP"
    bash "$FIXTURE" add "$POPDIR" user "$ROOT/msg$i" || fail "cannot deliver to POP3"
done
CONF=$XDG_CONFIG_HOME/Kestrava/Postwatch.conf
write_settings "$POPPORT"
sed -i 's/^\[Email\]$/[Email]\nName=Plain/' "$CONF"
cat >>"$CONF" <<CONF

[Mailbox2]
Name=Imapbox
Server=127.0.0.1:$IMAPPORT
User%20Name=user
Protocol=IMAP
Authentication=OAuth2
OAuth%20Issuer=$IDP_URL
OAuth%20Client%20Id=e2e
OAuth%20Scope=mail

[Mailbox3]
Name=Popbox
Server=127.0.0.1:$POPPORT
User%20Name=user
Authentication=OAuth2
OAuth%20Issuer=$IDP_URL
OAuth%20Client%20Id=e2e
CONF
LOGFILE=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

# The browser: fetches the page it is given and follows the redirect back to the program.
cat >"$ROOT/browser.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$ROOT/browser.urls"
exec curl -s -L --max-time 20 -o "$ROOT/browser.page" "\$1"
EOF
chmod +x "$ROOT/browser.sh"
export BROWSER=$ROOT/browser.sh

# The stored refresh token of a mailbox group, scrambled as the file keeps it.
token_of() { sed -n "/^\[$1\]/,/^\[/s/^OAuth%20Refresh%20Token=//p" "$CONF"; }
stat_of() {
    idp_control stats | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}
# sign_in NAME: postwatch --sign-in NAME; RC, OUT and ERR after it.
sign_in() {
    RC=0
    timeout 60 "$POSTWATCH" --sign-in "$1" >"$ROOT/sign-in.out" 2>"$ROOT/sign-in.err" || RC=$?
    OUT=$(cat "$ROOT/sign-in.out")
    ERR=$(cat "$ROOT/sign-in.err")
    cat "$ROOT/sign-in.out" "$ROOT/sign-in.err" >>"$ROOT/sign-in.all"
}

step "--sign-in of the IMAP and the POP3 mailbox"
for box in Imapbox:Mailbox2 Popbox:Mailbox3; do
    name=${box%%:*}
    group=${box#*:}
    rm -f "$ROOT/browser.page"
    sign_in "$name"
    [ "$RC" -eq 0 ] || fail "--sign-in $name exited $RC: $OUT $ERR"
    grep -q "^$name is signed in\.$" <<<"$OUT" || fail "--sign-in $name said: $OUT"
    grep -q "^$IDP_URL/authorize?" <<<"$OUT" || fail "no address to visit: $OUT"
    grep -q "You can close this page" "$ROOT/browser.page" || fail "the browser was shown: $(cat "$ROOT/browser.page")"
    [ -n "$(token_of "$group")" ] || fail "no refresh token kept for $name"
done
[ "$(stat_of authorization_code)" -eq 2 ] || fail "not two code exchanges"
grep -q '^Authentication=OAuth2$' "$CONF" || fail "the settings lost the sign-in"

step "start postwatch: each mailbox is checked, the OAuth2 ones with a refreshed token"
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
wait_for 30 at_least "Popbox: Checking terminated" 1 || fail "the first check did not end"
wait_for 10 at_least "Imapbox: Checking terminated" 1 || fail "the IMAP check did not end"
wait_for 10 at_least "Plain: Checking terminated" 1 || fail "the password check did not end"
[ "$(count 'Imapbox: 3 unread messages')" -eq 1 ] || fail "the IMAP mailbox was not counted"
[ "$(count 'Popbox: 3 messages waiting')" -eq 1 ] || fail "the POP3 mailbox was not counted"
[ "$(count 'Plain: 3 messages waiting')" -eq 1 ] || fail "the password mailbox was not counted"
grep -q "Error checking mail" "$LOGFILE" && fail "a check failed: $(cat "$LOGFILE")"
REFRESHES=$(stat_of refresh_token)
[ "$REFRESHES" -eq 2 ] || fail "$REFRESHES refreshes for two mailboxes"

# check_now: one more round, waited for.
check_now() {
    local before
    before=$(count "Plain: Checking terminated")
    timeout 15 "$POSTWATCH" --check-now >"$ROOT/check.out" 2>&1 || fail "--check-now failed"
    wait_for 30 at_least "Plain: Checking terminated" $((before + 1)) || fail "the round did not end"
    wait_for 10 at_least "Imapbox: Checking terminated" $((before + 1)) || fail "IMAP did not end"
    wait_for 10 at_least "Popbox: Checking terminated" $((before + 1)) || fail "POP3 did not end"
}

step "the provider expires the access tokens: the next check refreshes and logs in"
idp_control expire-access >/dev/null || fail "expire-access failed"
check_now
[ "$(count 'Imapbox: 3 unread messages')" -eq 2 ] || fail "the IMAP mailbox was not counted again"
[ "$(count 'Popbox: 3 messages waiting')" -eq 2 ] || fail "the POP3 mailbox was not counted again"
grep -q "Error checking mail" "$LOGFILE" && fail "a check failed: $(cat "$LOGFILE")"
[ "$(stat_of refresh_token)" -eq $((REFRESHES + 2)) ] || fail "not one refresh per mailbox"

step "the provider revokes the refresh tokens: one line each, no loop, the password mailbox goes on"
idp_control revoke-refresh >/dev/null || fail "revoke-refresh failed"
idp_control expire-access >/dev/null || fail "expire-access failed"
check_now
TOKEN_ASKED=$(stat_of token)
check_now
check_now
for name in Imapbox Popbox; do
    [ "$(count "$name: Sign-in of $name has expired: sign in again in Options")" -eq 1 ] ||
        fail "$name's expiry was not logged once: $(sed 's/^.* - //' "$LOGFILE")"
done
[ "$(stat_of token)" -eq "$TOKEN_ASKED" ] || fail "the token endpoint was asked again"
[ "$(count 'Plain: 3 messages waiting')" -eq 5 ] || fail "the password mailbox was not checked"

step "a new sign-in is taken by the running program"
sign_in Imapbox
[ "$RC" -eq 0 ] || fail "--sign-in Imapbox again exited $RC: $ERR"
check_now
[ "$(count 'Imapbox: 3 unread messages')" -eq 3 ] || fail "the new sign-in was not used"
[ "$(count 'Popbox: 3 messages waiting')" -eq 2 ] || fail "the expired mailbox was checked"

step "the flow's failures end with a clear message and store nothing"
STORED=$(token_of Mailbox3)
# expect_failure TEXT: the last sign-in failed with TEXT and Popbox's token is as it was.
expect_failure() {
    [ "$RC" -eq 1 ] || fail "the sign-in exited $RC: $OUT $ERR"
    grep -qF "postwatch: sign-in of Popbox failed: $1" <<<"$ERR" || fail "the sign-in said: $ERR"
    [ "$(token_of Mailbox3)" = "$STORED" ] || fail "a failed sign-in changed the stored token"
}
idp_control next-authorization "state=forged" >/dev/null || fail "next-authorization failed"
sign_in Popbox
expect_failure "The sign-in answer did not belong to this sign-in (its state did not match)"
idp_control next-authorization "error=access_denied" >/dev/null || fail "next-authorization failed"
sign_in Popbox
expect_failure "The sign-in provider refused: access_denied"
idp_control down "on=1" >/dev/null || fail "down failed"
sign_in Popbox
expect_failure "The sign-in provider refused: temporarily_unavailable"
idp_control down "on=0" >/dev/null || fail "down failed"
# The user gives up: a browser that never comes back, and Ctrl+C.
BROWSER=true timeout 60 "$POSTWATCH" --sign-in Popbox >"$ROOT/cancel.out" 2>"$ROOT/cancel.err" &
CANCEL_PID=$!
PIDS+=("$CANCEL_PID")
wait_for 10 grep -q "/authorize?" "$ROOT/cancel.out" || fail "the sign-in did not begin"
kill -INT "$CANCEL_PID"
RC=0
wait "$CANCEL_PID" || RC=$?
OUT=$(cat "$ROOT/cancel.out")
ERR=$(cat "$ROOT/cancel.err")
cat "$ROOT/cancel.out" "$ROOT/cancel.err" >>"$ROOT/sign-in.all"
expect_failure "The sign-in was cancelled"

step "no secret in the settings file, the log or the output"
grep -qiE 'refresh_token|access_token|code_verifier|[?&]code=' \
    "$CONF" "$LOGFILE" "$ROOT/sign-in.all" "$ROOT/postwatch.out" &&
    fail "a secret was written"
grep -q '^Password=' <(sed -n '/^\[Mailbox2\]/,/^\[/p' "$CONF") && fail "an OAuth2 mailbox got a password"
quit_instance
step "done"
