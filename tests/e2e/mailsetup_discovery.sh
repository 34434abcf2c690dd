#!/bin/bash
# mailsetup against a private stand-in of the internet: its own network and mount namespace with
# a DNS server (dnsmasq) for the test domains, HTTPS servers with a test authority for the
# configuration files, and one private Dovecot (IMAP and POP3) as the servers found.
#
#   mailsetup_discovery.sh MAILSETUP WORKDIR
#
# Needs root (the namespace, ports 53, 443, 993...); skips with 77 otherwise.
set -u
MAILSETUP=$(realpath "$1")
WORK=$(realpath "$2")
PY=/usr/bin/python3
if [ -z "${IN_NAMESPACE:-}" ]; then
    for tool in unshare ip dnsmasq dig openssl $PY /usr/sbin/dovecot; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool missing"; exit 77; }
    done
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root for the namespace"; exit 77; }
    unshare --net --mount true 2>/dev/null || { echo "SKIP: no namespaces here"; exit 77; }
    IN_NAMESPACE=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi

ROOT=$(mktemp -d "$WORK/mailsetup.XXXXXX")
chmod 755 "$ROOT"
PIDS=()
cleanup() {
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[i]}" 2>/dev/null
    done
    [ -f "$ROOT/dovecot/run/master.pid" ] && kill "$(cat "$ROOT/dovecot/run/master.pid")" 2>/dev/null
    wait 2>/dev/null
    [ -n "${KEEP_ROOT:-}" ] || rm -rf "$ROOT"
}
trap cleanup EXIT
FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }

# ---- Network: loopback with the servers' addresses, and one outside 127/8 (see AI_ADDRCONFIG)
ip link set lo up
for a in 127.0.0.20 127.0.0.30 127.0.0.31 127.0.0.32 127.0.0.53 127.0.0.54; do
    ip addr add "$a/8" dev lo 2>/dev/null
done
ip addr add 192.0.2.10/32 dev lo
echo "nameserver 127.0.0.53
options timeout:1 attempts:1" >"$ROOT/resolv.conf"
echo "127.0.0.1 localhost" >"$ROOT/hosts"
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
mount --bind "$ROOT/hosts" /etc/hosts

# ---- Certificates: the test authority, a server certificate for every name, and a stranger's
NAMES="imap.mailhost.test mailhost.test autoconfig.cfg.test wk.test autoconfig.provider.test
provider.test imap.guess.test imap.srvno.test autoconfig.dead.test autoconfig.http.test
autoconfig.badcert.test"
san=$(for n in $NAMES; do printf 'DNS:%s,' "$n"; done)
san=${san%,}
cd "$ROOT" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA -keyout ca.key -out ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\n' "$san" >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout bad.key \
    -out bad.pem -addext "subjectAltName=$san" 2>/dev/null
export SSL_CERT_FILE=$ROOT/ca.pem
unset SSL_CERT_DIR

# ---- DNS
# Names exactly (host-record), SRV with "." for "not offered", an MX at a provider.
DNS_ARGS=(--no-resolv --no-hosts --no-daemon --bind-interfaces --listen-address=127.0.0.53
    --port=53 --log-queries --log-facility="$ROOT/dns.log" --user=root
    --host-record=imap.mailhost.test,127.0.0.20 --host-record=mailhost.test,127.0.0.20
    --host-record=autoconfig.cfg.test,127.0.0.30 --host-record=wk.test,127.0.0.30
    --host-record=autoconfig.provider.test,127.0.0.30 --host-record=provider.test,127.0.0.30
    --host-record=autoconfig.dead.test,127.0.0.30 --host-record=dead-host.test,127.0.0.99
    --host-record=autoconfig.http.test,127.0.0.31 --host-record=autoconfig.badcert.test,127.0.0.32
    --host-record=imap.guess.test,127.0.0.20 --host-record=imap.srvno.test,127.0.0.20
    --srv-host=_imaps._tcp.srv.test,imap.mailhost.test,993,0,10
    --srv-host=_pop3._tcp.srv.test,mailhost.test,110,0,10
    --srv-host=_imaps._tcp.srvno.test --srv-host=_imap._tcp.srvno.test
    --srv-host=_pop3s._tcp.srvno.test --srv-host=_pop3._tcp.srvno.test
    --mx-host=mx.test,mx1.provider.test,10)
