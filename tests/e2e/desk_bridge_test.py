#!/usr/bin/python3
"""Drives a real `kvr_desk --serve` over its loopback bridge the way the page
does, in a private data directory: answers, refusals, errors and the log file."""
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import urllib.parse
import http.client

DESK = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


class Desk:
    def __init__(self, data_home, state_home):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_DATA_HOME=data_home, XDG_STATE_HOME=state_home, XDG_CACHE_HOME=state_home)
        self.proc = subprocess.Popen([DESK, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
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
        check(m is not None, "the URL line has the form http://127.0.0.1:PORT/#key=KEY")
        self.port = int(m.group(1))
        self.key = urllib.parse.unquote(m.group(2))
        check(re.fullmatch(r"[A-Za-z0-9_-]{22}", m.group(2)) is not None,
              "the invoke key is 22 URL-safe Base64 characters, written unescaped")

    def invoke(self, name, args=None, key=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        origin = f"http://127.0.0.1:{self.port}"
        headers = {"Content-Type": "application/json", "Origin": origin}
        if key is not False:
            headers["X-Invoke-Key"] = self.key if key is None else key
        body = json.dumps(args if args is not None else {}).encode()
        conn.request("POST", "/invoke/" + urllib.parse.quote(name, safe=""), body=body, headers=headers)
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, text

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data_home = os.path.join(tmp, "data")
        desk = Desk(data_home, os.path.join(tmp, "state"))
        try:
            app_dir = os.path.join(data_home, "com.brivok.kvr-desk")
            st, body = desk.invoke("get_build_capabilities")
            check(st == 200 and body == '{"profileId":"direct-free-linux","distribution":"direct-free",'
                  '"platform":"linux","capabilities":{"cloudInvoiceFetch":true,"localPlaywrightFallback":false,'
                  '"selfUpdate":true,"externalDownloadLink":true,"shellSidecar":false,"pdfplumberSidecar":true}}',
                  "get_build_capabilities answers the manifest in its key order")
            st, body = desk.invoke("get_cloud_device_info")
            info = json.loads(body) if st == 200 else {}
            check(list(info) == ["platform", "osVersion", "appVersion", "machineFingerprint"]
                  and info["platform"] == "linux" and re.fullmatch(r"sha256:[0-9a-f]{64}", info["machineFingerprint"]),
                  "get_cloud_device_info answers the device record")
            st, body = desk.invoke("get_data_directory")
            check(st == 200 and json.loads(body) == app_dir, "get_data_directory answers the data directory")
            check(oct(os.stat(app_dir).st_mode & 0o777) == "0o700", "the data directory is private (0700)")
            st, body = desk.invoke("get_attachments_directory")
            check(st == 200 and json.loads(body) == os.path.join(app_dir, "attachments")
                  and os.path.isdir(os.path.join(app_dir, "attachments")), "get_attachments_directory answers and creates it")
            st, body = desk.invoke("no_such_command")
            check(st >= 400 and json.loads(body) == "Command no_such_command not found", "an unknown name is not found")
            st, body = desk.invoke("get_ticket_detail")
            check(st >= 400 and json.loads(body) == "invalid args `ticketRecordId` for command `get_ticket_detail`: "
                  "command get_ticket_detail missing required key ticketRecordId", "a missing argument is named")
            for key in ("0" * 20, False):
                st, body = desk.invoke("get_build_capabilities", key=key)
                check(st in (401, 403), f"a {'wrong' if key else 'missing'} key is refused ({st})")
            st, body = desk.invoke("list_conversations")
            check(st == 200 and json.loads(body) == [], f"a fresh database lists no conversations ({st} {body})")
            st, body = desk.invoke("run_statistics_etl")
            check(st == 200 and body == "null", f"run_statistics_etl answers null at once with a database ({st} {body})")
            logs = os.listdir(os.path.join(app_dir, "logs"))
            day = time.strftime("%Y%m%d")
            check(logs == [f"kvr-desk-{day}.log"], "the day's log file is under logs/")
            with open(os.path.join(app_dir, "logs", logs[0]), encoding="utf-8") as f:
                lines = f.read().splitlines()
            pat = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(INFO|WARN|DEBUG|ERROR)\] .+$")
            check(lines and all(pat.match(l) for l in lines), "every log line has the timestamp and level form")
            check(any(l.endswith("[INFO] 应用程序启动成功") for l in lines), "the start is logged")
            check(not any(desk.key in l for l in lines), "the invoke key is not logged")
        finally:
            desk.stop()

        # A database that cannot be opened: the program keeps running without it.
        data_home2 = os.path.join(tmp, "data2")
        os.makedirs(os.path.join(data_home2, "com.brivok.kvr-desk", "kvr.db"))
        desk = Desk(data_home2, os.path.join(tmp, "state2"))
        try:
            st, body = desk.invoke("run_statistics_etl")
            check(st >= 400 and json.loads(body) == "数据库未初始化",
                  f"run_statistics_etl without a database ({st} {body})")
            st, body = desk.invoke("get_build_capabilities")
            check(st == 200, f"at-once commands answer without a database ({st} {body})")
        finally:
            desk.stop()

    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
