#!/bin/sh
# Runs a test program where the name dual.test resolves to ::1 and then 127.0.0.1: inside a
# private mount namespace whose /etc/hosts is a copy with that name added. The machine's own
# file is never touched. Needs root (or the right to unshare); skips otherwise.
# Usage: dualstack.sh PROGRAM [ARGS...]
set -eu
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: a private mount namespace needs root and unshare"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{ printf '::1 dual.test\n127.0.0.1 dual.test\n'; cat /etc/hosts; } >"$dir/hosts"
if ! unshare -m sh -c "mount --bind '$dir/hosts' /etc/hosts" 2>"$dir/err"; then
    echo "skipped: cannot bind-mount a hosts file in a private namespace: $(cat "$dir/err")"
    exit 77
fi
POSTWATCH_DUAL_HOST=dual.test unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' \
    "$dir/hosts" "$@"
