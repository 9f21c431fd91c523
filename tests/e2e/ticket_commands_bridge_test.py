#!/usr/bin/python3
"""The ticket commands and the manual import driven over the bridge of a real
`kvr_desk --serve` on a database seeded beside it: lists, counts, detail,
edits with history, type changes, deletes with cascades, moves, relinks,
clean-ups, local paths, the file dialog through the loopback front end's
provider, pre-classification, the virtual archive and the scan range."""
import http.client
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Desk  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def wait_for_database(desk):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        st, _ = desk.invoke("db_get_ticket_count")
        if st == 200:
            return True
        time.sleep(0.05)
    return False


class DialogProvider:
    """Plays the page's part of the native dialog: answers every
    "native-dialog-request" event with the paths it was given."""

    def __init__(self, desk):
        self.desk = desk
        self.paths = None
        self.requests = []
        self.scan_logs = []
        self.conn = http.client.HTTPConnection("127.0.0.1", desk.port, timeout=60)
        self.conn.request("GET", "/events", headers={"X-Invoke-Key": desk.key,
                                                     "Origin": f"http://127.0.0.1:{desk.port}"})
        self.res = self.conn.getresponse()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for raw in self.res:
                line = raw.decode("utf-8", "replace").strip()
                if not line.startswith("data:"):
                    continue
                ev = json.loads(line[5:])
                if ev.get("event") == "scan-log":
                    self.scan_logs.append(ev["payload"]["message"])
                if ev.get("event") == "native-dialog-request":
                    self.requests.append(ev["payload"])
                    answer = {"paths": self.paths} if self.paths is not None else None
                    self.desk.invoke("plugin:event|emit", {"event": "native-dialog-response:" + ev["payload"]["id"],
                                                           "payload": answer})
        except Exception:
            pass

    def close(self):
        self.conn.close()


def seed(db_path, files_dir):
    db = sqlite3.connect(db_path, timeout=30)
    db.executescript("""
      INSERT INTO archive_records (archive_id, run_mode, task_start_time, status, email_end_date)
        VALUES ('ar', 'manual', '2024-01-01', 'completed', '2024-05-31');
      INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time)
        VALUES ('d', 'ar', 'imap', 'a@b', '2024-01-01');
      INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, email_subject, sender_name,
                                  received_time) VALUES ('e', 'd', 's', 'u', '发票邮件', '某公司', '2024-05-20 09:00:00');
    """)
    kept = os.path.join(files_dir, "kept.pdf")
    with open(kept, "wb") as f:
        f.write(b"%PDF")
    tickets = [("t-train", "火车票", "日期：2024年03月05日\n车次: G1234\n出发站: 北京南 \n车票金额: ￥1,234.50"),
               ("t-flight", "飞机行程单", None), ("t-flight2", "机票", None), ("t-hi", "酒店发票", None),
               ("t-fo", "酒店水单", None), ("t-fo2", "酒店水单", None), ("t-ri", "网约车发票", None),
               ("t-it", "网约车行程单", None), ("t-din", "餐饮发票", None), ("t-oth", "其他", None),
               ("t-oth2", "其他票据", None), ("t-del", "火车票", None), ("t-code", "hotel_invoice", None)]
    for i, (tid, kind, ocr) in enumerate(tickets):
        db.execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, "
                   "ocr_status, ocr_content, local_path, created_at) VALUES (?, 'e', ?, ?, 'success', ?, ?, ?)",
                   (tid, tid + ".pdf", kind, ocr, kept if tid == "t-hi" else None, f"2024-01-{i + 1:02d} 10:00:00"))
    db.execute("UPDATE archive_tickets SET deleted_at = '2024-02-01' WHERE ticket_record_id = 't-del'")
    db.executescript("""
      INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, total_amount) VALUES
        ('tr1', 't-train', 'G1234', '1,234.50'), ('tr2', 't-del', 'G1', '1');
      INSERT INTO flight_tickets (ticket_id, ticket_record_id, flight_number, ticket_number, departure_date,
                                  total_amount) VALUES ('fl1', 't-flight', 'MU5101', '7812345678901', '2024-03-01', '800'),
                                  ('fl2', 't-flight2', 'CA1', NULL, NULL, NULL);
      INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, seller_name, total_amount)
        VALUES ('inv1', 't-hi', '1234567890', '12345678', '某酒店', '300.00');
      INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, total_amount)
        VALUES ('fol1', 't-fo', '某酒店', '2024-03-04', '2024-03-06', '300'),
               ('fol2', 't-fo2', '某酒店', '2024-04-01', '2024-04-02', '200');
      INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number, total_amount)
        VALUES ('rinv', 't-ri', '99999999', '30');
      INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, platform, total_amount, trips_json)
        VALUES ('riti', 't-it', '滴滴', '30', '[{"amount":"30"}]');
      INSERT INTO ride_hailing_trips (trip_id, platform, related_invoice_ids, related_itinerary_ids, total_amount,
                                      trip_start_date) VALUES ('trip', '滴滴', ' rinv ,', 'riti', '30', '2024-03-01');
      INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES ('trip', 'rinv');
      INSERT INTO trip_itinerary_links (trip_id, itinerary_id) VALUES ('trip', 'riti');
      INSERT INTO hotel_stays (stay_id, hotel_name_cn, stay_start_date, stay_end_date, related_invoice_ids,
                               related_folio_ids) VALUES
        ('s1', '某酒店', '2024-03-05', '2024-03-05', 'inv1', 'fol1'),
        ('s2', '某酒店', '2024-04-01', '2024-04-02', NULL, 'fol2,,');
      INSERT INTO ticket_edit_history (edit_id, ticket_record_id, edit_type, field_name, old_value, new_value,
                                       edited_by, created_at) VALUES
        ('h1', 't-fo', 'content', 'total_amount', '1', '2', 'user', '2024-01-01 00:00:01'),
        ('h2', 't-fo', 'classification', 'ticket_type', '酒店发票', '酒店水单', 'user', '2024-01-01 00:00:03');
    """)
    db.commit()
    return db


