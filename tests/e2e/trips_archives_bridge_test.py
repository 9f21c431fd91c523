#!/usr/bin/python3
"""Drives the archive run, trip cluster, export, archive file and PDF commands
of a real `kvr_desk --serve` over its loopback bridge, on the database the
program created and migrated itself, seeded with plain SQL."""
import json
import os
import sqlite3
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desk_bridge_test as bridge  # noqa: E402

FIXTURES = sys.argv[2]
check = bridge.check


def ok(desk, name, args=None):
    st, body = desk.invoke(name, args)
    check(st == 200, f"{name} answers 200 (got {st}: {body[:200]})")
    return json.loads(body) if st == 200 else None


def main():
    with tempfile.TemporaryDirectory() as tmp:
        data_home = os.path.join(tmp, "data")
        desk = bridge.Desk(data_home, os.path.join(tmp, "state"))
        try:
            app_dir = os.path.join(data_home, "com.brivok.kvr-desk")
            run = ok(desk, "db_create_archive_record", {"runMode": "manual"})
            db = sqlite3.connect(os.path.join(app_dir, "kvr.db"), timeout=30)
            files = os.path.join(tmp, "files")
            os.makedirs(files)
            with db:
                db.execute("INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, "
                           "server_task_start_time, server_status) VALUES ('d1', ?, 'imap', 'a@b.c', 'x', 'running')",
                           (run,))
                db.execute("INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, ticket_type) "
                           "VALUES ('m1', 'd1', 'srv', 'u1', '火车票')")
                for tid, ttype, name in [("tA", "火车票", "G1"), ("tB", "机票", "MU"), ("tC", "餐饮发票", "../x/饭"),
                                         ("tR", "网约车行程单", "R1")]:
                    path = os.path.join(files, tid + ".pdf")
                    with open(path, "w") as f:
                        f.write("file " + tid)
                    db.execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                               "ticket_type, local_path, ocr_content) VALUES (?, 'm1', ?, ?, ?, ?)",
                               (tid, name, ttype, path, "日期：2025-03-06 北京 金额：50" if tid == "tC" else None))
                db.execute("INSERT INTO train_tickets (ticket_id, ticket_record_id, departure_station, "
                           "arrival_station, departure_date) VALUES ('x1', 'tA', '上海虹桥', '北京南', '2025-03-05')")
                db.execute("INSERT INTO flight_tickets (ticket_id, ticket_record_id, origin, destination, "
                           "departure_date, total_amount) VALUES ('x2', 'tB', 'BEIJING', '上海', '2025-03-08', '800')")
                # A ride at home the week before: the nights there that make 上海 home.
                db.execute("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json) "
                           "VALUES ('iR', 'tR', ?)",
                           (json.dumps([{"departure": "上海市徐汇区漕溪北路88号", "destination": "上海市浦东新区世纪大道100号",
                                         "departure_time": "2025-02-25 09:00", "amount": "30.00"}], ensure_ascii=False),))
                for i, (a, b) in enumerate([("上海", "北京"), ("北京", "上海"), ("上海", "上海")]):
                    db.execute("INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, "
                               "start_city, end_city) VALUES (?, 'flight', '2025-01-01', ?, ?)", (f"w{i}", a, b))
            db.close()

            stats = ok(desk, "db_get_archive_statistics")
            check(stats == {"total_records": 1, "total_emails": 1, "ticket_emails": 1, "total_attachments": 4},
                  f"db_get_archive_statistics counts the seeded run ({stats})")
            tickets = ok(desk, "db_get_archive_tickets", {"emailRecordId": "m1"})
            check(tickets is not None and len(tickets) == 4, "db_get_archive_tickets lists the mail's four files")

            st, body = desk.invoke("recluster_all_tickets", {})
            check(st == 200 and body == '{"clusters_created":1,"tickets_unclustered":1,"total_clusters":1,'
                  '"total_tickets_clustered":2}', f"recluster_all_tickets answers the counts in key order ({body})")
            clusters = ok(desk, "get_trip_clusters")
            check(clusters and clusters[0]["cluster"]["cluster_name"] == "3月北京出差",
                  "get_trip_clusters lists the detected trip with its name")
            cid = clusters[0]["cluster"]["cluster_id"] if clusters else ""
            detail = ok(desk, "get_trip_cluster_detail", {"clusterId": cid})
            # The meal has no invoice row, so the warehouse holds no activity of it.
            check(detail and [t["ticket_record_id"] for t in detail["tickets"]] == ["tA", "tB"],
                  "get_trip_cluster_detail lists the tickets oldest first")
            st, body = desk.invoke("get_trip_cluster_detail", {"clusterId": "nope"})
            check(st != 200 and json.loads(body) == "出差单元不存在", "an unknown cluster is refused")

            target = os.path.join(tmp, "export")
            res = ok(desk, "export_tickets_command", {"ticketIds": ["tA", "tC", "tC"], "targetDir": target})
            names = sorted(os.listdir(res["export_path"])) if res else []
            check(res is not None and res["success_count"] == 3 and names == ["G1.pdf", "_x_饭(1).pdf", "_x_饭.pdf"],
                  f"export_tickets_command copies three files under clean, unique names ({names})")

            ticket = {"id": "k1", "ticket_type": "火车票", "ticket_number": "", "amount": 12.5, "date": "",
                      "departure": "", "arrival": "", "passenger_name": "", "email_id": "", "email_subject": "",
                      "email_sender": "", "email_date": "", "created_at": "", "updated_at": "", "is_archived": False,
                      "archive_date": None, "has_attachment": False, "attachment_name": None,
                      "attachment_size": None, "attachment_path": None, "raw_content": None}
            with open(os.path.join(app_dir, "tickets.json"), "w") as f:
                json.dump([ticket], f)
            aid = ok(desk, "create_archive", {"ticketIds": ["k1"]})
            copy = os.path.join(tmp, "copy.zip")
            ok(desk, "export_archive", {"archivePath": aid, "exportDir": copy})
            with zipfile.ZipFile(copy) as z:
                check(sorted(z.namelist()) == ["metadata.json", "tickets.json"] and z.testzip() is None,
                      "the exported archive ZIP holds tickets.json and metadata.json")
                meta = json.loads(z.read("metadata.json"))
                check(meta["ticket_count"] == 1 and meta["total_amount"] == 12.5, "metadata.json counts the ticket")
            st, body = desk.invoke("export_archive", {"archivePath": "../" + aid, "exportDir": copy + "2"})
            check(st != 200 and json.loads(body) == "导出归档失败: 归档文件不存在" and not os.path.exists(copy + "2"),
                  "an archive path with a separator is refused")

            pdf = ok(desk, "extract_pdf_content", {"filePath": os.path.join(FIXTURES, "pdf", "invoice_hotel_stsong.pdf")})
            check(pdf and pdf["total_pages"] == 1 and pdf["text_statistics"]["chinese_chars"] > 0,
                  "extract_pdf_content reads the fixture invoice")
        finally:
            desk.stop()
    if bridge.failures:
        print(f"{len(bridge.failures)} checks failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
