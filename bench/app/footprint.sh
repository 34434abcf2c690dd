#!/bin/bash
# Footprint of the real program under Xvfb with trayer as the tray:
#   - time from start to the "Service started" line of the log file,
#   - resident memory while waiting,
#   - CPU time used while waiting (per minute).
#
#   bench/app/footprint.sh [--minutes N] [--mailboxes N] [--dovecot] [PATH/TO/postwatch]
#
# The program starts with AutoStart on and log to file on; its check at start has no password
# and fails at once, then it waits for the next check 10 minutes later. Goals: at most 0.5 s to
# the first line, at most 40 MB resident, at most 0.1 s of CPU per minute of waiting. With
# --mailboxes N (N > 1) the settings hold N mailboxes, all checked at start the same way; the
# resident goal is then 45 MB. With --dovecot every mailbox is a user of a private Dovecot with
# one message, so each check at start really logs in (needs the test build's postwatch_scramble
# beside the binary's build, or POSTWATCH_SCRAMBLE).
set -u

MINUTES=2
MAILBOXES=1
DOVECOT=
POSTWATCH=
while [ $# -gt 0 ]; do
    case "$1" in
    --minutes) MINUTES=$2; shift 2 ;;
    --minutes=*) MINUTES=${1#*=}; shift ;;
    --mailboxes) MAILBOXES=$2; shift 2 ;;
    --mailboxes=*) MAILBOXES=${1#*=}; shift ;;
    --dovecot) DOVECOT=1; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) POSTWATCH=$1; shift ;;
    esac
done
HERE=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "$POSTWATCH" ] || POSTWATCH=$HERE/build/release/app/postwatch
[ -x "$POSTWATCH" ] || POSTWATCH=$HERE/build/debug/app/postwatch
[ -x "$POSTWATCH" ] || { echo "postwatch binary not found; give its path" >&2; exit 2; }

