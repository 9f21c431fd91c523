"""A small client for a real `kvr_desk --serve`: starts it in private XDG
directories, reads the printed URL and invokes commands the way the page does."""
import http.client
import json
import os
import re
import select
import subprocess
import time
import urllib.parse


# A session bus address where nothing listens: no Secret Service answers, and
# the runner's own keyring is never reached.
NO_SESSION_BUS = "unix:path=/nonexistent/kvr-test-no-session-bus"


def desk_env(data_home, state_home, session_bus=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(XDG_DATA_HOME=data_home, XDG_STATE_HOME=state_home, XDG_CACHE_HOME=state_home,
               DBUS_SESSION_BUS_ADDRESS=session_bus or NO_SESSION_BUS)
    return env


def refused_start(desk, data_home, state_home, cwd):
    """Runs a start that must end without serving: answers (exit code, standard error)."""
    proc = subprocess.run([desk, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          env=desk_env(data_home, state_home), timeout=30)
    return proc.returncode, proc.stderr.decode()


class Desk:
    def __init__(self, desk, data_home, state_home, session_bus=None):
        env = desk_env(data_home, state_home, session_bus)
        self.app_dir = os.path.join(data_home, "com.brivok.kvr-desk")
        self.proc = subprocess.Popen([desk, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 30
        buf = b""
        while b"http://" not in buf or not buf.split(b"http://", 1)[1].count(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise SystemExit("kvr_desk printed no URL")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                buf += os.read(self.proc.stdout.fileno(), 4096)
        line = next(l for l in buf.decode().splitlines() if l.startswith("http://"))
        m = re.match(r"^http://127\.0\.0\.1:(\d+)/#key=(.+)$", line)
        if m is None:
            raise SystemExit("unexpected URL line: " + line)
        self.port = int(m.group(1))
        self.key = urllib.parse.unquote(m.group(2))

    def invoke(self, name, args=None):
        """Answers (status, parsed JSON body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{self.port}",
                   "X-Invoke-Key": self.key}
        conn.request("POST", "/invoke/" + urllib.parse.quote(name, safe=""),
                     body=json.dumps(args if args is not None else {}).encode(), headers=headers)
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, json.loads(text)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Checks:
    """Named checks of one script: each prints ok/FAIL; `exit_code()` is 1
    (with the count on standard error) when any failed."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what)
        if not cond:
            self.failures.append(what)

    def exit_code(self):
        if self.failures:
            import sys
            print(f"{len(self.failures)} checks failed", file=sys.stderr)
            return 1
        return 0
