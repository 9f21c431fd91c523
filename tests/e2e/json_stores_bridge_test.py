#!/usr/bin/python3
"""The JSON store commands (load_servers, save_servers, load_tickets,
save_tickets) driven over the bridge of a real `kvr_desk --serve` in a private
data folder: round trips with every field, the files on disk, refusals that
leave the files alone, a failing save and saves from several connections."""
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Checks, Desk  # noqa: E402

check = Checks()


SERVER_KEYS = ["id", "name", "server_type", "server_address", "port", "username", "password", "use_ssl",
               "auto_check", "check_interval", "is_default", "last_connection_time", "connection_status"]
TICKET_KEYS = ["id", "ticket_type", "ticket_number", "amount", "date", "departure", "arrival", "passenger_name",
               "email_id", "email_subject", "email_sender", "email_date", "created_at", "updated_at", "is_archived",
               "archive_date", "has_attachment", "attachment_name", "attachment_size", "attachment_path",
               "raw_content"]


def server(i, password):
    return {"id": f"s{i}", "name": f"邮箱 {i}", "server_type": "imap", "server_address": "imap.example.com",
            "port": 993, "username": f"user{i}@example.com", "password": password, "use_ssl": True,
            "auto_check": i % 2 == 0, "check_interval": 30, "is_default": i == 0,
            "last_connection_time": "2024-05-01T08:00:00+08:00" if i == 0 else None,
            "connection_status": "connected" if i == 0 else None}


def ticket(i):
    return {"id": f"t{i}", "ticket_type": "train", "ticket_number": f"E{i:06}", "amount": 553.5 if i else 35,
            "date": "2024-05-01", "departure": "北京南", "arrival": "上海虹桥", "passenger_name": "张三",
            "email_id": f"m{i}", "email_subject": "line\nbreak \"q\" back\\slash", "email_sender": "12306@rails.com.cn",
            "email_date": "2024-05-01T08:00:00+08:00", "created_at": "2024-05-01T08:00:00Z",
            "updated_at": "2024-05-02T08:00:00Z", "is_archived": i == 0, "archive_date": "2024-05-02" if i == 0 else None,
            "has_attachment": True, "attachment_name": "票.pdf", "attachment_size": 18446744073709551615 if i else 0,
            "attachment_path": "/home/u/票.pdf", "raw_content": "" if i else None}


def pretty(value):
    """The file form: two-blank indent, floats always with a fraction or exponent."""
    return json.dumps(value, ensure_ascii=False, indent=2)


