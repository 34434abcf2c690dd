#!/bin/bash
# End to end: imapstat --oauth2 and popstat --oauth2 against private Dovecots that check bearer
# tokens at the test identity provider's introspection endpoint. A good token counts the
# messages (OAUTHBEARER on the wire, as curl --oauth2-bearer logs in), a token the provider
# expired ends with the token-refused text and the exit status of a failed login, a refreshed
# token counts again, and the password login beside it still works. Neither the tools' trace
# nor the provider's log shows a token. Last, the provider's own failures that the sign-in tests
# rely on: an error redirect, a forged state, a foreign redirect refused, a token endpoint that is
# down, revocation.
#
#   oauth_tools.sh IMAPSTAT POPSTAT DOVECOT_FIXTURE
set -u

IMAPSTAT=$1
POPSTAT=$2
FIXTURE=$3

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_init "$FIXTURE"
need_tools curl

step "the identity provider and two Dovecots that take its tokens"
e2e_oauth_idp --user user
e2e_dovecot_oauth IMAPDIR IMAPPORT --imap user:secret
e2e_dovecot_oauth POPDIR POPPORT user:secret
for i in 1 2 3; do
    printf 'From: a@example.org\r\nSubject: test %s\r\n\r\nbody\r\n' "$i" >"$ROOT/msg$i"
    bash "$FIXTURE" add "$IMAPDIR" user "$ROOT/msg$i" || fail "cannot deliver to IMAP"
    bash "$FIXTURE" add "$POPDIR" user "$ROOT/msg$i" || fail "cannot deliver to POP3"
done

