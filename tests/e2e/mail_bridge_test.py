#!/usr/bin/python3
"""Drives the mail commands of a real `kvr_desk --serve` over its bridge
against the loopback Dovecot of tools/services/dovecot.sh: connection tests,
the mail list, the scan with its "scan-log" events, attachment downloads with
their names and charsets, archive unpacking and a hostile archive.
Exits 77 (skipped) when the test Dovecot is not running."""
import http.client
import json
import re
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desk_bridge_test as bridge  # noqa: E402

check = bridge.check


def dovecot():
    run = os.environ.get("KVR_TEST_RUN_DIR")
    path = os.path.join(run, "dovecot.env") if run else None
    if not path or not os.path.exists(path):
        return None
    env = dict(line.split("=", 1) for line in open(path).read().split())
    env["PASSWORD"] = bytes.fromhex(env["PASSWORD_HEX"]).decode()
    return env


def uid_of(mail_id):
    """The UID of a mail id of the lasting form "u<uid>v<uidvalidity>"; None for any other."""
    m = re.fullmatch(r"u(\d+)v\d+", mail_id or "")
    return m.group(1) if m else None


def named(path, attachments, date, mail, seq, ext="pdf"):
    """A generated name <date>-<type label>-<mail id>-<sequence>.<ext> in the attachments folder."""
    return (os.path.dirname(path) == attachments and
            re.fullmatch(rf"{date}-[^-]+-{mail}-{seq}\.{ext}", os.path.basename(path)) is not None)


def account(d, kind="imap", tls=True, password=None, sid="a1", name="测试邮箱"):
    port = {("imap", True): "IMAPS_PORT", ("imap", False): "IMAP_PORT",
            ("pop3", True): "POP3S_PORT", ("pop3", False): "POP3_PORT"}[(kind, tls)]
    return {"id": sid, "name": name, "server_type": kind, "server_address": "127.0.0.1", "port": int(d[port]),
            "username": d["USER"], "password": d["PASSWORD"] if password is None else password, "use_ssl": tls,
            "auto_check": False, "check_interval": 0, "is_default": False,
            "last_connection_time": None, "connection_status": None}


class Events:
    """Collects the scan-log payloads of the bridge's event stream."""

    def __init__(self, desk):
        self.logs = []
        self.conn = http.client.HTTPConnection("127.0.0.1", desk.port, timeout=60)
        self.conn.request("GET", "/events", headers={"X-Invoke-Key": desk.key,
                                                     "Origin": f"http://127.0.0.1:{desk.port}"})
        self.res = self.conn.getresponse()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        try:
            for raw in self.res:
                line = raw.decode("utf-8", "replace").strip()
                if line.startswith("data:"):
                    ev = json.loads(line[5:])
                    if ev.get("event") == "scan-log":
                        self.logs.append(ev["payload"])
        except Exception:
            pass

    def wait_for(self, last_message, limit=10.0):
        """Waits (bounded) until the newest event carries `last_message`."""
        deadline = bridge.time.monotonic() + limit
        while bridge.time.monotonic() < deadline:
            if self.logs and self.logs[-1]["message"] == last_message:
                return True
            bridge.time.sleep(0.01)
        return False

    def close(self):
        self.conn.close()