def keys(obj):
    return list(obj.keys()) if isinstance(obj, dict) else None


def lists_and_counts(desk, db):
    st, tickets = desk.invoke("db_list_tickets", {"limit": -1})
    check(st == 200 and len(tickets) == 12 and tickets[0]["ticketRecordId"] == "t-code",
          f"db_list_tickets lists live tickets newest first: {st} {len(tickets) if st == 200 else tickets}")
    check(keys(tickets[0]) == ["ticketRecordId", "emailRecordId", "ticketName", "ticketType", "localPath", "cloudPath",
                               "ocrStatus", "ocrContent", "emailSubject", "senderName", "receivedTime", "createdAt"],
          "a list entry's keys come in their order")
    check(tickets[0]["emailSubject"] == "发票邮件" and tickets[0]["cloudPath"] is None, "mail fields and nulls")
    st, body = desk.invoke("db_list_tickets", {"limit": 2.5})
    check(st == 400 and body.startswith("invalid args `limit` for command `db_list_tickets`: "), f"limit 2.5: {body}")
    st, zero = desk.invoke("db_list_tickets", {"limit": 0})
    check(st == 200 and zero == [], "limit 0 lists nothing")
    for name, want in [("db_get_ticket_count", 12), ("db_get_other_ticket_count", 1), ("db_get_hotel_stay_count", 2)]:
        st, n = desk.invoke(name)
        check(st == 200 and n == want, f"{name} answers {want}: {n}")
    st, trains = desk.invoke("db_list_train_tickets", {"limit": 10})
    check(st == 200 and len(trains) == 1 and keys(trains[0]) == ["ticket", "train"]
          and trains[0]["train"]["totalAmount"] == "1,234.50" and len(trains[0]["ticket"]) == 14,
          f"db_list_train_tickets leaves out a deleted ticket's row: {trains}")
    st, flights = desk.invoke("db_list_flight_tickets", {"limit": -1})
    check(st == 200 and len(flights) == 2 and keys(flights[0]) == ["ticket", "flight"], "db_list_flight_tickets")
    st, stays = desk.invoke("db_list_hotel_stays", {"limit": -1})
    check(st == 200 and [s["stay"]["stay_id"] for s in stays] == ["s2", "s1"]
          and keys(stays[0]) == ["stay", "invoice_tickets", "folio_tickets", "invoices", "folios", "folio_dedup_info"]
          and stays[0]["folio_dedup_info"] is None, f"db_list_hotel_stays: {[s['stay']['stay_id'] for s in stays]}")
    st, trips = desk.invoke("db_list_ride_hailing_trips", {"limit": -1})
    check(st == 200 and len(trips) == 1 and trips[0]["trip_id"] == "trip" and trips[0]["attachment_name"] == "t-it.pdf"
          and trips[0]["invoice"]["invoice"]["invoice_id"] == "rinv", f"db_list_ride_hailing_trips: {trips}")


