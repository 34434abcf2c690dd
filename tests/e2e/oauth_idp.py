#!/usr/bin/python3
"""A private OAuth 2.0 identity provider for the end-to-end tests (standard library only).

    oauth_idp.py --port-file FILE [--port N] [--user NAME] [--expires SECONDS]
                 [--client ID[:SECRET]]... [--log FILE]

Listens on 127.0.0.1 (port 0: one of the system's choosing) and writes the port to FILE once it
takes connections. The issuer is http://127.0.0.1:PORT.

Endpoints:
    GET  /.well-known/openid-configuration   the discovery document
    GET  /authorize      approves at once as the signed-in user (login_hint, else --user) and
                         redirects to the loopback redirect_uri with code and state; PKCE S256
                         is required
    POST /token          grant_type authorization_code (code_verifier checked against the
                         challenge) or refresh_token
    POST /revoke         token revocation; a refresh token takes its access tokens along
    POST /introspect     token introspection, as Dovecot's oauth2 passdb asks it

Control endpoints for the tests (GET or POST, parameters in the query or the form):
    /control/expire-access                  every access token issued so far expires now
    /control/revoke-refresh[?user=U|token=T]
                                            revokes refresh tokens (all, a user's, or one)
    /control/mint?user=U[&expires=S][&format=text]
                                            issues tokens for U at once, no flow needed
    /control/down?on=1|0                    the token endpoint answers 503 while on
    /control/next-authorization?error=E     the next authorization redirects with error=E
    /control/next-authorization?state=S     ... or with state S in place of the client's
    /control/expires?seconds=S              lifetime of access tokens issued from now on
    /control/stats                          how often each endpoint was asked, as JSON

Nothing secret (tokens, codes, verifiers, client secrets) is written to the log: only the
method, the path without its query, and the outcome.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CODE_LIFETIME = 60


class State:
    def __init__(self, user, expires, clients):
        self.lock = threading.Lock()
        self.user = user
        self.expires = expires
        self.clients = clients  # id -> secret or None; empty: any client id is taken
        self.codes = {}  # code -> dict
        self.access = {}  # token -> dict(user, client, scope, exp, refresh)
        self.refresh = {}  # token -> dict(user, client, scope, revoked)
        self.down = False
        self.next_error = None
        self.next_state = None
        self.stats = {
            "authorize": 0,
            "token": 0,
            "authorization_code": 0,
            "refresh_token": 0,
            "token_refused": 0,
            "revoke": 0,
            "introspect": 0,
            "introspect_active": 0,
        }

    def count(self, key):
        self.stats[key] = self.stats.get(key, 0) + 1

    def issue(self, user, client, scope, expires=None, refresh=None):
        """New access token (and refresh token unless one is given); lock held."""
        now = time.time()
        if refresh is None:
            refresh = "rt-" + secrets.token_urlsafe(32)
            self.refresh[refresh] = {"user": user, "client": client, "scope": scope,
                                     "revoked": False}
        access = "at-" + secrets.token_urlsafe(32)
        lifetime = self.expires if expires is None else expires
        self.access[access] = {"user": user, "client": client, "scope": scope,
                               "exp": now + lifetime, "refresh": refresh}
        return {"access_token": access, "token_type": "Bearer", "expires_in": lifetime,
                "refresh_token": refresh, "scope": scope}


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def loopback_redirect(uri):
    """A native app's redirect: http on a loopback address with a port (RFC 8252)."""
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return False
    return (parts.scheme == "http" and parts.hostname in ("127.0.0.1", "::1", "localhost")
            and port is not None and not parts.fragment)


def with_query(uri, params):
    parts = urllib.parse.urlsplit(uri)
    query = parts.query
    extra = urllib.parse.urlencode(params)
    query = query + "&" + extra if query else extra
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


