#!/bin/bash
# Whole-process MIME measurement, msmime beside a peer program on the GMime 3 library, in one run
# on the same generated inputs: the median wall time over RUNS runs (the commands take turns, so
# machine noise hits all alike) and the peak resident memory of one run (GNU time).
#
#   bench/mimeproc/mimeproc_bench.sh [BUILD_DIR] [RUNS] [OTHER_MSMIME]
#
# OTHER_MSMIME, when given, is a second msmime (an earlier build, say) measured in the same run,
# in the rows marked "(other)", so that a change is seen against the same noise.
# BUILD_DIR should be a release build (default build/release) configured with the peer's library
# installed (Debian libgmime-3.0-dev; without it the peer is not built and this script stops).
# Build first:  cmake --build build/release --target msmime mimeproc_gen peer_gmime
# Needs /usr/bin/time (Debian package time). Before measuring, the script checks that msmime tree
# and the peer find the same leaves with the same decoded sizes and digests.
# Targets: each msmime command no slower than the peer; peak memory of decode and tree at most
# 2 x the message size + 10 MB.
set -eu

build=${1:-build/release}
runs=${2:-31}
other=${3:-}
msmime=$build/tools/msmime/msmime
gen=$build/bench/mimeproc/mimeproc_gen
peer=$build/bench/mimeproc/peer_gmime
for exe in "$msmime" "$gen" "$peer" ${other:+"$other"}; do
    [ -x "$exe" ] || { echo "build $(basename "$exe") in $build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$gen" "$dir"

# The same leaves on both sides: "type size sha256" per leaf, in document order.
for f in two_base64 qp nested_alt; do
    ours=$("$msmime" tree "$dir/$f.eml" | awk '
        /"content_type":/ { gsub(/[",]/, "", $2); type = $2 }
        /"size":/ { gsub(/,/, "", $2); size = $2 }
        /"sha256":/ { gsub(/[",]/, "", $2); print type, size, $2 }')
    theirs=$("$peer" walk "$dir/$f.eml")
    [ "$ours" = "$theirs" ] || { echo "msmime tree and the peer disagree on $f.eml:" >&2;
        diff <(echo "$ours") <(echo "$theirs") >&2; exit 1; }
done

median() {
    sort -g | awk '{a[NR] = $1} END { if (NR % 2) print a[(NR + 1) / 2];
                                      else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# measure LABEL CMD...: one line "LABEL median_ms peak_kb"; the runs are taken by the caller.
declare -A times
run_once() {
    local label=$1
    shift
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    local end=$EPOCHREALTIME
    times[$label]+="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }') "
}
peak_kb() {
    /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null
    cat "$dir/rss"
}

declare -A cmds
order=()
add() {
    local label=$1
    shift
    cmds[$label]="$*"
    order+=("$label")
}
for f in two_base64 qp nested_alt; do
    add "$f/peer" "$peer" walk "$dir/$f.eml"
    add "$f/decode" "$msmime" decode "$dir/$f.eml"
    add "$f/tree" "$msmime" tree "$dir/$f.eml"
    if [ -n "$other" ]; then
        add "$f/decode(other)" "$other" decode "$dir/$f.eml"
        add "$f/tree(other)" "$other" tree "$dir/$f.eml"
    fi
done
add "encode/peer" "$peer" encode "$dir/file1.bin" "$dir/file2.bin"
add "encode/msmime" "$msmime" encode "$dir/encode.json"
[ -z "$other" ] || add "encode/msmime(other)" "$other" encode "$dir/encode.json"

for label in "${order[@]}"; do
    run_once "$label" ${cmds[$label]} # warm-up, not counted
    times[$label]=""
done
# Every other round in the reverse order: a command run right after a heavier one is a little
# slower, and no command should always come after the same one.
reversed=()
for ((k = ${#order[@]} - 1; k >= 0; k--)); do
    reversed+=("${order[k]}")
done
for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then
        round=("${reversed[@]}")
    else
        round=("${order[@]}")
    fi
    for label in "${round[@]}"; do
        run_once "$label" ${cmds[$label]}
    done
done

printf '%-26s %10s %8s %10s %10s %s\n' command median_ms vs_peer peak_MB limit_MB verdict
for label in "${order[@]}"; do
    input=${label%%/*}
    med=$(tr ' ' '\n' <<<"${times[$label]}" | grep . | median)
    peer_med=$(tr ' ' '\n' <<<"${times[$input/peer]}" | grep . | median)
    kb=$(peak_kb ${cmds[$label]})
    ratio=$(awk -v a="$med" -v b="$peer_med" 'BEGIN { printf "%.2f", a / b }')
    limit=-
    verdict=
    if [ "$input" != encode ] && [ "${label#*/}" != peer ]; then
        size=$(stat -c %s "$dir/$input.eml")
        limit=$(awk -v s="$size" 'BEGIN { printf "%.1f", (2 * s + 10 * 1048576) / 1048576 }')
        verdict=$(awk -v r="$ratio" -v k="$kb" -v l="$limit" 'BEGIN {
            printf "%s %s", (r <= 1.0 ? "time-ok" : "TIME-OVER"), (k / 1024 <= l ? "rss-ok" : "RSS-OVER") }')
    elif [ "${label#encode/msmime}" != "$label" ]; then
        verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.0 ? "time-ok" : "TIME-OVER") }')
    fi
    printf '%-26s %10s %8s %10s %10s %s\n' "$label" "$med" "$ratio" \
        "$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')" "$limit" "$verdict"
done