def detail_and_edits(desk, db):
    st, d = desk.invoke("get_ticket_detail", {"ticketRecordId": "t-train"})
    check(st == 200 and keys(d) == ["ticketRecordId", "ticketType", "fileName", "filePath", "ocrContent",
                                    "isManuallyEdited", "details"]
          and d["details"]["departureDate"] == "2024-03-05" and d["details"]["trainNumber"] == "G1234"
          and d["details"]["departureStation"] == "北京南" and d["details"]["totalAmount"] == "1234.50",
          f"get_ticket_detail reads the railway text: {d}")
    st, d = desk.invoke("get_ticket_detail", {"ticketRecordId": "t-flight"})
    check(st == 200 and list(d["details"].keys()) == sorted(d["details"].keys()) and len(d["details"]) == 13,
          "an archived flight's details come in byte order")
    st, d = desk.invoke("get_ticket_detail", {"ticketRecordId": "t-din"})
    check(st == 200 and d["details"] == {}, "a dining invoice has no details")
    st, e = desk.invoke("get_ticket_detail", {"ticketRecordId": "t-del"})
    check(st == 400 and e == "获取票据详情失败: Invalid parameter name: 票据不存在", f"a deleted ticket: {e}")

    st, r = desk.invoke("update_ticket_content", {"ticketRecordId": "t-fo",
                                                  "fieldUpdates": {"total_amount": "320.50", "hotel_name": "某酒店"}})
    check(st == 200 and r == {"isValid": True, "errors": []}, f"update_ticket_content: {r}")
    row = db.execute("SELECT total_amount FROM hotel_folios WHERE folio_id = 'fol1'").fetchone()[0]
    check(row == "320.50", "the folio row is changed")
    orig = db.execute("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 't-fo'").fetchone()[0]
    check(json.loads(orig)["total_amount"] == "300" and orig.startswith('{"check_in_date"'), f"original data: {orig}")
    st, r = desk.invoke("update_ticket_content", {"ticketRecordId": "t-hi", "fieldUpdates": {
        "invoice_code": "", "invoice_number": "123", "invoice_date": "2024/05/01"}})
    check(st == 200 and r == {"isValid": False, "errors": ["发票代码不能为空", "发票号码必须是8位数字",
                                                          "日期格式不正确，应为YYYY-MM-DD格式"]}, f"a failed check: {r}")
    st, r = desk.invoke("update_ticket_content", {"ticketRecordId": "t-train", "fieldUpdates": {}})
    check(st == 400 and r == "更新票据内容失败: Invalid parameter name: 不支持的票据类型", f"a train ticket: {r}")
    st, r = desk.invoke("update_ticket_content", {"ticketRecordId": "t-it", "fieldUpdates": {"total_amount": "35"}})
    trips_json = db.execute("SELECT trips_json FROM ride_hailing_itineraries WHERE itinerary_id = 'riti'").fetchone()[0]
    trip_amount = db.execute("SELECT total_amount FROM ride_hailing_trips WHERE trip_id = 'trip'").fetchone()[0]
    check(st == 200 and trips_json == '[{"amount":"30","totalAmount":"35"}]' and trip_amount == "35",
          f"an itinerary edit reaches its trips: {trips_json} {trip_amount}")

    st, data = desk.invoke("get_ticket_original_data", {"ticketRecordId": "t-fo"})
    check(st == 200 and data == orig, "get_ticket_original_data answers the stored text as a string")
    st, hist = desk.invoke("get_ticket_edit_history", {"ticketRecordId": "t-fo"})
    check(st == 200 and len(hist) == 3 and hist[-1]["editId"] == "h1" and hist[1]["editId"] == "h2"
          and keys(hist[0]) == ["editId", "ticketRecordId", "editType", "fieldName", "oldValue", "newValue",
                                "editedBy", "editReason", "createdAt"], f"edit history newest first: {hist}")

    st, r = desk.invoke("update_ticket_classification", {"ticketRecordId": "t-flight", "newTicketType": "飞机行程单"})
    kept = db.execute("SELECT flight_number FROM flight_tickets WHERE ticket_id = 'fl1' AND deleted_at IS NULL").fetchone()
    check(st == 200 and r is None and kept == ("MU5101",), "the same label changes nothing")
    st, r = desk.invoke("update_ticket_classification", {"ticketRecordId": "t-flight2", "newTicketType": "hotel_folio"})
    retired = db.execute("SELECT deleted_at FROM flight_tickets WHERE ticket_id = 'fl2'").fetchone()[0]
    folio = db.execute("SELECT COUNT(*) FROM hotel_folios WHERE ticket_record_id = 't-flight2' AND deleted_at IS NULL"
                       ).fetchone()[0]
    check(st == 200 and retired is not None and folio == 1, "a type change retires and ensures typed rows")
    st, r = desk.invoke("update_ticket_classification", {"ticketRecordId": "t-del", "newTicketType": "机票"})
    check(st == 400 and r == "查询票据失败: Invalid parameter name: 票据不存在", f"a deleted ticket: {r}")


