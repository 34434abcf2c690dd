#!/bin/bash
# Measures popstat as a whole process (start, one complete check, exit) against a loopback
# POP3 server: the median wall time over RUNS runs, and the peak resident memory.
#
#   bench/pop/popstat_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR should be a release build (default build/release). Uses hyperfine when installed.
set -eu
# shellcheck source=SCRIPTDIR/../common/wholeprocess.sh
. "$(dirname "${BASH_SOURCE[0]}")/../common/wholeprocess.sh"

build=${1:-build/release}
runs=${2:-200}
popstat=$build/tools/popstat/popstat
server_bin=$build/bench/pop/pop_loopback_server
require_built "$build" "$popstat" "$server_bin"
start_server "$server_bin"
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
            times+=("$(ms "$start" "$end")")
        done
        median=$(printf '%s\n' "${times[@]}" | median)
        printf '%-14s median wall time over %d runs: %.2f ms\n' "$label" "$runs" "$median"
    fi
    peak=$(rss "$popstat" $mode "$host" user)
    printf '%-14s peak resident memory: %d kB (%.1f MB)\n' "$label" "$peak" \
        "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
done