dnsmasq "${DNS_ARGS[@]}" 2>"$ROOT/dnsmasq.err" &
PIDS+=($!)

# ---- The configuration files, by host name
mkdir -p www
config() { # HOST PORT TYPE SOCKET [HOST PORT TYPE SOCKET]...
    echo '<?xml version="1.0"?><clientConfig version="1.1"><emailProvider id="x">'
    while [ $# -ge 4 ]; do
        echo "<incomingServer type=\"$3\"><hostname>$1</hostname><port>$2</port>"
        echo "<socketType>$4</socketType><username>%EMAILLOCALPART%</username>"
        echo "<authentication>password-cleartext</authentication></incomingServer>"
        shift 4
    done
    echo '</emailProvider></clientConfig>'
}
config imap.mailhost.test 993 imap SSL mailhost.test 995 pop3 SSL >www/autoconfig.cfg.test
config mailhost.test 143 imap STARTTLS >www/wk.test
config imap.mailhost.test 993 imap SSL >www/autoconfig.provider.test
config dead-host.test 993 imap SSL mailhost.test 110 pop3 STARTTLS >www/autoconfig.dead.test
config imap.mailhost.test 993 imap SSL >www/autoconfig.http.test
config imap.mailhost.test 993 imap SSL >www/autoconfig.badcert.test
cat >web.py <<'PY'
import http.server, os, ssl, sys
addr, port, cert, key, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "www")
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0]
        with open(log, "a") as f:
            f.write(host + self.path + "\n")
        wanted = (self.path.startswith("/mail/config-v1.1.xml") or
                  self.path == "/.well-known/autoconfig/mail/config-v1.1.xml")
        path = os.path.join(root, host)
        if not wanted or not os.path.exists(path):
            self.send_error(404)
            return
        body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer((addr, port), H)
if cert != "-":
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(cert, key)
    s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
PY
$PY web.py 127.0.0.30 443 server.pem server.key "$ROOT/https.log" 2>"$ROOT/web1.err" &
PIDS+=($!)
# Plain HTTP only: the configuration there must never be read.
$PY web.py 127.0.0.31 80 - - "$ROOT/http.log" 2>"$ROOT/web2.err" &
PIDS+=($!)
$PY web.py 127.0.0.32 443 bad.pem bad.key "$ROOT/badcert.log" 2>"$ROOT/web3.err" &
PIDS+=($!)

# ---- Dovecot: IMAP and POP3 on the standard ports of 127.0.0.20, TLS required
mkdir -p dovecot/run dovecot/state dovecot/log dovecot/mail
chmod 755 dovecot
echo "jo:{PLAIN}secret::::::" >dovecot/users
cat >dovecot/dovecot.conf <<CONF
protocols = imap pop3
listen = 127.0.0.20
base_dir = $ROOT/dovecot/run
state_dir = $ROOT/dovecot/state
log_path = $ROOT/dovecot/log/dovecot.log
ssl = required
ssl_cert = <$ROOT/server.pem
ssl_key = <$ROOT/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
first_valid_uid = 1
mail_location = maildir:$ROOT/dovecot/mail/%u
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $ROOT/dovecot/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $ROOT/dovecot/users
}
service imap-login {
  chroot =
}
service pop3-login {
  chroot =
}
CONF
chmod 644 server.key dovecot/users
/usr/sbin/dovecot -c "$ROOT/dovecot/dovecot.conf" </dev/null >"$ROOT/dovecot.out" 2>&1

up() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
for _ in $(seq 100); do
    up 127.0.0.20 993 && up 127.0.0.20 110 && up 127.0.0.30 443 && up 127.0.0.31 80 &&
        up 127.0.0.32 443 && [ -n "$(dig +short +time=1 +tries=1 @127.0.0.53 mailhost.test 2>/dev/null)" ] && break
    sleep 0.1