def groupings(desk, db, files_dir):
    st, r = desk.invoke("db_manual_transfer_ticket", {"ticketRecordId": "t-fo2", "ticketType": "hotel_folio",
                                                       "sourceStayId": "s2", "targetStayId": "s1"})
    s1 = db.execute("SELECT stay_start_date, stay_end_date, related_folio_ids FROM hotel_stays WHERE stay_id = 's1'"
                    ).fetchone()
    s2 = db.execute("SELECT deleted_at FROM hotel_stays WHERE stay_id = 's2'").fetchone()[0]
    check(st == 200 and r is None and s1 == ("2024-03-05", "2024-04-02", "fol1,fol2") and s2 is not None,
          f"a folio moves, the target widens, the emptied source goes: {s1} {s2}")
    st, r = desk.invoke("db_manual_transfer_ticket", {"ticketRecordId": "t-fo2", "ticketType": "hotel_folio",
                                                       "sourceStayId": "s1", "targetStayId": "uncategorized"})
    check(st == 400 and r == "不能将票据转移到未分类住宿", f"the unlinked group is no target: {r}")

    st, paths = desk.invoke("get_ticket_local_paths", {"ticketRecordIds": ["t-hi", "t-hi", "t-fo", "t-del", "zz"]})
    by = {p["ticket_record_id"]: p for p in paths} if st == 200 else {}
    check(st == 200 and len(paths) == 2 and by["t-hi"]["file_exists"] is True and by["t-fo"]["local_path"] is None
          and keys(paths[0]) == ["ticket_record_id", "ticket_name", "ticket_type", "local_path", "file_exists"],
          f"get_ticket_local_paths: {paths}")

    st, r = desk.invoke("db_relink_hotel_invoices_to_stays")
    check(st == 200 and r == [1, 0], f"db_relink_hotel_invoices_to_stays: {r}")
    st, r = desk.invoke("db_relink_hotel_folios_to_stays")
    check(st == 200 and isinstance(r, list) and len(r) == 2 and r[1] == 0, f"db_relink_hotel_folios_to_stays: {r}")

    st, n = desk.invoke("db_delete_ride_hailing_trip", {"tripId": "trip"})
    live = db.execute("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id IN ('t-ri', 't-it') "
                      "AND deleted_at IS NULL").fetchone()[0]
    check(st == 200 and n == 2 and live == 0, f"db_delete_ride_hailing_trip deletes both members once: {n}")
    st, r = desk.invoke("db_delete_ride_hailing_trip", {"tripId": "trip"})
    check(st == 400 and r == "删除网约车行程失败: Query returned no rows", f"a deleted trip: {r}")
    st, r = desk.invoke("db_delete_hotel_stay", {"stayId": "nope"})
    check(st == 400 and r == "删除住宿失败: Query is not read-only", f"a missing stay: {r}")
    stay = db.execute("SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids LIKE '%fol1%'"
                      ).fetchone()
    if stay:
        st, n = desk.invoke("db_delete_hotel_stay", {"stayId": stay[0]})
        check(st == 200 and isinstance(n, int) and n >= 1, f"db_delete_hotel_stay counts its cascades: {n}")

    st, r = desk.invoke("db_delete_ticket", {"ticketRecordId": "t-din"})
    check(st == 200 and r is None, "db_delete_ticket")
    st, r = desk.invoke("db_delete_tickets", {"ticketRecordIds": ["t-oth", "t-oth", "zz"]})
    check(st == 200 and r == {"success_count": 3, "failed_count": 0, "errors": []}, f"db_delete_tickets: {r}")
    st, r = desk.invoke("db_cleanup_orphan_hotel_stays")
    check(st == 200 and isinstance(r, int), f"db_cleanup_orphan_hotel_stays: {r}")
    db.execute("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) "
               "VALUES ('lost', 'nobody', '1')")
    db.commit()
    st, r = desk.invoke("db_cleanup_orphan_ride_hailing_records")
    check(st == 200 and r == [1, 0], f"db_cleanup_orphan_ride_hailing_records: {r}")


