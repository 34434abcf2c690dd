#!/bin/bash
# A private Dovecot POP3 (or IMAP) server on 127.0.0.1 for tests, with no system configuration.
#
#   dovecot-fixture.sh start DIR USER:PASSWORD...   starts it, prints the port
#   dovecot-fixture.sh start DIR --tls CERT KEY USER:PASSWORD...
#                                                   the same with TLS required: STLS on the
#                                                   first port, TLS from the first byte on a
#                                                   second; prints "PORT TLSPORT"
#   dovecot-fixture.sh start DIR --imap [--proxied] [--tls CERT KEY] USER:PASSWORD...
#                                                   the same with IMAP in place of POP3
#                                                   (STARTTLS on the first port with --tls);
#                                                   --proxied: the first port takes a PROXY
#                                                   header first, so a relay can name another
#                                                   source than loopback (which Dovecot would
#                                                   count as secure)
#   dovecot-fixture.sh start DIR --oauth2 URL [--imap ...] USER:PASSWORD...
#                                                   beside the passwords, OAUTHBEARER and
#                                                   XOAUTH2 with bearer tokens checked at the
#                                                   introspection endpoint URL (RFC 7662)
#   dovecot-fixture.sh add DIR USER FILE            delivers FILE (CR LF lines) as a new message
#   dovecot-fixture.sh seen DIR USER                marks one unseen message seen
#   dovecot-fixture.sh stop DIR                     stops it and waits until it is gone
#
# DIR is created and holds everything: configuration, users, mailboxes, sockets, logs. Running
# as root, the server's processes and the mailboxes belong to "nobody"; otherwise to the caller.
set -eu

DOVECOT=${DOVECOT:-/usr/sbin/dovecot}

die() {
    echo "dovecot-fixture: $*" >&2
    exit 1
}

mail_owner() {
    if [ "$(id -u)" = 0 ]; then
        echo "nobody $(id -gn nobody) $(id -u nobody) $(id -g nobody)"
    else
        echo "$(id -un) $(id -gn) $(id -u) $(id -g)"
    fi
}

write_config() {
    local dir=$1 port=$2 tls_port=${3:-} protocol=${4:-pop3} proxied=${5:-} oauth2=${6:-}
    read -r user group uid gid <<<"$(mail_owner)"
    local ssl="ssl = no
disable_plaintext_auth = no" pop3s=""
    if [ -n "$tls_port" ]; then
        # Dovecot counts a loopback connection as secure, so a plain login from 127.0.0.1 still
        # passes; the tests check on the client side that TLS was in use.
        ssl="ssl = required
disable_plaintext_auth = yes
ssl_cert = <$dir/tls/cert.pem
ssl_key = <$dir/tls/key.pem
ssl_min_protocol = TLSv1.2"
        pop3s="  inet_listener ${protocol}s {
    address = 127.0.0.1
    port = $tls_port
    ssl = yes
  }"
    fi
    local haproxy="" trusted=""
    if [ -n "$proxied" ]; then
        haproxy="    haproxy = yes"
        trusted="haproxy_trusted_networks = 127.0.0.1"
    fi
    local mechanisms=plain passdbs="passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}"
    if [ -n "$oauth2" ]; then
        mechanisms="plain xoauth2 oauthbearer"
        # Each mechanism goes to its own password database: passwords to the users file, bearer
        # tokens to the provider, which must call them active and name the user.
        passdbs="passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u $dir/users
}
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf
}"
        cat >"$dir/oauth2.conf" <<OAUTH
introspection_mode = post
introspection_url = $oauth2
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
OAUTH
        chmod 644 "$dir/oauth2.conf"
    fi
    cat >"$dir/dovecot.conf" <<CONF
protocols = $protocol
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/log/dovecot.log
info_log_path = $dir/log/dovecot.log
$ssl
auth_mechanisms = $mechanisms
auth_failure_delay = 0
$trusted
default_internal_user = $user
default_internal_group = $group
default_login_user = $user
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
$passdbs
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
service $protocol-login {
  inet_listener $protocol {
    address = 127.0.0.1
    port = $port
$haproxy
  }
$pop3s
  chroot =
}
# No auth penalty: the tests fail logins on purpose and must not slow down the ones after.
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
}

