#!/usr/bin/python3
"""The duplicate commands driven over the bridge of a real `kvr_desk --serve`
on a database seeded beside it: folio sets, the in-stay check, the automatic
removal and the ticket duplicate rules."""
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Desk  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def wait_for_database(desk):
    """The setup step opens and migrates the database after the URL is out:
    wait (bounded) until a database command answers."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        st, _ = desk.invoke("detect_duplicate_folios")
        if st == 200:
            return True
        time.sleep(0.05)
    return False


def seed(db_path):
    db = sqlite3.connect(db_path, timeout=30)
    db.executescript("""
      INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', '2024-01-01');
      INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time)
        VALUES ('d', 'ar', 's', 'a@b', '2024-01-01');
      INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e', 'd', 's', 'u');
    """)
    for t, kind in [("t-a", "酒店水单"), ("t-b", "酒店水单"), ("t-c", "酒店水单"), ("t-inv", "酒店发票"),
                    ("t-train", "火车票")]:
        db.execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, "
                   "ocr_status, ocr_content) VALUES (?, 'e', ?, ?, 'success', ?)",
                   (t, t, kind, "发票号码：24110000000012345678\n北京南-上海虹桥\n张三" if kind == "火车票" else None))
    for fid, created in [("a", "2024-05-02 08:00:00"), ("b", "2024-05-01 23:59:59"), ("c", "2024-05-03 00:00:00")]:
        db.execute("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, guest_name, room_number, "
                   "check_in_date, check_out_date, folio_number, total_amount, created_at) "
                   "VALUES (?, ?, '某酒店', '张三', '801', '2024-05-01', '2024-05-03', 'N1', '300.00', ?)",
                   (fid, "t-" + fid, created))
    db.execute("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, seller_name) "
               "VALUES ('inv', 't-inv', 'C', '88888888', '某酒店')")
    db.execute("INSERT INTO hotel_stays (stay_id, hotel_name_cn, related_folio_ids) VALUES ('s1', '某酒店', 'a,c')")
    db.commit()
    return db


def main():
    desk_path = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        desk = Desk(desk_path, os.path.join(tmp, "data"), os.path.join(tmp, "state"))
        try:
            check(wait_for_database(desk), "the desk opens its database")
            db = seed(os.path.join(desk.app_dir, "kvr.db"))
            st, groups = desk.invoke("detect_duplicate_folios")
            check(st == 200 and len(groups) == 1 and groups[0]["keep_folio_id"] == "b"
                  and groups[0]["removed_count"] == 2, f"detect_duplicate_folios finds one set kept as b: {groups}")
            check(st == 200 and list(groups[0].keys()) == ["duplicate_folios", "keep_folio_id", "removed_count"],
                  "a set's keys come in their order")
            st, in_stay = desk.invoke("check_duplicate_folios_in_stay", {"stayId": "s1"})
            check(st == 200 and len(in_stay) == 1 and in_stay[0]["keep_folio_id"] == "a",
                  f"check_duplicate_folios_in_stay looks at the stay's folios only: {in_stay}")
            st, body = desk.invoke("check_duplicate_folios_in_stay", {})
            check(st != 200 and "stayId" in str(body), f"a missing stayId is refused: {st} {body}")

            st, hit = desk.invoke("check_ticket_duplicate", {"ticketRecordId": "t-new", "ticketType": "酒店发票",
                                                            "checkFields": {"invoice_code": "C",
                                                                            "invoice_number": "88888888"}})
            check(st == 200 and hit == {"is_duplicate": True, "duplicate_ticket_id": "t-inv",
                                        "duplicate_type": "invoice_code_number",
                                        "message": "发票号码 88888888 已存在"},
                  f"check_ticket_duplicate finds the hotel invoice: {hit}")
            st, train = desk.invoke("check_ticket_duplicate", {
                "ticketRecordId": "t-new", "ticketType": "火车票",
                "checkFields": {"ocr_content": "张三\n北京南-上海虹桥\n发票号码：24110000000012345678"}})
            check(st == 200 and train["duplicate_ticket_id"] == "t-train", f"the railway rule: {train}")
            st, miss = desk.invoke("check_ticket_duplicate", {"ticketRecordId": "t-new", "ticketType": "酒店发票",
                                                             "checkFields": {"invoice_number": "1"}})
            check(st != 200 and miss == "缺少 invoice_code 字段", f"a missing field is named: {miss}")
            st, bad = desk.invoke("check_ticket_duplicate", {"ticketRecordId": "t-new", "ticketType": "机票",
                                                            "checkFields": {"ticket_number": 5}})
            check(st != 200 and "checkFields" in bad, f"a number in checkFields is refused: {bad}")
            st, other = desk.invoke("check_ticket_duplicate", {"ticketRecordId": "t", "ticketType": "路桥费发票",
                                                              "checkFields": {}})
            check(st == 200 and other == {"is_duplicate": False, "duplicate_ticket_id": None, "duplicate_type": None,
                                          "message": "该票据类型暂不支持重复检查"}, f"an unsupported type: {other}")

            st, counts = desk.invoke("auto_deduplicate_folios")
            check(st == 200 and counts == [2, 1], f"auto_deduplicate_folios answers [removed, stays]: {counts}")
            folios = db.execute("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = 's1'").fetchone()[0]
            check(folios == "b", f"the stay now lists the survivor: {folios}")
            st, again = desk.invoke("auto_deduplicate_folios")
            check(st == 200 and again == [0, 0], "a second run removes nothing")
            st, none = desk.invoke("detect_duplicate_folios")
            check(st == 200 and none == [], "no sets are left")
            db.close()
        finally:
            desk.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


main()