def manual_import(desk, db, provider, files_dir):
    a_dir, b_dir = os.path.join(files_dir, "a"), os.path.join(files_dir, "b")
    os.makedirs(a_dir)
    os.makedirs(b_dir)
    picked = [os.path.join(a_dir, "酒店水单.pdf"), os.path.join(b_dir, "酒店水单.pdf"), os.path.join(files_dir, "gone.pdf")]
    for p in picked[:2]:
        with open(p, "wb") as f:
            f.write(b"%PDF-1.4\n" + p.encode())
    provider.paths = picked
    st, files = desk.invoke("select_import_files")
    check(st == 200 and len(files) == 2 and keys(files[0]) == ["path", "filename", "size"]
          and files[0]["filename"] == "酒店水单.pdf", f"select_import_files through the dialog provider: {files}")
    check(provider.requests and provider.requests[-1]["multiple"] is True
          and [f["name"] for f in provider.requests[-1]["filters"]] == ["PDF文件", "图片文件", "所有文件"],
          "the dialog request names the three filters")
    provider.paths = None
    st, none = desk.invoke("select_import_files")
    check(st == 200 and none == [], "a cancelled dialog answers []")

    st, classified = desk.invoke("preclassify_files", {"files": files})
    check(st == 200 and len(classified) == 2 and classified[0]["ticket_type"] == "hotel_folio"
          and classified[0]["confidence"] == 0.95 and keys(classified[0]) == ["path", "filename", "size", "ticket_type",
                                                                             "confidence", "is_ticket"],
          f"preclassify_files: {classified}")
    st, r = desk.invoke("start_virtual_archive", {"options": {"files": []}})
    check(st == 400 and r == "没有选择要归档的文件", f"no files: {r}")
    st, r = desk.invoke("start_virtual_archive", {"options": {"files": classified, "originalTicketIds": ["t-train"]}})
    check(st == 200 and r is None, f"start_virtual_archive answers null: {st} {r}")
    names = [r_[0] for r_ in db.execute("SELECT ticket_name FROM archive_tickets t JOIN archive_emails e ON "
                                         "t.email_record_id = e.email_record_id WHERE e.sender_name = '用户导入'")]
    check(len(names) == 2, f"both same-named files are imported: {names}")
    gone = db.execute("SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = 't-train'").fetchone()[0]
    check(gone is not None, "the replaced ticket is deleted")
    check("开始手工导入归档任务..." in provider.scan_logs, "the import reports its start")


def scan_range(desk, db):
    st, r = desk.invoke("get_auto_scan_date_range")
    check(st == 200 and keys(r) == ["available", "startDate", "endDate"] and r["startDate"] == "2024-06-01",
          f"get_auto_scan_date_range follows the last completed run: {r}")
    st, r = desk.invoke("check_archive_emails_in_range", {"startDate": "2024-05-20", "endDate": "2024-05-20 23:59:59"})
    check(st == 200 and r is True, "check_archive_emails_in_range finds the mail")
    st, r = desk.invoke("check_archive_emails_in_range", {"startDate": "2024-05-21", "endDate": "2024-05-20"})
    check(st == 200 and r is False, "an empty range")


def main():
    desk_path = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        files_dir = os.path.join(tmp, "files")
        os.makedirs(files_dir)
        desk = Desk(desk_path, os.path.join(tmp, "data"), os.path.join(tmp, "state"))
        provider = None
        try:
            check(wait_for_database(desk), "the desk opens its database")
            db = seed(os.path.join(desk.app_dir, "kvr.db"), files_dir)
            provider = DialogProvider(desk)
            lists_and_counts(desk, db)
            detail_and_edits(desk, db)
            groupings(desk, db, files_dir)
            manual_import(desk, db, provider, files_dir)
            scan_range(desk, db)
            db.close()
        finally:
            if provider:
                provider.close()
            desk.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


main()