def main():
    d = dovecot()
    if d is None:
        print("skip: the test Dovecot is not running")
        return 77
    os.environ["KVR_MAIL_CA_FILE"] = d["CA_FILE"]
    os.environ["KVR_MAIL_READ_TIMEOUT_MS"] = "10000"
    os.environ["TZ"] = "UTC"
    with tempfile.TemporaryDirectory() as tmp:
        data_home = os.path.join(tmp, "data")
        desk = bridge.Desk(data_home, os.path.join(tmp, "state"))
        app_dir = os.path.join(data_home, "com.brivok.kvr-desk")
        attachments = os.path.join(app_dir, "attachments")
        try:
            # Connection tests: every protocol, with and without TLS, and the server's refusal.
            for kind, tls in (("imap", True), ("imap", False), ("pop3", True), ("pop3", False)):
                st, body = desk.invoke("test_email_connection", {"server": account(d, kind, tls)})
                r = json.loads(body)
                check(st == 200 and r["success"] and r["connection_status"] == "connected"
                      and r["error_message"] is None, f"test_email_connection {kind} tls={tls}")
                st, body = desk.invoke("test_email_connection", {"server": account(d, kind, tls, password="no")})
                r = json.loads(body)
                check(st == 200 and not r["success"] and r["error_message"].startswith("登录失败: ")
                      and "uthentication failed" in r["error_message"], f"wrong password {kind} tls={tls}: {r}")
            st, body = desk.invoke("test_email_connection", {"server": {**account(d), "server_type": "smtp"}})
            check(json.loads(body)["error_message"] == "不支持的服务器类型: smtp", "an unsupported type is a failed test")

            st, body = desk.invoke("fetch_emails", {"server": account(d), "limit": 2})
            rows = json.loads(body)
            check(st == 200 and [uid_of(r["id"]) for r in rows] == ["10", "9"]
                  and list(rows[0]) == ["id", "subject", "sender", "recipient", "date", "has_attachment",
                                        "body_preview", "body_content"]
                  and rows[0]["body_content"] is None and rows[0]["date"] == "2024-03-11T02:00:00+00:00",
                  f"fetch_emails lists the newest first ({body[:200]})")
            st, body = desk.invoke("fetch_emails", {"server": account(d), "limit": -1})
            check(st >= 400 and json.loads(body).startswith("invalid args `limit` for command `fetch_emails`"),
                  "a negative limit is an argument error")

            # The scan: three accounts, one refused, with the events in order.
            st, body = desk.invoke("save_servers", {"servers": [account(d), account(d, password="no", sid="a2", name="坏账户"),
                                                                account(d, "pop3", False, sid="a3", name="POP")]})
            check(st == 200, f"save_servers ({st} {body[:200]})")
            events = Events(desk)
            st, body = desk.invoke("scan_and_classify_emails_stream",
                                   {"options": {"timeRange": "custom", "customStartDate": "2024-03-05",
                                                "customEndDate": "2024-03-06"}})
            results = json.loads(body)
            check(st == 200 and [r["success"] for r in results] == [True, False, True]
                  and [uid_of(e["email_id"]) for e in results[0]["classified_emails"]] == ["5", "4", "3", "2"]
                  and results[0]["total_email_count"] == 4 and results[1]["classified_emails"] == []
                  and results[1]["error_message"].startswith("登录失败: "), f"scan results ({body[:300]})")
            t = results[0]["ticket_email_count"] if results else 0
            events.wait_for(f"智能扫描完成！共发现 4 封邮件，票据类 {t} 封，已过滤 {4 - t} 封非票据邮件")
            events.close()
            msgs = [(e["message"], e["log_type"], e["progress"]) for e in events.logs]
            want_start = [("开始智能扫描邮件服务器... 时间范围: 自定义范围", "info", 0),
                          ("正在读取邮件服务器配置...", "info", 0),
                          ("找到 3 个邮件服务器，开始智能分类扫描...", "info", 0),
                          ("[服务器 1/3] 正在连接 [测试邮箱]...", "info", 5),
                          ("[服务器 1/3] [测试邮箱] 连接成功", "success", 15),
                          ("[服务器 1/3] 开始扫描 [测试邮箱] 的邮件...", "info", 20),
                          ("[服务器 1/3] ✓ 批量获取完成，[测试邮箱] 共有 4 封邮件待处理", "success", 25)]
            check(msgs[:7] == want_start, f"the opening events in order: {msgs[:7]}")
            check([p for _, _, p in msgs[7:11]] == [42, 60, 77, 95], f"per-mail progress {msgs[7:11]}")
            t = results[0]["ticket_email_count"]
            check(msgs[11][0] == f"[服务器 1/3] [测试邮箱] 扫描完成，共 4 封邮件（票据 {t} 封，跳过 {4 - t} 封）"
                  and t == sum(e["is_ticket"] for e in results[0]["classified_emails"]), f"account summary {msgs[11:12]}")
            check(any(m.startswith("[服务器 2/3] [坏账户] 连接失败: 登录失败: ") and t == "error" and p == 100
                      for m, t, p in msgs), "the refused account's event")
            check(msgs and msgs[-1] == (f"智能扫描完成！共发现 4 封邮件，票据类 {t} 封，已过滤 {4 - t} 封非票据邮件",
                                        "success", 100),
                  f"the closing event {msgs[-1:]}")
            st, body = desk.invoke("load_servers")
            saved = json.loads(body) if st == 200 else []
            check([a["connection_status"] for a in saved] == ["connected", "error", "connected"]
                  and all(a["last_connection_time"] for a in saved), "servers.json holds the connection states")

            # Attachment downloads: encoded-word and RFC 2231 GBK names, archives, a hostile archive.
            def download(n):
                st, body = desk.invoke("download_ticket_email_attachments",
                                       {"server": account(d), "emailId": str(n), "emailSubject": ""})
                return st, json.loads(body)

            st, r = download(2)
            check(st == 200 and r["success"] and r["attachment_name"] == "发票.pdf"
                  and named(r["original_path"], attachments, "20240305", 2, 0),
                  f"GBK encoded-word name ({r})")
            st, r = download(3)
            check(r["attachment_name"] == "电子发票.pdf", f"RFC 2231 GBK name ({r})")
            st, r = download(5)
            check(r["success"] and len(r["extracted_files"]) == 2
                  and all(named(f, attachments, "20240306", 5, k) for f, k in zip(r["extracted_files"], (1, 2)))
                  and not os.path.exists(r["original_path"]), f"ZIP unpacked, OFD and hidden files dropped ({r})")
            st, r = download(6)
            check(r["attachment_name"] == "invoice.PDF", f"the first saved attachment answers ({r})")
            saved = os.listdir(attachments)
            for seq in (101, 102, 201):
                check(any(named(os.path.join(attachments, n), attachments, "20240307", 6, seq) for n in saved),
                      f"TAR and 7z contents: sequence {seq}")
            st, r = download(7)
            check(r["success"] and len(r["extracted_files"]) == 1
                  and named(r["extracted_files"][0], attachments, "20240308", 7, 1),
                  f"the hostile ZIP keeps only its plain file ({r})")
            outside = [os.path.join(dp, f) for dp, _, fs in os.walk(tmp) for f in fs
                       if f in ("evil.pdf", "abs.pdf", "drive.pdf", "link.pdf")]
            check(outside == [], f"nothing of the hostile archive was written ({outside})")
            check(not any(n.startswith(".unpack-") for n in os.listdir(attachments)), "no unpack folder is left")
            st, r = download(4)
            check(st == 200 and not r["success"] and r["error_message"] == "邮件没有附件", "a mail without attachments")
            st, body = desk.invoke("download_ticket_email_attachments",
                                   {"server": account(d), "emailId": "-5", "emailSubject": ""})
            check(st >= 400 and json.loads(body).startswith("无效的邮件ID: "), "a bad mail id")

            events = Events(desk)
            st, body = desk.invoke("batch_download_ticket_attachments",
                                   {"server": account(d), "emailIds": ["2", "9", "x"]})
            rows = json.loads(body)
            check(st == 200 and [r["success"] for r in rows] == [True, False, False]
                  and rows[1]["error_message"].startswith("获取附件内容失败: ")
                  and rows[2]["error_message"].startswith("无效的邮件ID: "), f"batch download ({body[:300]})")
            events.wait_for("附件下载完成，成功 1/3 个")
            events.close()
            msgs = [(e["message"], e["log_type"], e["progress"]) for e in events.logs]
            check([p for m, t, p in msgs if t == "info"] == [33, 66, 100] and msgs[-1][0] == "附件下载完成，成功 1/3 个",
                  f"batch progress events {msgs}")

            # The archive task reads its options strictly.
            st, body = desk.invoke("archive_task_with_attachment_download",
                                   {"options": {"timeRange": "week", "downloadAttachments": None}})
            check(st >= 400 and json.loads(body).startswith(
                "invalid args `options` for command `archive_task_with_attachment_download`: "),
                "downloadAttachments null is an argument error")
            # Complete options reach the archive run: a virtual run without mails
            # selects only the manual-import server and completes.
            events = Events(desk)
            st, body = desk.invoke("archive_task_with_attachment_download",
                                   {"options": {"timeRange": "week", "downloadAttachments": True, "x": 1,
                                                "predefinedEmails": []}})
            rows = json.loads(body) if st == 200 else None
            check(st == 200 and [r["server_id"] for r in rows] == ["manual_import_server"]
                  and rows[0]["success"] is True, f"complete options reach the archive run ({body[:300]})")
            events.wait_for("📭 本次归档无新增票据，跳过 embedding 同步")
            events.close()
            msgs = [e["message"] for e in events.logs]
            check(msgs[0] == "开始归档任务... 时间范围: 最近一周" and "邮件归档处理完成，未发现新邮件" in msgs,
                  f"archive run events {msgs[:4]}")
            logs_dir = os.path.join(app_dir, "logs")
            text = "".join(open(os.path.join(logs_dir, n), encoding="utf-8", errors="replace").read()
                           for n in os.listdir(logs_dir))
            check(d["PASSWORD"] not in text and "LOGIN" not in text, "no password and no LOGIN line in the log")
        finally:
            desk.stop()
    if bridge.failures:
        print(f"{len(bridge.failures)} checks failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
