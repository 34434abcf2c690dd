# Sourced by the benchmarks that time a tool as a whole process against a loopback server.
# shellcheck shell=bash

# require_built BUILD_DIR TOOL SERVER: both must be built there.
require_built() {
    [ -x "$2" ] && [ -x "$3" ] ||
        { echo "build $(basename "$2") and $(basename "$3") in $1 first" >&2; exit 1; }
    [ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
}

# start_server SERVER: runs it until the script ends and sets host to the HOST:PORT it printed.
start_server() {
    exec 3< <("$1")
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true' EXIT
    # shellcheck disable=SC2034 # read by the script that sources this
    read -r host <&3
}

# ms START END: milliseconds between two $EPOCHREALTIME readings.
ms() { awk -v s="$1" -v e="$2" 'BEGIN { print (e - s) * 1000 }'; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END { if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2 }'; }

# rss COMMAND...: its peak resident memory in kB.
rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'; }
