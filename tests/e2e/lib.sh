# Helpers of the desktop end-to-end tests; sourced by the test scripts, not run on its own.
#
#   e2e_init FIXTURE           private folders and environment; everything is undone on exit
#   e2e_desktop                Xvfb, a private session bus, openbox and trayer
#   e2e_dovecot DIRVAR PORTVAR USER:PASSWORD...
#                              a private Dovecot in a fresh folder, stopped on exit
#   e2e_oauth_idp [ARG...]     the test identity provider (oauth_idp.py), stopped on exit
#   e2e_dovecot_oauth DIRVAR PORTVAR [--imap ...] USER:PASSWORD...
#                              a private Dovecot that also takes that provider's tokens
#   idp_control NAME [QUERY]   one of the provider's control endpoints
#   a11y_start / a11y_window / a11y_dump
#                              read the program's widgets (labels, edit texts) from outside
#   find_icon, open_menu, menu_layout, click_menu_at
#                              the tray icon and its menu
#
# Every process a script starts goes into PIDS and is stopped in reverse order on exit; the
# temporary folder goes too unless KEEP_ROOT is set (to read its logs after a failure); the
# program under test is PW_PID, stopped first. Every wait is bounded.

PIDS=()
PW_PID=
DOVEDIRS=()
ROOT=
LOGFILE=

