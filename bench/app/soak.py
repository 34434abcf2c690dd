#!/usr/bin/python3
"""Soak: the real program checks again and again, driven by "postwatch --check-now", against a
loopback POP3 server that rotates faults (refused, reset, garbage, slow drip, -ERR, good, and
now and then silent). At the end: every check ran once (none missed, none doubled), each fault
gave its exact log line, and resident memory and open descriptors are where they were after the
first hundred checks (within a small margin), once the program has been idle for --settle
seconds.

  bench/app/soak.py [--seconds N] [--checks N] [--silent-every N] POSTWATCH SCRAMBLE

Offscreen, private folders; everything started is stopped at the end. Exit 0 when all holds."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# What each fault makes the check write, after "Logging in to 127.0.0.1".
GOOD = ["2 messages waiting", "Logging out", "Disconnected"]
FAULTS = {
    "good": GOOD,
    "refused": ["Error checking mail: [10061] Connection refused"],
    "reset": ["Error checking mail: [10054] Connection reset by peer"],
    "garbage": ["Error checking mail: \\x01garbage\\x7F"],
    "drip": GOOD,
    "err": ["Error checking mail: -ERR not now"],
    "silent": ["Error checking mail: Operation timed out"],
}
ROTATION = ["good", "refused", "reset", "garbage", "drip", "err"]


class FaultServer:
    """One POP3 port whose next session plays the fault set in Mode."""

    def __init__(self):
        self.Mode = "good"
        self.Listener = None
        self.Port = 0
        self.Lock = threading.Lock()
        self.Stop = False
        self.Open()
        threading.Thread(target=self.Serve, daemon=True).start()

    def Open(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.Port))
        s.listen(8)
        s.settimeout(0.01)
        self.Port = s.getsockname()[1]
        self.Listener = s

    def SetMode(self, mode):
        # The serving thread alone opens and closes the listener; this waits until it has.
        applied = threading.Event()
        with self.Lock:
            self.Mode = mode
            self.Applied = applied
        applied.wait(5)

    def Serve(self):
        while not self.Stop:
            with self.Lock:
                mode, applied = self.Mode, getattr(self, "Applied", None)
            # Refused: nothing listens on the port for this check.
            if mode == "refused" and self.Listener is not None:
                self.Listener.close()
                self.Listener = None
            elif mode != "refused" and self.Listener is None:
                self.Open()
            if applied is not None:
                applied.set()
            if self.Listener is None:
                time.sleep(0.01)
                continue
            try:
                conn, _ = self.Listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self.Session, args=(conn, mode), daemon=True).start()

    @staticmethod
    def Session(conn, mode):
        with conn:
            conn.settimeout(90)
            try:
                if mode == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    return
                if mode == "silent":
                    while conn.recv(1024):
                        pass
                    return
                if mode == "garbage":
                    conn.sendall(b"\x01garbage\x7f\r\n")
                elif mode == "drip":
                    for b in b"+OK ready\r\n":
                        conn.sendall(bytes([b]))
                        time.sleep(0.02)
                else:
                    conn.sendall(b"+OK ready\r\n")
                for line in conn.makefile("rb"):
                    cmd = line.strip().split(b" ")[0].upper()
                    if cmd == b"PASS" and mode == "err":
                        conn.sendall(b"-ERR not now\r\n")
                        return
                    if cmd == b"STAT":
                        conn.sendall(b"+OK 2 20\r\n")
                    elif cmd == b"UIDL":
                        conn.sendall(b"-ERR not supported\r\n")
                    elif cmd == b"QUIT":
                        conn.sendall(b"+OK bye\r\n")
                        return
                    else:
                        conn.sendall(b"+OK\r\n")
            except OSError:
                pass


def Resident(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def Descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=150)
    p.add_argument("--checks", type=int, default=3000)
    p.add_argument("--silent-every", type=int, default=700)
    p.add_argument("--settle", type=float, default=35, help="idle seconds before the last look")
    p.add_argument("--faults", default=",".join(ROTATION), help="the rotation, comma-separated")
    p.add_argument("postwatch")
    p.add_argument("scramble")
    a = p.parse_args()

    rotation = a.faults.split(",")
    root = tempfile.mkdtemp(prefix="pw-soak.")
    env = dict(os.environ)
    for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[k] = os.path.join(root, k.lower())
        os.makedirs(env[k], mode=0o700)
    env.update(QT_QPA_PLATFORM="offscreen", DBUS_SESSION_BUS_ADDRESS="disabled:",
               DBUS_SYSTEM_BUS_ADDRESS="disabled:")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    server = FaultServer()
    scrambled = subprocess.run([a.scramble, "secret"], capture_output=True, text=True,
                               check=True).stdout.strip()
    conf = os.path.join(env["XDG_CONFIG_HOME"], "Kestrava")
    os.makedirs(conf)
    with open(os.path.join(conf, "Postwatch.conf"), "w") as f:
        f.write("[Options]\nAutoStart=1\nLog%20to%20file=1\nShow%20Next%20Check=1\n"
                f"Tick%20Count=10\n\n[Email]\nServer=127.0.0.1:{server.Port}\n"
                f"User%20Name=user\nPassword={scrambled}\n")
    os.chmod(os.path.join(conf, "Postwatch.conf"), 0o600)
    logdir = os.path.join(env["XDG_DATA_HOME"], "Kestrava", "Postwatch", "logs")

    prog = subprocess.Popen([a.postwatch], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    lines = []
    offset = 0

    def Read():
        nonlocal offset
        if not os.path.isdir(logdir):
            return
        for name in sorted(os.listdir(logdir)):
            path = os.path.join(logdir, name)
            with open(path, "rb") as f:
                f.seek(offset)
                data = f.read()
            # Whole lines only; a day change during the soak is not handled.
            end = data.rfind(b"\n") + 1
            offset += end
            for raw in data[:end].split(b"\n")[:-1]:
                text = raw.rstrip(b"\r").decode("latin-1")
                lines.append(text.split(" - ", 1)[1] if " - " in text else text)

    def Wait(count, bound):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            Read()
            if lines.count("Checking terminated") >= count:
                return True
            time.sleep(0.005)
        return False

    problems = []
    sessions = []  # (mode, index of its first line)
    baseline = None
    try:
        if not Wait(1, 30):
            problems.append("the first check did not end")
            raise SystemExit
        sessions.append(("good", 0))
        start = time.monotonic()
        n = 0
        while n < a.checks and time.monotonic() - start < a.seconds:
            n += 1
            mode = ("silent" if a.silent_every and n % a.silent_every == 0
                    else rotation[n % len(rotation)])
            server.SetMode(mode)
            first = len(lines)
            # Check Now is taken once the loop has been idle after the last check; a request
            # that found it still busy is repeated after a pause, never while one may be running.
            for attempt in range(5):
                time.sleep(0.02)
                subprocess.run([a.postwatch, "--check-now"], env=env, timeout=15,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                end = time.monotonic() + 2
                while time.monotonic() < end and len(lines) == first:
                    time.sleep(0.005)
                    Read()
                if len(lines) > first:
                    break
            sessions.append((mode, first))
            if not Wait(n + 1, 250 if mode == "silent" else 20):
                problems.append(f"check {n} ({mode}) did not end")
                break
            if n == 100:
                baseline = (Resident(prog.pid), Descriptors(prog.pid))
        elapsed = time.monotonic() - start
        time.sleep(1)
        Read()
        busy = (Resident(prog.pid), Descriptors(prog.pid))
        # Qt's global thread pool (it scales the tray pictures) grows under load up to one thread
        # per core, each with an event dispatcher, and lets idle threads go after 30 s.
        time.sleep(a.settle)
        final = (Resident(prog.pid), Descriptors(prog.pid))

        # Each check: "Logging in to", its fault's lines, "Checking terminated", nothing else.
        checks = []
        current = None
        for text in lines:
            if text == "Logging in to 127.0.0.1":
                if current is not None:
                    problems.append(f"a check began inside another: {current}")
                current = []
            elif text == "Checking terminated":
                checks.append(current)
                current = None
            elif current is not None:
                current.append(text)
        if len(checks) != len(sessions):
            problems.append(f"{len(checks)} checks logged for {len(sessions)} asked for")
        for i, ((mode, _), got) in enumerate(zip(sessions, checks)):
            if got != FAULTS[mode]:
                problems.append(f"check {i} ({mode}): {got}")
        counts = {m: sum(1 for s, _ in sessions if s == m) for m in FAULTS}
        print(f"checks: {len(sessions)} in {elapsed:.0f} s; by fault: {counts}")
        if baseline is not None:
            print(f"after 100 checks: {baseline[0]} kB resident, {baseline[1]} descriptors")
            print(f"right at the end: {busy[0]} kB resident, {busy[1]} descriptors")
            print(f"{a.settle:.0f} s later:      {final[0]} kB resident, {final[1]} descriptors")
            if final[1] != baseline[1]:
                fds = sorted(os.readlink(f"/proc/{prog.pid}/fd/{n}")
                             for n in os.listdir(f"/proc/{prog.pid}/fd"))
                problems.append(f"open descriptors grew: {fds}")
            if final[0] > baseline[0] * 1.10 + 2048:
                problems.append("resident memory grew beyond 10 % + 2 MB")
        else:
            problems.append("fewer than 100 checks: no baseline")
    finally:
        subprocess.run([a.postwatch, "--quit"], env=env, timeout=15,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            prog.wait(timeout=10)
        except subprocess.TimeoutExpired:
            prog.kill()
            prog.wait()
        server.Stop = True
        shutil.rmtree(root, ignore_errors=True)
    for problem in problems[:20]:
        print("FAIL:", problem)
    print("1 passed, 0 failed" if not problems else "0 passed, 1 failed")
    return 1 if problems else 0


sys.exit(main())