done
up 127.0.0.20 993 || { cat "$ROOT/dovecot.out" "$ROOT"/dovecot/log/* 2>/dev/null; fail "Dovecot did not start"; exit 1; }

# ---- The table: address, expected exit status, expected lines (sorted, "|" between them)
run() { # NAME ADDRESS STATUS EXPECTED
    local out status before=$FAILED
    FAILED=0
    out=$("$MAILSETUP" --timeout 20 "$2" 2>"$ROOT/err.txt")
    status=$?
    [ "$status" = "$3" ] || fail "$1: exit $status, expected $3 ($(cat "$ROOT/err.txt"))"
    local got
    got=$(printf '%s\n' "$out" | sed '/^$/d' | paste -sd'|')
    [ "$got" = "$4" ] || fail "$1: got '$got', expected '$4'"
    [ "$FAILED" = 0 ] && echo "ok: $1"
    [ "$before" = 0 ] || FAILED=1
}
run "config file" jo@cfg.test 0 \
    "imap imap.mailhost.test 993 SSL/TLS jo password config-file|pop3 mailhost.test 995 SSL/TLS jo password config-file"
run ".well-known" jo@wk.test 0 "imap mailhost.test 143 STARTTLS jo password well-known"
run "SRV only" jo@srv.test 0 \
    "imap imap.mailhost.test 993 SSL/TLS jo@srv.test password srv|pop3 mailhost.test 110 STARTTLS jo@srv.test password srv"
run "SRV says not offered" jo@srvno.test 1 ""
run "MX at a provider" jo@mx.test 0 "imap imap.mailhost.test 993 SSL/TLS jo password mx-provider"
run "guess only" jo@guess.test 0 "imap imap.guess.test 993 SSL/TLS jo@guess.test password guess"
run "nothing at all" jo@none.test 1 ""
run "plain HTTP only" jo@http.test 1 ""
[ ! -s "$ROOT/http.log" ] || fail "the plain HTTP server was asked: $(cat "$ROOT/http.log")"
run "bad certificate" jo@badcert.test 1 ""
[ ! -s "$ROOT/badcert.log" ] || fail "the bad certificate's server was read: $(cat "$ROOT/badcert.log")"
run "a configured server that does not answer" jo@dead.test 0 \
    "pop3 mailhost.test 110 STARTTLS jo password config-file"

# JSON carries the same fields.
json=$("$MAILSETUP" --json jo@wk.test)
echo "$json" | $PY -c '
import json, sys
d = json.load(sys.stdin)
assert d == [{"protocol": "imap", "host": "mailhost.test", "port": 143, "security": "STARTTLS",
              "username": "jo", "authentication": "password", "source": "well-known"}], d
' || fail "JSON: $json"
"$MAILSETUP" --json >/dev/null 2>&1
[ $? = 2 ] || fail "no address is wrong usage"
"$MAILSETUP" not-an-address >/dev/null 2>&1
[ $? = 2 ] || fail "a bad address is wrong usage"

# Nobody was logged in to.
! grep -q "Login: user=" "$ROOT"/dovecot/log/dovecot.log || fail "a login reached Dovecot"

# ---- A DNS server that never answers: the search ends within its bound.
$PY -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.54", 53))
while True: s.recvfrom(512)' &
PIDS+=($!)
for _ in $(seq 50); do
    ss -uln 2>/dev/null | grep -q '127.0.0.54:53 ' && break
    sleep 0.1
done
echo "nameserver 127.0.0.54
options timeout:1 attempts:1" >"$ROOT/resolv.conf"
start=$(date +%s)
"$MAILSETUP" --timeout 6 jo@cfg.test >/dev/null 2>&1
status=$?
took=$(($(date +%s) - start))
[ "$status" = 1 ] || fail "slow DNS: exit $status"
[ "$took" -le 10 ] || fail "slow DNS: took $took s, bound 6 s"
echo "ok: slow DNS ($took s)"

[ "$FAILED" = 0 ] && echo PASS
exit "$FAILED"