fail() {
    local out
    echo "FAIL: $*" >&2
    [ -f "${LOGFILE:-}" ] && sed 's/^/  log: /' "$LOGFILE" >&2
    # What a sanitizer build reported ends the program with its own status: show the report.
    for out in "${ROOT:-/nonexistent}"/*.out; do
        grep -q 'Sanitizer' "$out" 2>/dev/null && head -n 200 "$out" | sed "s|^|  $(basename "$out"): |" >&2
    done
    exit 1
}
E2E_START=${EPOCHREALTIME/./}
# A step, with the seconds since the script started.
step() {
    local us=$((${EPOCHREALTIME/./} - E2E_START))
    printf '== %s (%d.%01ds)\n' "$*" $((us / 1000000)) $((us / 100000 % 10))
}

need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds or SECONDS have passed
# (counted by the clock, so a slow COMMAND does not stretch the wait).
wait_for() {
    local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
    shift
    while :; do
        "$@" && return 0
        [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# gone PID: ended, or only waiting to be reaped (the accessibility registry is not our child).
gone() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat%% *}" = Z ]
}

# stop_pid PID SECONDS: TERM, then KILL when it is still there after SECONDS.
stop_pid() {
    kill -TERM "$1" 2>/dev/null || return 0
    timeout "$2" tail --pid="$1" -f /dev/null 2>/dev/null || kill -KILL "$1" 2>/dev/null
}

e2e_cleanup() {
    local i d
    if [ -n "$PW_PID" ]; then
        # TERM first: the program then removes its single-instance block and endpoint.
        stop_pid "$PW_PID" 3
        wait "$PW_PID" 2>/dev/null
    fi
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null
    done
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        wait_for 5 gone "${PIDS[i]}" || kill -KILL "${PIDS[i]}" 2>/dev/null
    done
    for d in "${DOVEDIRS[@]}"; do
        bash "$FIXTURE" stop "$d" 2>/dev/null
    done
    [ -n "$ROOT" ] && [ -z "${KEEP_ROOT:-}" ] && rm -rf "$ROOT"
    for d in "${DOVEDIRS[@]}"; do
        rm -rf "$d"
    done
}

e2e_init() {
    FIXTURE=$1
    ROOT=$(mktemp -d /tmp/pw-e2e.XXXXXX) || fail "no temporary folder"
    trap e2e_cleanup EXIT
    trap 'exit 1' INT TERM
    export HOME=$ROOT/home XDG_CONFIG_HOME=$ROOT/config XDG_DATA_HOME=$ROOT/data \
        XDG_CACHE_HOME=$ROOT/cache XDG_RUNTIME_DIR=$ROOT/runtime
    mkdir -p "$HOME" "$XDG_CONFIG_HOME/Kestrava" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" \
        "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export QT_QPA_PLATFORM=xcb
    unset SESSION_MANAGER DESKTOP_SESSION XDG_CURRENT_DESKTOP AT_SPI_BUS_ADDRESS
    LOGFILE=
}

# E2E_SCREEN: the screen's size and depth, 1024x768x24 unless set.
e2e_desktop() {
    need_tools Xvfb dbus-daemon openbox trayer xwininfo xprop xdotool
    Xvfb -screen 0 "${E2E_SCREEN:-1024x768x24}" -nolisten tcp -nolisten unix -nolock -displayfd 3 \
        >"$ROOT/xvfb.log" 2>&1 3>"$ROOT/display" &
    PIDS+=($!)
    wait_for 10 test -s "$ROOT/display" || fail "Xvfb did not start"
    export DISPLAY=:$(head -n1 "$ROOT/display")
    wait_for 10 bash -c 'xwininfo -root >/dev/null 2>&1' || fail "display $DISPLAY not ready"

    # Without a StatusNotifierWatcher on the bus Qt docks through XEmbed.
    e2e_session_bus

    start_client openbox wm_up openbox --sm-disable
    start_client trayer tray_up trayer --edge top --align right --widthtype pixel --width 100 \
        --height 32
    # shellcheck disable=SC2034 # for the scripts that restart the tray
    TRAYER_PID=$CLIENT_PID
}
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
tray_up() { xdotool search --class trayer >/dev/null 2>&1; }

# start_client NAME READY COMMAND...: starts an X client (log in $ROOT/NAME.log) and waits until
# READY succeeds. Now and then, on a busy machine, a client started right after the display came
# up cannot open it and ends at once; it is started again then, twice at most.
CLIENT_PID=
start_client() {
    local name=$1 ready=$2 attempt
    shift 2
    for attempt in 1 2 3; do
        "$@" >>"$ROOT/$name.log" 2>&1 &
        CLIENT_PID=$!
        PIDS+=($!)
        wait_for 10 ready_or_gone "$ready" && "$ready" && return 0
        kill -0 "$CLIENT_PID" 2>/dev/null && break
        echo "$name ended at start (attempt $attempt): $(tail -n1 "$ROOT/$name.log")" >&2
    done
    fail "$name did not start: $(cat "$ROOT/$name.log")"
}
ready_or_gone() { "$1" || ! kill -0 "$CLIENT_PID" 2>/dev/null; }

# e2e_dovecot DIRVAR PORTVAR USER:PASSWORD...
e2e_dovecot() {
    local dirvar=$1 portvar=$2 dir port
    shift 2
    # Dovecot's processes run as nobody when we are root: its folder must not sit in ours.
    dir=$(mktemp -d /tmp/pw-e2e-dovecot.XXXXXX) || fail "no temporary folder"
    DOVEDIRS+=("$dir")
    port=$(bash "$FIXTURE" start "$dir" "$@") || fail "dovecot did not start"
    printf -v "$dirvar" '%s' "$dir"
    printf -v "$portvar" '%s' "$port"
}

# e2e_oauth_idp [ARG...]: the test identity provider on 127.0.0.1, on a port of the system's
# choosing (ARG as oauth_idp.py takes them: --user, --expires, --client). IDP_URL is its issuer,
# IDP_PID its process, IDP_LOG the requests it logged (no secrets in it).
E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_oauth_idp() {
    need_tools curl
    IDP_LOG=$ROOT/idp.log
    rm -f "$ROOT/idp.port"
    /usr/bin/python3 "$E2E_LIB_DIR/oauth_idp.py" --port-file "$ROOT/idp.port" --log "$IDP_LOG" \
        "$@" >"$ROOT/idp.out" 2>&1 &
    IDP_PID=$!
    PIDS+=("$IDP_PID")
    wait_for 10 test -s "$ROOT/idp.port" ||
        fail "the identity provider did not start: $(cat "$ROOT/idp.out")"
    IDP_URL=http://127.0.0.1:$(cat "$ROOT/idp.port")
}
# idp_control NAME [QUERY]: asks a control endpoint (expire-access, revoke-refresh, mint, down,
# next-authorization, expires, stats) and prints its answer.
idp_control() { curl -sf --max-time 5 "$IDP_URL/control/$1${2:+?$2}"; }

# e2e_dovecot_oauth DIRVAR PORTVAR [--imap ...] USER:PASSWORD...: as e2e_dovecot, with OAUTHBEARER
# and XOAUTH2 beside the passwords, the tokens checked at the provider's introspection endpoint.
e2e_dovecot_oauth() {
    [ -n "${IDP_URL:-}" ] || fail "e2e_dovecot_oauth needs e2e_oauth_idp first"
    local dirvar=$1 portvar=$2
    shift 2
    e2e_dovecot "$dirvar" "$portvar" --oauth2 "$IDP_URL/introspect" "$@"
}

# e2e_session_bus: a private session bus in $XDG_RUNTIME_DIR/bus. It starts no services by
# itself, so no keyring daemon, watcher or other installed service comes up unasked.
e2e_session_bus() {
    cat >"$ROOT/bus.conf" <<EOF
<busconfig><type>session</type><listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
EOF
    dbus-daemon --config-file="$ROOT/bus.conf" --nofork --nopidfile >"$ROOT/bus.log" 2>&1 &
    PIDS+=($!)
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "dbus-daemon did not start"
}

# e2e_notification_double: a recording notification service on the session bus; what it is
# asked goes to NOTIFY_LOG, notifies prints how many notifications it got, MOCK_PID is its
# process.
has_notification_service() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null |
        grep -q true
}
e2e_notification_double() {
    need_tools gdbus
    /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || fail "python3-dbusmock is not installed"
    NOTIFY_LOG=$ROOT/notify.log
    /usr/bin/python3 -m dbusmock --session --template notification_daemon -l "$NOTIFY_LOG" \
        -p '{"capabilities":"body actions"}' >"$ROOT/mock.log" 2>&1 &
    MOCK_PID=$!
    PIDS+=("$MOCK_PID")
    wait_for 15 has_notification_service ||
        fail "the notification test double did not start: $(cat "$ROOT/mock.log")"
}
notifies() {
    local n
    n=$(grep -c ' Notify ' "$NOTIFY_LOG" 2>/dev/null)
    echo "${n:-0}"
}

# ---- Reading widgets through the accessibility bus ------------------------------------------
# Qt publishes its widgets (names, roles, texts) on the accessibility bus when the session bus
# has an org.a11y.Bus that says accessibility is on. The launcher provides both; its bus daemon
# and the registry it activates are recorded in PIDS too.

A11Y_BUS=

dbus_names() {
    gdbus call --address "$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'"
}
dbus_pid() {
    gdbus call --address "$1" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID "$2" 2>/dev/null |
        grep -o '[0-9][0-9]*' | tail -n1
}
session_has_name() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# Before the program starts: the launcher, with accessibility switched on.
a11y_start() {
    local launcher=/usr/libexec/at-spi-bus-launcher
    [ -x "$launcher" ] || fail "$launcher is not installed (at-spi2-core)"
    session_has_name org.a11y.Bus && fail "the private session bus already has an accessibility bus"
    "$launcher" --launch-immediately --a11y=1 >"$ROOT/a11y.log" 2>&1 &
    local launcher_pid=$!
    PIDS+=("$launcher_pid")
    wait_for 10 session_has_name org.a11y.Bus || fail "the accessibility bus did not start"
    A11Y_BUS=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
        --method org.a11y.Bus.GetAddress | sed -E "s/^\('(.*)',\)$/\1/")
    [ -n "$A11Y_BUS" ] || fail "no address of the accessibility bus"
    local daemon
    daemon=$(ps -o pid= --ppid "$launcher_pid" | tr -d ' ' | head -n1)
    [ -n "$daemon" ] && PIDS+=("$daemon")
}

# The program's connection on the accessibility bus, found by its process id; it also records
# the registry the program's registration activated (it is not our child).
A11Y_APP=
a11y_find_app() {
    local n p
    A11Y_APP=
    for n in $(dbus_names "$A11Y_BUS"); do
        p=$(dbus_pid "$A11Y_BUS" "$n")
        [ "$p" = "$1" ] && A11Y_APP=$n
    done
    [ -n "$A11Y_APP" ]
}
a11y_record_registry() {
    local owner pid
    owner=$(gdbus call --address "$A11Y_BUS" --dest org.freedesktop.DBus \
        --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetNameOwner \
        org.a11y.atspi.Registry 2>/dev/null | grep -o "':1\.[0-9]*'" | tr -d "'")
    [ -n "$owner" ] || return 1
    pid=$(dbus_pid "$A11Y_BUS" "$owner")
    [ -n "$pid" ] && PIDS+=("$pid")
}

a11y_call() {
    local path=$1
    shift
    gdbus call --address "$A11Y_BUS" --dest "$A11Y_APP" --object-path "$path" --method "$@" 2>/dev/null
}
a11y_children() {
    a11y_call "$1" org.a11y.atspi.Accessible.GetChildren |
        grep -o "'/org/a11y/atspi/accessible/[^']*'" | tr -d "'" |
        grep -v '^/org/a11y/atspi/accessible/root$'
}
# The first value of a reply, e.g. (<'text'>,) or ('text',), unquoted.
a11y_value() { sed -E "s/^\(<?'(.*)'>?,\)$/\1/"; }
a11y_name() { a11y_call "$1" org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name | a11y_value; }
a11y_role() { a11y_call "$1" org.a11y.atspi.Accessible.GetRoleName | a11y_value; }
a11y_text() { a11y_call "$1" org.a11y.atspi.Text.GetText -- 0 -1 | a11y_value; }

# a11y_window TITLE: the path of the program's top-level window with that accessible name.
a11y_window() {
    local w
    for w in $(a11y_children /org/a11y/atspi/accessible/root); do
        [ "$(a11y_name "$w")" = "$1" ] && { echo "$w"; return 0; }
    done
    return 1
}

# a11y_dump PATH: one line "role|name|text" for each widget below PATH (text for edit boxes).
a11y_dump() {
    local c role text
    for c in $(a11y_children "$1"); do
        role=$(a11y_role "$c")
        text=
        [ "$role" = text ] && text=$(a11y_text "$c")
        echo "$role|$(a11y_name "$c")|$text"
        a11y_dump "$c"
    done
}

# ---- The tray icon and its menu ----------------------------------------------------------

# The program's icon window embedded in trayer: its parent chain leads to the tray, not to a
# window manager frame.
find_icon() {
    local w parent rootwin
    rootwin=$(xwininfo -root | awk '/Window id:/ {print $4}')
    for w in $(xdotool search --class postwatch 2>/dev/null); do
        parent=$(xwininfo -tree -id "$w" 2>/dev/null | awk '/Parent window id:/ {print $4}')
        if [ -n "$parent" ] && [ "$((parent))" != "$((rootwin))" ] &&
            xwininfo -id "$w" | grep -q 'Map State: IsViewable'; then
            local p=$parent tray t
            tray=$(xdotool search --class trayer | tr '\n' ' ')
            while [ -n "$p" ] && [ "$((p))" != "$((rootwin))" ]; do
                for t in $tray; do [ "$((p))" = "$((t))" ] && { echo "$w"; return 0; }; done
                p=$(xwininfo -tree -id "$p" 2>/dev/null | awk '/Parent window id:/ {print $4}')
            done
        fi
    done
    return 1
}

# The open tray menu: a visible override-redirect window of ours that is not the icon.
find_menu() {
    local w h
    for w in $(xdotool search --onlyvisible --class postwatch 2>/dev/null); do
        [ "$w" = "$ICON" ] && continue
        if xwininfo -id "$w" | grep -q 'Override Redirect State: yes'; then
            h=$(xwininfo -id "$w" | awk '/Height:/ {print $2}')
            [ "$h" -gt 60 ] && { echo "$w"; return 0; }
        fi
    done
    return 1
}
open_menu() {
    MENU=
    xdotool mousemove --window "$ICON" 11 15 click 3
    for _ in $(seq 1 50); do
        MENU=$(find_menu) && break
        sleep 0.1
    done
    [ -n "$MENU" ]
}
# Rows of the menu's separators, found in a column near its right edge, where no text is drawn.
# The menu: Show Open-Mail-Reader | Start Stop | Options Check Now | Exit.
SEPS=()
menu_layout() {
    read -r MX MY MW MH < <(xwininfo -id "$MENU" |
        awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
             /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
    import -window "$MENU" "$ROOT/menu-now.png" || return 1
    local col=$((MW - 6))
    mapfile -t ROWS < <(convert "$ROOT/menu-now.png" -crop "1x${MH}+${col}+0" +repage -depth 8 txt:- |
        awk -F'[ ,:]+' 'NR > 1 {print $2, $0}' | sed -E 's/^([0-9]+) .*(#[0-9A-Fa-f]{6}).*/\1 \2/')
    local bg
    bg=$(printf '%s\n' "${ROWS[@]}" | awk '{print $2}' | sort | uniq -c | sort -rn | awk 'NR==1 {print $2}')
    SEPS=()
    local prev=-10 row y c
    for row in "${ROWS[@]}"; do
        read -r y c <<<"$row"
        [ "$y" -lt 4 ] || [ "$y" -gt $((MH - 5)) ] && continue
        if [ "$c" != "$bg" ]; then
            [ $((y - prev)) -gt 2 ] && SEPS+=("$y")
            prev=$y
        fi
    done
    [ "${#SEPS[@]}" -eq 3 ]
}
click_menu_at() { xdotool mousemove "$((MX + MW / 3))" "$((MY + $1))" sleep 0.2 click 1; }