ROOT=$(mktemp -d /tmp/pw-bench.XXXXXX)
PIDS=()
PW_PID=
DOVEDIR=
cleanup() {
    local i
    if [ -n "$PW_PID" ]; then
        # TERM first: the program then removes its single-instance block and endpoint.
        kill -TERM "$PW_PID" 2>/dev/null
        timeout 3 tail --pid="$PW_PID" -f /dev/null 2>/dev/null || kill -KILL "$PW_PID" 2>/dev/null
        wait "$PW_PID" 2>/dev/null
    fi
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null; done
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        timeout 5 tail --pid="${PIDS[i]}" -f /dev/null 2>/dev/null || kill -KILL "${PIDS[i]}" 2>/dev/null
    done
    [ -n "$DOVEDIR" ] && bash "$HERE/tests/support/dovecot-fixture.sh" stop "$DOVEDIR" 2>/dev/null
    [ -n "$DOVEDIR" ] && rm -rf "$DOVEDIR"
    rm -rf "$ROOT"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {
    local limit=$(($1 * 10)) i
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

export HOME=$ROOT/home XDG_CONFIG_HOME=$ROOT/config XDG_DATA_HOME=$ROOT/data \
    XDG_CACHE_HOME=$ROOT/cache XDG_RUNTIME_DIR=$ROOT/runtime QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Kestrava" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -screen 0 1024x768x24 -nolisten tcp -nolisten unix -nolock -displayfd 3 \
    >"$ROOT/xvfb.log" 2>&1 3>"$ROOT/display" &
PIDS+=($!)
wait_for 10 test -s "$ROOT/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$ROOT/display")
dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" >/dev/null 2>&1 &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
trayer --edge top --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 &
PIDS+=($!)
wait_for 10 bash -c 'xdotool search --class trayer >/dev/null 2>&1' || { echo "no tray" >&2; exit 1; }

SERVER=127.0.0.1:1
PASSWORD=
if [ -n "$DOVECOT" ]; then
    SCRAMBLE=${POSTWATCH_SCRAMBLE:-$(dirname "$(dirname "$POSTWATCH")")/tests/e2e/postwatch_scramble}
    [ -x "$SCRAMBLE" ] || { echo "no postwatch_scramble at $SCRAMBLE" >&2; exit 2; }
    FIXTURE=$HERE/tests/support/dovecot-fixture.sh
    DOVEDIR=$(mktemp -d /tmp/pw-bench-dovecot.XXXXXX)
    users=()
    for ((n = 1; n <= MAILBOXES; n++)); do users+=("box$n:secret"); done
    PORT=$(bash "$FIXTURE" start "$DOVEDIR" "${users[@]}") || { echo "dovecot did not start" >&2; exit 1; }
    printf 'From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n' >"$ROOT/msg"
    for ((n = 1; n <= MAILBOXES; n++)); do bash "$FIXTURE" add "$DOVEDIR" "box$n" "$ROOT/msg"; done
    SERVER=127.0.0.1:$PORT
    PASSWORD=$("$SCRAMBLE" secret)
fi

# Without --dovecot there is no password: each check at start fails at once, before any
# connection.
cat >"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf" <<CONF
[Options]
AutoStart=1
Log%20to%20file=1
Tick%20Count=10
[Email]
Server=$SERVER
User%20Name=box1
Password=$PASSWORD
CONF
for ((n = 2; n <= MAILBOXES; n++)); do
    printf '[Mailbox%d]\nName=Box %d\nEnabled=1\nServer=%s\nUser%%20Name=box%d\nPassword=%s\n' \
        "$n" "$n" "$SERVER" "$n" "$PASSWORD" >>"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
done
LOG=$XDG_DATA_HOME/Kestrava/Postwatch/logs/$(date +%Y%m%d).txt

START=$(date +%s%N)
"$POSTWATCH" >"$ROOT/postwatch.out" 2>&1 &
PW_PID=$!
FIRST=
for _ in $(seq 1 4000); do
    if grep -q ' - Service started' "$LOG" 2>/dev/null; then
        FIRST=$(date +%s%N)
        break
    fi
    sleep 0.002
done
[ -n "$FIRST" ] || { echo "no \"Service started\" line within 8 s" >&2; exit 1; }
ended() { [ "$(grep -c ' - \(.*: \)\?Checking terminated' "$LOG")" -ge "$MAILBOXES" ]; }
wait_for 10 ended || { echo "the checks at start did not end" >&2; exit 1; }

TCK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PW_PID/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PW_PID/status"; }
sleep 3 # let start-up work settle before the waiting is measured
T0=$(cpu_ticks)
RSS0=$(rss_kb)
sleep $((MINUTES * 60))
kill -0 "$PW_PID" 2>/dev/null || { echo "postwatch ended while waiting" >&2; exit 1; }
T1=$(cpu_ticks)
RSS1=$(rss_kb)
CHECKS=$(grep -c ' - \([^:]*: \)\?\(Logging in to\|Error checking mail\)' "$LOG")

GOAL_MB=40
[ "$MAILBOXES" -gt 1 ] && GOAL_MB=45
awk -v start="$START" -v first="$FIRST" -v t0="$T0" -v t1="$T1" -v tck="$TCK" -v m="$MINUTES" \
    -v r0="$RSS0" -v r1="$RSS1" -v bin="$POSTWATCH" -v boxes="$MAILBOXES" -v goal="$GOAL_MB" 'BEGIN {
    s = (first - start) / 1e9
    cpu = (t1 - t0) / tck
    printf "binary                        %s\n", bin
    printf "mailboxes                     %d\n", boxes
    printf "start to \"Service started\"    %.3f s   (goal <= 0.5 s)\n", s
    printf "resident while waiting        %.1f MB at start of wait, %.1f MB after %d min (goal <= %d MB)\n", r0 / 1024, r1 / 1024, m, goal
    printf "CPU while waiting             %.2f s in %d min = %.3f s/min (goal <= 0.1 s/min)\n", cpu, m, cpu / m
}'
echo "log lines written: $(wc -l <"$LOG") (checks started: $CHECKS," \
    "messages counted: $(grep -c ' messages waiting' "$LOG"))"