can_connect() {
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

cmd_start() {
    local dir=$1
    shift
    [ -x "$DOVECOT" ] || die "$DOVECOT not found"
    mkdir -p "$dir/run" "$dir/state" "$dir/log" "$dir/mail"
    chmod 755 "$dir"
    local tls="" protocol=pop3 proxied="" oauth2=""
    if [ "${1:-}" = --oauth2 ]; then
        [ $# -ge 2 ] || die "usage: $0 start DIR --oauth2 URL ..."
        oauth2=$2
        shift 2
    fi
    if [ "${1:-}" = --imap ]; then
        protocol=imap
        shift
    fi
    if [ "${1:-}" = --proxied ]; then
        proxied=1
        shift
    fi
    if [ "${1:-}" = --tls ]; then
        [ $# -ge 3 ] || die "usage: $0 start DIR --tls CERT KEY USER:PASSWORD..."
        mkdir -p "$dir/tls"
        chmod 700 "$dir/tls"
        cp "$2" "$dir/tls/cert.pem"
        cp "$3" "$dir/tls/key.pem"
        chmod 600 "$dir/tls/key.pem"
        tls=1
        shift 3
    fi
    read -r user group uid gid <<<"$(mail_owner)"
    : >"$dir/users"
    local spec name pass
    for spec in "$@"; do
        name=${spec%%:*}
        pass=${spec#*:}
        echo "$name:{PLAIN}$pass:$uid:$gid::$dir/mail/$name::" >>"$dir/users"
        mkdir -p "$dir/mail/$name/new" "$dir/mail/$name/cur" "$dir/mail/$name/tmp"
    done
    chmod 644 "$dir/users"
    chown -R "$uid:$gid" "$dir/mail"

    local attempt port tls_port=""
    for attempt in 1 2 3 4 5 6 7 8; do
        port=$((20000 + (RANDOM * 32768 + RANDOM + $$ + attempt) % 40000))
        can_connect "$port" && continue
        if [ -n "$tls" ]; then
            tls_port=$((20000 + (port - 20000 + 1 + RANDOM % 1000) % 40000))
            can_connect "$tls_port" && continue
        fi
        write_config "$dir" "$port" "$tls_port" "$protocol" "$proxied" "$oauth2"
        if "$DOVECOT" -c "$dir/dovecot.conf" 2>>"$dir/log/start.log"; then
            local i
            for i in $(seq 1 100); do
                if can_connect "$port" && { [ -z "$tls_port" ] || can_connect "$tls_port"; }; then
                    echo "$port${tls_port:+ $tls_port}"
                    return 0
                fi
                sleep 0.05
            done
            cmd_stop "$dir"
        fi
    done
    cat "$dir/log/start.log" "$dir/log/dovecot.log" >&2 2>/dev/null || true
    die "could not start dovecot"
}

cmd_add() {
    local dir=$1 name=$2 file=$3
    local box="$dir/mail/$name"
    [ -d "$box/new" ] || die "no mailbox for $name"
    local base
    base="$(date +%s).M$RANDOM$RANDOM.P$$.fixture"
    cp "$file" "$box/tmp/$base"
    chown --reference="$box" "$box/tmp/$base"
    mv "$box/tmp/$base" "$box/new/$base"
}

# The first message without the seen flag gets it, as a mail reader would set it: a message
# still in new/ moves to cur/ with the flag, one in cur/ gets the flag added to its name.
cmd_seen() {
    local dir=$1 name=$2
    local box="$dir/mail/$name" f base flags
    for f in "$box"/new/* "$box"/cur/*; do
        [ -f "$f" ] || continue
        base=$(basename "$f")
        flags=""
        case $base in
        *:2,*) flags=${base##*:2,} base=${base%%:2,*} ;;
        esac
        case $flags in *S*) continue ;; esac
        flags=$(printf '%s' "${flags}S" | fold -w1 | sort | tr -d '\n')
        mv "$f" "$box/cur/$base:2,$flags"
        return 0
    done
    die "no unseen message for $name"
}

cmd_stop() {
    local dir=$1
    local pidfile="$dir/run/master.pid"
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    # The whole process group at once: the master alone waits for its children to wind down,
    # which takes seconds when they are still starting up.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 1 200); do
        # Gone, or only waiting to be reaped by its parent (not us: it runs as a daemon).
        if gone "$pid"; then
            kill -KILL -- "-$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.02
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
}

gone() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}

case "${1:-}" in
start)
    [ $# -ge 2 ] || die "usage: $0 start DIR USER:PASSWORD..."
    shift
    cmd_start "$@"
    ;;
add)
    [ $# -eq 4 ] || die "usage: $0 add DIR USER FILE"
    shift
    cmd_add "$@"
    ;;
seen)
    [ $# -eq 3 ] || die "usage: $0 seen DIR USER"
    shift
    cmd_seen "$@"
    ;;
stop)
    [ $# -eq 2 ] || die "usage: $0 stop DIR"
    cmd_stop "$2"
    ;;
*)
    die "usage: $0 start|add|seen|stop DIR ..."
    ;;
esac