# quit_instance: --quit asks the instance started as $PW_PID to end; it must, with status 0.
quit_instance() {
    local rc
    timeout 15 "$POSTWATCH" --quit >"$ROOT/quit.out" 2>&1 || fail "--quit failed: $(cat "$ROOT/quit.out")"
    wait_for 10 gone "$PW_PID" || fail "the instance did not end"
    wait "$PW_PID"
    rc=$?
    PW_PID=
    [ "$rc" -eq 0 ] || fail "the instance exited with $rc"
}

# write_settings PORT: the settings file of a prepared first run (service starts by itself, log to
# file on, mailbox "user" on 127.0.0.1:PORT with the password "secret"), kept at mode 0600.
write_settings() {
    local scrambled
    scrambled=$("$SCRAMBLE" secret) || fail "cannot scramble the password"
    cat >"$XDG_CONFIG_HOME/Kestrava/Postwatch.conf" <<CONF
[Options]
AutoStart=1
Log%20to%20file=1
Show%20Next%20Check=1
Tick%20Count=10

[Email]
Server=127.0.0.1:$1
User%20Name=user
Password=$scrambled
CONF
    chmod 600 "$XDG_CONFIG_HOME/Kestrava/Postwatch.conf"
}

# Windows and the settings file. visible_window TITLE: our shown window of that title.
visible_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1; }
window_size() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
# focus WINDOW: waits for the window manager to give it the keyboard, asks once when it does not.
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
focus() {
    wait_for 2 is_active "$1" && return 0
    xdotool windowactivate "$1" 2>/dev/null
    wait_for 5 is_active "$1"
}
# up TITLE VAR: waits for our window of that title and gives it the keyboard.
up() {
    local w=
    for _ in $(seq 1 100); do
        w=$(visible_window "$1") && [ -n "$w" ] && break
        sleep 0.1
    done
    [ -n "$w" ] || fail "the $1 window did not open"
    focus "$w" || fail "the $1 window did not get the keyboard"
    printf -v "$2" '%s' "$w"
}
closed() { ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
# conf_value GROUP KEY / conf_has GROUP KEY: a value of the settings file $CONF.
conf_value() {
    sed -n "/^\[$1\]/,/^\[/p" "$CONF" | sed -n "s/^$2=//p" | tail -n1 | tr -d '\r' |
        sed -E 's/^"(.*)"$/\1/'
}
conf_has() { sed -n "/^\[$1\]/,/^\[/p" "$CONF" | grep -q "^$2="; }
# conf_settled: $CONF stays unchanged for half a second.
conf_settled() {
    local before
    before=$(cat "$CONF")
    sleep 0.5
    [ "$(cat "$CONF")" = "$before" ]
}
# stored_when CHECK...: Options writes once its window has gone; waits for CHECK to hold, then for
# $CONF to settle, so the checks after it see every write.
stored_when() { wait_for 10 "$@" && wait_for 10 conf_settled; }

# exit_from_tray_menu: Exit from the tray menu must end the program with 0.
exit_from_tray_menu() {
    step "Exit from the tray menu"
    open_menu || fail "the tray menu did not open"
    sleep 0.3
    menu_layout || fail "menu layout not recognised"
    click_menu_at "$(((SEPS[2] + MH) / 2))"
    wait_for 10 gone "$PW_PID" || fail "Exit did not end the program"
    local rc=0
    wait "$PW_PID" || rc=$?
    PW_PID=
    [ "$rc" -eq 0 ] || fail "postwatch exited with $rc"
}

# count TEXT: how many lines of the activity log $LOGFILE are TEXT (0 without the file);
# at_least TEXT N: at least N of them.
count() {
    local n
    n=$(grep -c -- " - $1"$'\r'"\$" "$LOGFILE" 2>/dev/null)
    echo "${n:-0}"
}
at_least() { [ "$(count "$1")" -ge "$2" ]; }
