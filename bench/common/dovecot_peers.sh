#!/bin/bash
# Measures popstat and imapstat as whole processes against one private loopback Dovecot, side by
# side with fetchmail --check and curl doing the same check in the same run: the median wall time
# of each over RUNS runs taken in turns, the ratios of ours to the peers', the socket reads of one
# check (recvfrom and recvmsg calls, counted with strace -c), and the peak resident memory.
#
#   bench/common/dovecot_peers.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR should be a release build (default build/release). Needs Dovecot (dovecot-pop3d,
# dovecot-imapd), curl, fetchmail, strace and time; install what is missing with
#   apt-get install dovecot-pop3d dovecot-imapd curl fetchmail strace time
set -eu
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/wholeprocess.sh
. "$here/wholeprocess.sh"
fixture=$here/../../tests/support/dovecot-fixture.sh

build=${1:-build/release}
runs=${2:-100}
popstat=$build/tools/popstat/popstat
imapstat=$build/tools/imapstat/imapstat
require_built "$build" "$popstat" "$imapstat"
for tool in curl fetchmail strace; do
    command -v "$tool" >/dev/null ||
        { echo "needs $tool: apt-get install $tool (for this benchmark only)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
pop_dir=$work/pop imap_dir=$work/imap
cleanup() {
    bash "$fixture" stop "$pop_dir" 2>/dev/null || true
    bash "$fixture" stop "$imap_dir" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
pop_port=$(bash "$fixture" start "$pop_dir" user:password)
imap_port=$(bash "$fixture" start "$imap_dir" --imap user:password)
for n in 1 2 3; do
    printf 'From: a@example.org\r\nTo: user@example.org\r\nSubject: message %d\r\n\r\nbody %d\r\n' \
        "$n" "$n" >"$work/m$n.eml"
    bash "$fixture" add "$pop_dir" user "$work/m$n.eml"
    bash "$fixture" add "$imap_dir" user "$work/m$n.eml"
done

# fetchmail wants its password in a private rc file, and no TLS attempt on loopback.
rc() {
    printf 'set no syslog\npoll 127.0.0.1 service %s protocol %s user "user" password "password" sslproto ""\n' \
        "$1" "$2" >"$work/rc.$2"
    chmod 600 "$work/rc.$2"
}
rc "$pop_port" POP3
rc "$imap_port" IMAP
export POPSTAT_PASSWORD=password IMAPSTAT_PASSWORD=password HOME=$work

pop_ours() { "$popstat" "127.0.0.1:$pop_port" user; }
pop_fetchmail() { fetchmail -f "$work/rc.POP3" --check -N --idfile "$work/ids" 2>/dev/null || true; }
# STAT has a one-line reply: -I keeps curl from waiting for a listing.
pop_curl() { curl -s -I -u user:password "pop3://127.0.0.1:$pop_port/" -X STAT; }
imap_ours() { "$imapstat" "127.0.0.1:$imap_port" user; }
imap_fetchmail() { fetchmail -f "$work/rc.IMAP" --check -N --idfile "$work/ids" 2>/dev/null || true; }
imap_curl() {
    curl -s -u user:password "imap://127.0.0.1:$imap_port/" -X 'STATUS INBOX (MESSAGES UNSEEN)'
}

out=$(pop_ours)
[ "${out%% *}" = 3 ] || { echo "unexpected popstat output: $out" >&2; exit 1; }
out=$(imap_ours)
[ "$out" = "3 3" ] || { echo "unexpected imapstat output: $out" >&2; exit 1; }

# socket_reads FUNCTION: the recvfrom and recvmsg calls of one run (the plain connection's
# receives; the process's other reads go to files).
export -f pop_ours pop_fetchmail pop_curl imap_ours imap_fetchmail imap_curl
export popstat imapstat work pop_port imap_port
socket_reads() {
    strace -f -c -e trace=recvfrom,recvmsg -o "$work/strace" bash -c "$1" >/dev/null 2>&1 || true
    awk '$NF == "recvfrom" || $NF == "recvmsg" { n += $4 } END { print n + 0 }' "$work/strace"
}

for proto in pop imap; do
    ours=() fm=() cu=()
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME; "${proto}_ours" >/dev/null; end=$EPOCHREALTIME
        ours+=("$(ms "$start" "$end")")
        start=$EPOCHREALTIME; "${proto}_fetchmail" >/dev/null; end=$EPOCHREALTIME
        fm+=("$(ms "$start" "$end")")
        start=$EPOCHREALTIME; "${proto}_curl" >/dev/null; end=$EPOCHREALTIME
        cu+=("$(ms "$start" "$end")")
    done
    m_ours=$(printf '%s\n' "${ours[@]}" | median)
    m_fm=$(printf '%s\n' "${fm[@]}" | median)
    m_cu=$(printf '%s\n' "${cu[@]}" | median)
    name=$([ "$proto" = pop ] && echo popstat || echo imapstat)
    printf '%-9s median wall time over %d runs: %.2f ms (%.2f x fetchmail --check %.2f ms, %.2f x curl %.2f ms)\n' \
        "$name" "$runs" "$m_ours" "$(awk -v a="$m_ours" -v b="$m_fm" 'BEGIN { print a / b }')" "$m_fm" \
        "$(awk -v a="$m_ours" -v b="$m_cu" 'BEGIN { print a / b }')" "$m_cu"
    printf '%-9s socket reads of one check: %s (fetchmail %s, curl %s)\n' "$name" \
        "$(socket_reads "${proto}_ours")" "$(socket_reads "${proto}_fetchmail")" \
        "$(socket_reads "${proto}_curl")"
    printf '%-9s peak resident memory: %d kB\n' "$name" "$(rss "$build/tools/$name/$name" \
        "127.0.0.1:$([ "$proto" = pop ] && echo "$pop_port" || echo "$imap_port")" user)"
done
