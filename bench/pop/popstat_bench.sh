#!/bin/bash
# Measures popstat as a whole process (start, one complete check, exit) against a loopback
# POP3 server: the median wall time over RUNS runs, and the peak resident memory.
#
#   bench/pop/popstat_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR should be a release build (default build/release). Uses hyperfine when installed.
set -eu

build=${1:-build/release}
runs=${2:-200}
popstat=$build/tools/popstat/popstat
server_bin=$build/bench/pop/pop_loopback_server
[ -x "$popstat" ] && [ -x "$server_bin" ] ||
    { echo "build popstat and pop_loopback_server in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

exec 3< <("$server_bin")
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r host <&3
export POPSTAT_PASSWORD=password

for mode in "" "--non-blocking"; do
    label=${mode:-blocking}
    out=$("$popstat" $mode "$host" user)
    [ "$out" = "3 1234" ] || { echo "unexpected output: $out" >&2; exit 1; }

    if command -v hyperfine >/dev/null; then
        hyperfine -N --warmup 20 --runs "$runs" "$popstat $mode $host user"
    else
        times=()
        for ((i = 0; i < runs; i++)); do
            start=$EPOCHREALTIME
            "$popstat" $mode "$host" user >/dev/null
            end=$EPOCHREALTIME
            times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { print (e - s) * 1000 }')")
        done
        median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {
            if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2 }')
        printf '%-14s median wall time over %d runs: %.2f ms\n' "$label" "$runs" "$median"
    fi
    rss=$(/usr/bin/time -v "$popstat" $mode "$host" user 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
    printf '%-14s peak resident memory: %d kB (%.1f MB)\n' "$label" "$rss" \
        "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
done
