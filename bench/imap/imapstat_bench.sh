#!/bin/bash
# Measures imapstat as a whole process (start, one complete check, exit) against a loopback IMAP
# server, side by side with curl doing the same STATUS in the same run: the median wall time of
# each over RUNS runs (taken in turns), and the peak resident memory of each.
#
#   bench/imap/imapstat_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR should be a release build (default build/release).
set -eu

build=${1:-build/release}
runs=${2:-200}
imapstat=$build/tools/imapstat/imapstat
server_bin=$build/bench/imap/imap_loopback_server
[ -x "$imapstat" ] && [ -x "$server_bin" ] ||
    { echo "build imapstat and imap_loopback_server in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl (Debian package curl)" >&2; exit 1; }

exec 3< <("$server_bin")
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r host <&3
export IMAPSTAT_PASSWORD=password

run_imapstat() { "$imapstat" "$host" user; }
run_curl() { curl -s -u user:password "imap://$host/" -X 'STATUS INBOX (MESSAGES UNSEEN)'; }

out=$(run_imapstat)
[ "$out" = "1 3" ] || { echo "unexpected imapstat output: $out" >&2; exit 1; }
out=$(run_curl | tr -d '\r')
[ "$out" = "* STATUS INBOX (MESSAGES 3 UNSEEN 1 UIDNEXT 4 UIDVALIDITY 1)" ] ||
    { echo "unexpected curl output: $out" >&2; exit 1; }

ms() { awk -v s="$1" -v e="$2" 'BEGIN { print (e - s) * 1000 }'; }
median() { sort -g | awk '{a[NR]=$1} END { if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2 }'; }

imapstat_times=() curl_times=()
for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME; run_imapstat >/dev/null; end=$EPOCHREALTIME
    imapstat_times+=("$(ms "$start" "$end")")
    start=$EPOCHREALTIME; run_curl >/dev/null; end=$EPOCHREALTIME
    curl_times+=("$(ms "$start" "$end")")
done
imapstat_median=$(printf '%s\n' "${imapstat_times[@]}" | median)
curl_median=$(printf '%s\n' "${curl_times[@]}" | median)
printf 'imapstat  median wall time over %d runs: %.2f ms\n' "$runs" "$imapstat_median"
printf 'curl      median wall time over %d runs: %.2f ms\n' "$runs" "$curl_median"

rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'; }
imapstat_rss=$(rss "$imapstat" "$host" user)
curl_rss=$(rss curl -s -u user:password "imap://$host/" -X 'STATUS INBOX (MESSAGES UNSEEN)')
printf 'imapstat  peak resident memory: %d kB (%.1f MB)\n' "$imapstat_rss" "$(awk -v k="$imapstat_rss" 'BEGIN { print k / 1024 }')"
printf 'curl      peak resident memory: %d kB (%.1f MB)\n' "$curl_rss" "$(awk -v k="$curl_rss" 'BEGIN { print k / 1024 }')"
awk -v a="$imapstat_median" -v b="$curl_median" -v r="$imapstat_rss" 'BEGIN {
    printf "imapstat %s curl; peak %s the 12 MB target\n", (a <= b ? "no slower than" : "SLOWER than"),
        (r <= 12 * 1024 ? "within" : "OVER") }'