# A token by the authorization code grant with PKCE, as the program gets one.
VERIFIER=e2e-verifier-0123456789-0123456789-0123456789
CHALLENGE=$(printf %s "$VERIFIER" | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=')
REDIRECT=http://127.0.0.1:9/cb
LOCATION=$(curl -s -o /dev/null -w '%{redirect_url}' --max-time 5 \
    "$IDP_URL/authorize?response_type=code&client_id=e2e&redirect_uri=$REDIRECT&state=s1&scope=mail&code_challenge=$CHALLENGE&code_challenge_method=S256")
case $LOCATION in
"$REDIRECT?code="*"&state=s1") ;;
*) fail "the authorization did not redirect with a code and the state: $LOCATION" ;;
esac
CODE=${LOCATION#*code=}
CODE=${CODE%%&*}
TOKENS=$(curl -sf --max-time 5 -d grant_type=authorization_code -d "code=$CODE" -d client_id=e2e \
    -d "redirect_uri=$REDIRECT" -d "code_verifier=$VERIFIER" "$IDP_URL/token") ||
    fail "the code was not exchanged"
json() { /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
ACCESS=$(json access_token <<<"$TOKENS")
REFRESH=$(json refresh_token <<<"$TOKENS")
[ -n "$ACCESS" ] && [ -n "$REFRESH" ] || fail "the token response held no tokens"

# run TOOL NAME SECRET ARGS...: the tool with SECRET on standard input; RC, OUT and ERR after it.
run() {
    local tool=$1 name=$2 secret=$3
    shift 3
    RC=0
    printf '%s\n' "$secret" | timeout 30 "$tool" --timeout 10 "$@" >"$ROOT/$name.out" \
        2>"$ROOT/$name.err" || RC=$?
    OUT=$(cat "$ROOT/$name.out")
    ERR=$(cat "$ROOT/$name.err")
}
no_token_in() {
    local file
    for file in "$@"; do
        grep -qF -- "$ACCESS" "$file" && fail "$file shows the access token"
        grep -qF -- "$REFRESH" "$file" && fail "$file shows the refresh token"
    done
    return 0
}

step "curl --oauth2-bearer logs in with the same token (the reference of the wire form)"
curl -sf --max-time 10 "imap://127.0.0.1:$IMAPPORT/" -u user: --oauth2-bearer "$ACCESS" \
    -X 'STATUS INBOX (MESSAGES)' | grep -q 'MESSAGES 3' || fail "curl could not log in with the token"

step "a good token counts"
run "$IMAPSTAT" imap-good "$ACCESS" --oauth2 -v "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 0 ] || fail "imapstat --oauth2 failed ($RC): $ERR"
[ "$OUT" = "3 3" ] || fail "imapstat printed '$OUT'"
grep -q '^C: A1 AUTHENTICATE OAUTHBEARER \*\*\*\*$' "$ROOT/imap-good.err" ||
    fail "imapstat did not log in with OAUTHBEARER: $ERR"
# The token from the environment this time.
RC=0
POPSTAT_PASSWORD=$ACCESS timeout 30 "$POPSTAT" --timeout 10 --oauth2 -v "127.0.0.1:$POPPORT" user \
    </dev/null >"$ROOT/pop-good.out" 2>"$ROOT/pop-good.err" || RC=$?
[ "$RC" -eq 0 ] || fail "popstat --oauth2 failed ($RC): $(cat "$ROOT/pop-good.err")"
OUT=$(cat "$ROOT/pop-good.out")
[ "${OUT%% *}" = 3 ] || fail "popstat printed '$OUT'"
grep -q '^C: AUTH OAUTHBEARER \*\*\*\*$' "$ROOT/pop-good.err" ||
    fail "popstat did not log in with OAUTHBEARER: $(cat "$ROOT/pop-good.err")"
no_token_in "$ROOT/imap-good.err" "$ROOT/pop-good.err"

step "a token the provider expired is refused, with the status and the login failure's exit"
idp_control expire-access >/dev/null || fail "expire-access failed"
run "$IMAPSTAT" imap-expired "$ACCESS" --oauth2 -v "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 1 ] || fail "imapstat with an expired token exited $RC"
[ -z "$OUT" ] || fail "imapstat printed '$OUT' for an expired token"
grep -q '^The server refused the access token (invalid_token): A1 NO ' "$ROOT/imap-expired.err" ||
    fail "imapstat's refusal: $ERR"
grep -q '^C: AQ==$' "$ROOT/imap-expired.err" || fail "the error challenge was not answered: $ERR"
run "$POPSTAT" pop-expired "$ACCESS" --oauth2 "127.0.0.1:$POPPORT" user
[ "$RC" -eq 1 ] || fail "popstat with an expired token exited $RC"
[ "$ERR" = "The server refused the access token (invalid_token): -ERR [AUTH] Authentication failed." ] ||
    fail "popstat's refusal: $ERR"
no_token_in "$ROOT/imap-expired.err" "$ROOT/pop-expired.err"

step "a refreshed token counts again"
TOKENS=$(curl -sf --max-time 5 -d grant_type=refresh_token -d "refresh_token=$REFRESH" \
    -d client_id=e2e "$IDP_URL/token") || fail "the refresh was refused"
FRESH=$(json access_token <<<"$TOKENS")
run "$IMAPSTAT" imap-fresh "$FRESH" --oauth2 "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 0 ] && [ "$OUT" = "3 3" ] || fail "imapstat with the refreshed token: $RC '$OUT' $ERR"
run "$POPSTAT" pop-fresh "$FRESH" --oauth2 "127.0.0.1:$POPPORT" user
[ "$RC" -eq 0 ] || fail "popstat with the refreshed token: $RC $ERR"

step "a token for another user is refused; passwords still work beside the tokens"
OTHER=$(idp_control mint "user=someone&format=text") || fail "mint failed"
run "$IMAPSTAT" imap-other "$OTHER" --oauth2 "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 1 ] || fail "a token of another user was taken: $OUT"
run "$IMAPSTAT" imap-password secret "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 0 ] && [ "$OUT" = "3 3" ] || fail "the password login failed: $RC $ERR"
run "$POPSTAT" pop-password secret "127.0.0.1:$POPPORT" user
[ "$RC" -eq 0 ] || fail "the POP3 password login failed: $RC $ERR"

step "the provider's failures, as the sign-in tests use them"
authorize() {
    curl -s -o /dev/null -w '%{redirect_url}' --max-time 5 \
        "$IDP_URL/authorize?response_type=code&client_id=e2e&redirect_uri=$REDIRECT&state=s2&code_challenge=$CHALLENGE&code_challenge_method=S256"
}
idp_control next-authorization error=access_denied >/dev/null
[ "$(authorize)" = "$REDIRECT?error=access_denied&state=s2" ] || fail "no error redirect"
idp_control next-authorization state=forged >/dev/null
case $(authorize) in "$REDIRECT?code="*"&state=forged") ;; *) fail "no forged state" ;; esac
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    "$IDP_URL/authorize?response_type=code&client_id=e2e&redirect_uri=https://elsewhere.example/cb&code_challenge=$CHALLENGE&code_challenge_method=S256")" = 400 ] ||
    fail "the provider redirected to an address that is not loopback"
refresh_status() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 -d grant_type=refresh_token \
        -d "refresh_token=$REFRESH" -d client_id=e2e "$IDP_URL/token"
}
idp_control down on=1 >/dev/null
[ "$(refresh_status)" = 503 ] || fail "the token endpoint is not down"
idp_control down on=0 >/dev/null
curl -sf --max-time 5 -d "token=$REFRESH" "$IDP_URL/revoke" >/dev/null || fail "revocation failed"
[ "$(refresh_status)" = 400 ] || fail "a revoked refresh token was taken"
run "$IMAPSTAT" imap-revoked "$FRESH" --oauth2 "127.0.0.1:$IMAPPORT" user
[ "$RC" -eq 1 ] || fail "an access token of a revoked refresh token was taken"
idp_control stats | grep -q '"token": 4, .*"refresh_token": 2,' || fail "unexpected counts: $(idp_control stats)"

step "the provider's log holds no secret"
grep -q 'POST /introspect 200 active' "$IDP_LOG" || fail "the provider was never asked: $(cat "$IDP_LOG")"
no_token_in "$IDP_LOG"
grep -qF -- "$CODE" "$IDP_LOG" && fail "the provider's log shows the code"
grep -qF -- "$VERIFIER" "$IDP_LOG" && fail "the provider's log shows the verifier"
step "done"