def main():
    desk_path = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        desk = Desk(desk_path, os.path.join(tmp, "data"), os.path.join(tmp, "state"))
        try:
            servers_file = os.path.join(desk.app_dir, "servers.json")
            tickets_file = os.path.join(desk.app_dir, "tickets.json")

            # --- servers.json
            st, body = desk.invoke("load_servers")
            check(st == 200 and body == [] and not os.path.exists(servers_file),
                  f"load_servers without a file answers [] and writes nothing ({st} {body})")
            plain = 'p"a\\ss wörd'
            accounts = [server(0, plain), server(1, "second")]
            as_array = [accounts[1][k] for k in SERVER_KEYS]  # the 13-value form
            st, body = desk.invoke("save_servers", {"servers": [dict(accounts[0], extra=1), as_array]})
            check(st == 200 and body is None, f"save_servers takes the object and the 13-value array form ({st} {body})")
            st, body = desk.invoke("load_servers")
            check(st == 200 and body == accounts and all(list(s) == SERVER_KEYS for s in body),
                  "load_servers answers every field in order with plain passwords")
            with open(servers_file, encoding="utf-8") as f:
                on_disk = json.load(f)
            check(oct(os.stat(servers_file).st_mode & 0o777) == "0o600", "servers.json is private (0600)")
            check(all(s["password"].startswith("kvr-protected:v1:") for s in on_disk)
                  and plain not in open(servers_file, encoding="utf-8").read(),
                  "servers.json holds the passwords protected only")
            key_file = os.path.join(desk.app_dir, "password.key")
            check(os.path.exists(key_file) and oct(os.stat(key_file).st_mode & 0o777) == "0o600",
                  "the password key is private (0600)")
            before = open(servers_file, "rb").read()
            bad = dict(accounts[0])
            bad["port"] = 70000
            st, body = desk.invoke("save_servers", {"servers": [bad]})
            check(st >= 400 and body == "invalid args `servers` for command `save_servers`: "
                  "invalid value: integer `70000`, expected u16", f"an out-of-range port is refused ({st} {body})")
            st, body = desk.invoke("save_servers", {"servers": [as_array + [1]]})
            check(st >= 400 and body == "invalid args `servers` for command `save_servers`: "
                  "invalid length 14, expected fewer elements in array", f"a 14-value account is refused ({body})")
            secret = dict(accounts[0], password=424242)
            st, body = desk.invoke("save_servers", {"servers": [secret]})
            check(st >= 400 and "424242" not in json.dumps(body), f"a wrong password is described, not quoted ({body})")
            check(open(servers_file, "rb").read() == before, "refused saves leave servers.json as it was")

            # --- tickets.json
            st, body = desk.invoke("load_tickets")
            check(st == 200 and body == [], f"load_tickets without a file answers [] ({st} {body})")
            tickets = [ticket(0), ticket(1)]
            as_array = [tickets[1][k] for k in TICKET_KEYS]  # the 21-value form
            st, body = desk.invoke("save_tickets", {"tickets": [dict(tickets[0], extra={"x": 1}), as_array]})
            check(st == 200 and body is None, f"save_tickets takes the object and the 21-value form ({st} {body})")
            st, body = desk.invoke("load_tickets")
            check(st == 200 and body == tickets and all(list(t) == TICKET_KEYS for t in body),
                  "load_tickets answers every field in order")
            text = open(tickets_file, encoding="utf-8").read()
            expected = pretty(tickets).replace('"amount": 35,', '"amount": 35.0,')
            check(text == expected, "tickets.json is the pretty form of the list")
            st, body = desk.invoke("save_tickets", {"tickets": [as_array + [1]]})
            check(st >= 400 and body == "invalid args `tickets` for command `save_tickets`: "
                  "invalid length 22, expected fewer elements in array", f"a 22-value ticket is refused ({body})")
            check(open(tickets_file, encoding="utf-8").read() == text, "a refused save leaves tickets.json as it was")

            # Saves from several connections at once: the file is always one whole list.
            lists = {n: [dict(ticket(i), id=f"c{n}-{i}") for i in range(20 * (n + 1))] for n in range(4)}
            errors = []

            def saver(n):
                for _ in range(10):
                    st, body = desk.invoke("save_tickets", {"tickets": lists[n]})
                    if st != 200:
                        errors.append(body)
                    st, body = desk.invoke("load_tickets")
                    if st != 200 or body not in lists.values():
                        errors.append(f"mixed or unreadable list ({st})")

            threads = [threading.Thread(target=saver, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            check(not errors, f"concurrent saves never interleave ({errors[:2]})")
            leftovers = [n for n in os.listdir(desk.app_dir) if ".tmp-" in n]
            check(not leftovers, f"no temporary files are left behind ({leftovers})")

            # A file the reader refuses, then a directory where the file belongs.
            with open(tickets_file, "w", encoding="utf-8") as f:
                f.write('[\n  {"id": 1}\n]')
            st, body = desk.invoke("load_tickets")
            check(st >= 400 and body.startswith("解析票据数据失败: invalid type: integer `1`, expected a string at line 2 column "),
                  f"a bad tickets.json is reported with its position ({body})")
            os.remove(tickets_file)
            os.mkdir(tickets_file)
            st, body = desk.invoke("save_tickets", {"tickets": tickets})
            check(st >= 400 and body.startswith("保存票据文件失败: "), f"a failing save says so ({body})")
            check(os.path.isdir(tickets_file), "the failing save leaves what was there")
            st, body = desk.invoke("load_tickets")
            check(st >= 400 and body.startswith("读取票据文件失败: "), f"an unreadable tickets.json is reported ({body})")
        finally:
            desk.stop()

    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
