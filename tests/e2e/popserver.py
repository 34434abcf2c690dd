#!/usr/bin/python3
"""A small POP3 server on 127.0.0.1 for the end-to-end tests: every session counts 2 messages.
While the file HOLD exists a new session gets no greeting and is held until the client goes.
Writes its port to PORTFILE; ends by itself after LIFETIME seconds.
Usage: popserver.py PORTFILE HOLD LIFETIME"""
import os
import socket
import sys
import threading
import time


def session(conn, hold):
    with conn:
        conn.settimeout(60)
        try:
            if os.path.exists(hold):
                while conn.recv(1024):
                    pass
                return
            conn.sendall(b"+OK ready\r\n")
            f = conn.makefile("rb")
            for line in f:
                cmd = line.strip().split(b" ")[0].upper()
                if cmd == b"STAT":
                    conn.sendall(b"+OK 2 20\r\n")
                elif cmd == b"UIDL":
                    # No unique ids: the program keeps no new-mail list for this server.
                    conn.sendall(b"-ERR not supported\r\n")
                elif cmd == b"QUIT":
                    conn.sendall(b"+OK bye\r\n")
                    return
                else:
                    conn.sendall(b"+OK\r\n")
        except OSError:
            pass


def main():
    portfile, hold, lifetime = sys.argv[1], sys.argv[2], float(sys.argv[3])
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.settimeout(0.5)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        try:
            conn, _ = s.accept()
        except socket.timeout:
            continue
        threading.Thread(target=session, args=(conn, hold), daemon=True).start()


main()