class Handler(BaseHTTPRequestHandler):
    server_version = "TestIdP/1"
    protocol_version = "HTTP/1.1"

    # -- plumbing -------------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        # The request line carries codes and states in its query: never log it as it is.
        pass

    def note(self, outcome):
        path = urllib.parse.urlsplit(self.path).path
        line = "%s %s %s\n" % (self.command, path, outcome)
        log = self.server.log
        if log:
            with self.server.log_lock:
                log.write(line)
                log.flush()

    def params(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        form = {}
        if self.command == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            form = urllib.parse.parse_qs(body)
        merged = {k: v[0] for k, v in query.items()}
        merged.update({k: v[0] for k, v in form.items()})
        return merged

    def reply(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def json(self, status, obj, headers=()):
        self.reply(status, json.dumps(obj), headers=headers)

    def oauth_error(self, status, error, description=None):
        body = {"error": error}
        if description:
            body["error_description"] = description
        self.note("%d %s" % (status, error))
        self.json(status, body)

    @property
    def state(self):
        return self.server.state

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    # -- dispatch -------------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        path = urllib.parse.urlsplit(self.path).path
        routes = {
            "/.well-known/openid-configuration": self.discovery,
            "/authorize": self.authorize,
            "/token": self.token,
            "/revoke": self.revoke,
            "/introspect": self.introspect,
        }
        try:
            p = self.params()
            if path in routes:
                routes[path](p)
            elif path.startswith("/control/"):
                self.control(path[len("/control/"):], p)
            else:
                self.note("404")
                self.json(404, {"error": "not_found"})
        except (BrokenPipeError, ConnectionResetError):
            pass

    # -- the provider -----------------------------------------------------------------------------

    def discovery(self, _p):
        base = self.base()
        self.note("200")
        self.json(200, {
            "issuer": base,
            "authorization_endpoint": base + "/authorize",
            "token_endpoint": base + "/token",
            "revocation_endpoint": base + "/revoke",
            "introspection_endpoint": base + "/introspect",
            "response_types_supported": ["code"],
            "grant_types_supported": ["authorization_code", "refresh_token"],
            "code_challenge_methods_supported": ["S256"],
            "scopes_supported": ["openid", "email", "offline_access", "mail"],
            "token_endpoint_auth_methods_supported": ["none", "client_secret_post",
                                                      "client_secret_basic"],
        })

    def authorize(self, p):
        st = self.state
        redirect = p.get("redirect_uri", "")
        client = p.get("client_id", "")
        with st.lock:
            st.count("authorize")
            known = not st.clients or client in st.clients
        # Never redirect to an address that is not the app's own loopback listener.
        if not loopback_redirect(redirect):
            self.note("400 bad redirect_uri")
            self.reply(400, "Bad redirect_uri\n", "text/plain")
            return
        if not client or not known:
            self.note("400 unknown client")
            self.reply(400, "Unknown client\n", "text/plain")
            return
        with st.lock:
            error, st.next_error = st.next_error, None
            forced_state, st.next_state = st.next_state, None
        state = forced_state if forced_state is not None else p.get("state")
        params = []
        if error is None and p.get("response_type") != "code":
            error = "unsupported_response_type"
        if error is None and (p.get("code_challenge_method") != "S256" or
                              not p.get("code_challenge")):
            error = "invalid_request"
        if error is not None:
            params.append(("error", error))
        else:
            code = secrets.token_urlsafe(24)
            with st.lock:
                st.codes[code] = {
                    "user": p.get("login_hint") or st.user,
                    "client": client,
                    "redirect": redirect,
                    "challenge": p["code_challenge"],
                    "scope": p.get("scope", ""),
                    "exp": time.time() + CODE_LIFETIME,
                }
            params.append(("code", code))
        if state is not None:
            params.append(("state", state))
        self.note("302 %s" % (error or "code"))
        self.reply(302, "", "text/plain", headers=[("Location", with_query(redirect, params))])

    def client_auth(self, p):
        """The client id and whether its secret (if it has one) was given rightly."""
        client = p.get("client_id")
        secret = p.get("client_secret")
        header = self.headers.get("Authorization", "")
        if header.startswith("Basic "):
            try:
                raw = base64.b64decode(header[6:]).decode("utf-8")
                cid, _, csecret = raw.partition(":")
                client = urllib.parse.unquote_plus(cid)
                secret = urllib.parse.unquote_plus(csecret)
            except (ValueError, UnicodeDecodeError):
                return None, False
        st = self.state
        if not client:
            return None, False
        if not st.clients:
            return client, True
        if client not in st.clients:
            return client, False
        expected = st.clients[client]
        return client, expected is None or secrets.compare_digest(expected, secret or "")

    def token(self, p):
        st = self.state
        with st.lock:
            st.count("token")
            down = st.down
        if down:
            self.oauth_error(503, "temporarily_unavailable", "The server is down")
            return
        client, client_ok = self.client_auth(p)
        grant = p.get("grant_type")
        if not client_ok:
            with st.lock:
                st.count("token_refused")
            self.oauth_error(401, "invalid_client")
            return
        if grant == "authorization_code":
            with st.lock:
                st.count("authorization_code")
                entry = st.codes.pop(p.get("code", ""), None)  # a code is good once
                ok = (entry is not None and entry["exp"] > time.time() and
                      entry["client"] == client and entry["redirect"] == p.get("redirect_uri") and
                      s256(p.get("code_verifier", "")) == entry["challenge"])
                if ok:
                    body = st.issue(entry["user"], client, entry["scope"])
                else:
                    st.count("token_refused")
            if not ok:
                self.oauth_error(400, "invalid_grant")
                return
            self.note("200 authorization_code")
            self.json(200, body)
        elif grant == "refresh_token":
            with st.lock:
                st.count("refresh_token")
                token = p.get("refresh_token", "")
                entry = st.refresh.get(token)
                ok = entry is not None and not entry["revoked"] and entry["client"] == client
                if ok:
                    body = st.issue(entry["user"], client, entry["scope"], refresh=token)
                else:
                    st.count("token_refused")
            if not ok:
                self.oauth_error(400, "invalid_grant")
                return
            self.note("200 refresh_token")
            self.json(200, body)
        else:
            self.oauth_error(400, "unsupported_grant_type")

    def revoke(self, p):
        st = self.state
        token = p.get("token", "")
        with st.lock:
            st.count("revoke")
            revoke_refresh(st, lambda t, e: t == token)
            entry = st.access.get(token)
            if entry is not None:
                entry["exp"] = 0
        self.note("200")
        self.reply(200, "", "text/plain")

    def introspect(self, p):
        st = self.state
        token = p.get("token", "")
        with st.lock:
            st.count("introspect")
            entry = st.access.get(token)
            active = entry is not None and entry["exp"] > time.time()
            if active:
                st.count("introspect_active")
                body = {"active": True, "username": entry["user"], "sub": entry["user"],
                        "client_id": entry["client"], "scope": entry["scope"],
                        "token_type": "Bearer", "exp": int(entry["exp"])}
            else:
                body = {"active": False}
        self.note("200 %s" % ("active" if active else "inactive"))
        self.json(200, body)

    # -- control ------------------------------------------------------------------------------

    def control(self, name, p):
        st = self.state
        with st.lock:
            if name == "expire-access":
                for entry in st.access.values():
                    entry["exp"] = 0
                body = {"ok": True}
            elif name == "revoke-refresh":
                user, token = p.get("user"), p.get("token")
                n = revoke_refresh(st, lambda t, e: (token is None or t == token) and
                                   (user is None or e["user"] == user))
                body = {"revoked": n}
            elif name == "mint":
                user = p.get("user") or st.user
                expires = int(p["expires"]) if "expires" in p else None
                body = st.issue(user, p.get("client_id", "test"), p.get("scope", ""), expires)
            elif name == "down":
                st.down = p.get("on", "1") not in ("0", "false", "no")
                body = {"down": st.down}
            elif name == "next-authorization":
                st.next_error = p.get("error")
                st.next_state = p.get("state")
                body = {"ok": True}
            elif name == "expires":
                st.expires = int(p.get("seconds", "3600"))
                body = {"expires": st.expires}
            elif name == "stats":
                body = dict(st.stats)
            else:
                body = None
        if body is None:
            self.note("404")
            self.json(404, {"error": "not_found"})
            return
        self.note("200")
        if name == "mint" and p.get("format") == "text":
            self.reply(200, body["access_token"] + "\n", "text/plain")
        else:
            self.json(200, body)


def revoke_refresh(st, match):
    """Revokes the refresh tokens that match, and the access tokens issued from them; lock held."""
    gone = set()
    for token, entry in st.refresh.items():
        if not entry["revoked"] and match(token, entry):
            entry["revoked"] = True
            gone.add(token)
    for entry in st.access.values():
        if entry["refresh"] in gone:
            entry["exp"] = 0
    return len(gone)


def main():
    ap = argparse.ArgumentParser(description="A private OAuth 2.0 provider for tests.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--user", default="user", help="who signs in when no login_hint is given")
    ap.add_argument("--expires", type=int, default=3600, help="access token lifetime, seconds")
    ap.add_argument("--client", action="append", default=[],
                    help="ID or ID:SECRET; without any, every client id is taken")
    ap.add_argument("--log")
    args = ap.parse_args()

    clients = {}
    for c in args.client:
        cid, sep, secret = c.partition(":")
        clients[cid] = secret if sep else None

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.user, args.expires, clients)
    server.log = open(args.log, "a", encoding="utf-8") if args.log else None
    server.log_lock = threading.Lock()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
