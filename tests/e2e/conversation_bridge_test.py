#!/usr/bin/python3
"""The conversation and embedding maintenance commands driven over the bridge
of a real `kvr_desk --serve`: a conversation's whole life with its messages,
and the embedding status and clean-up on tickets seeded beside the desk (no
AI configuration has arrived, so the syncs refuse)."""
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
    """The setup step migrates the database after the URL is out: wait
    (bounded) until a database command answers."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        st, _ = desk.invoke("list_conversations")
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
      INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, embedding_synced)
        VALUES ('live', 'e', 'live', '火车票', 1), ('gone', 'e', 'gone', '火车票', 1);
      UPDATE archive_tickets SET deleted_at = '2024-02-01 00:00:00' WHERE ticket_record_id = 'gone';
      INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding)
        VALUES ('e1', 'live', 'x', X'0000803F'), ('e2', 'gone', 'x', X'0000803F'), ('e3', 'gone', 'y', X'0000803F');
    """)
    db.commit()
    return db


def main():
    desk_path = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        desk = Desk(desk_path, os.path.join(tmp, "data"), os.path.join(tmp, "state"))
        try:
            check(wait_for_database(desk), "the database answers")
            st, conv = desk.invoke("create_conversation", {"title": "出差"})
            check(st == 200 and list(conv) == ["conversation_id", "title", "message_count", "deleted_at",
                                               "created_at", "updated_at"] and conv["title"] == "出差",
                  f"create_conversation answers the stored row: {conv}")
            cid = conv.get("conversation_id", "")
            messages = [{"message_id": "m2", "role": "user", "content": "上个月去了哪里"},
                        {"message_id": "m1", "role": "assistant", "content": "上海", "query_time_ms": 12,
                         "sources_json": "[]"}]
            st, body = desk.invoke("save_conversation_messages", {"conversationId": cid, "messages": messages})
            check(st == 200 and body is None, f"save_conversation_messages answers null: {st} {body}")
            st, read = desk.invoke("get_conversation_messages", {"conversationId": cid})
            check(st == 200 and [m["message_id"] for m in read] == ["m2", "m1"] and read[1]["query_time_ms"] == 12
                  and read[1]["sources_json"] == "[]" and read[0]["sources_json"] is None,
                  f"messages come back in saved order: {read}")
            st, body = desk.invoke("update_conversation_title", {"conversationId": cid, "title": "上海出差"})
            st2, listed = desk.invoke("list_conversations")
            check(st == 200 and st2 == 200 and [(c["title"], c["message_count"]) for c in listed] == [("上海出差", 2)],
                  f"the renamed conversation is listed with its count: {listed}")
            st, body = desk.invoke("save_conversation_messages", {"conversationId": cid,
                                                                 "messages": [{"message_id": "m3", "role": "system",
                                                                               "content": "x"}]})
            check(st == 400 and isinstance(body, str) and body.startswith("插入消息失败: "),
                  f"a role outside the check is refused: {st} {body}")
            st, body = desk.invoke("delete_conversation", {"conversationId": cid})
            st2, listed = desk.invoke("list_conversations")
            st3, read = desk.invoke("get_conversation_messages", {"conversationId": cid})
            check(st == 200 and listed == [] and read == [], f"a deleted conversation is gone: {listed} {read}")
            st, body = desk.invoke("delete_conversation", {})
            check(st == 400 and "missing required key conversationId" in body, f"a missing id is refused: {body}")

            db = seed(os.path.join(desk.app_dir, "kvr.db"))
            st, status = desk.invoke("get_embedding_status")
            check(st == 200 and status == {"embedded_tickets": 1, "llm_api_key_configured": False,
                                           "pending_tickets": 0, "total_tickets": 1},
                  f"get_embedding_status counts the live ticket: {status}")
            st, cleaned = desk.invoke("cleanup_deleted_embeddings")
            left = db.execute("SELECT COUNT(*) FROM ticket_embeddings").fetchone()[0]
            check(st == 200 and cleaned == {"deleted_count": 2} and left == 1,
                  f"cleanup_deleted_embeddings removes the deleted ticket's chunks: {cleaned}, {left} left")
            for name in ("sync_ticket_embeddings", "regenerate_all_embeddings", "resync_all_embeddings"):
                st, body = desk.invoke(name)
                check(st == 400 and body == "AI 服务暂不可用（云端配置未就绪）", f"{name} waits for the AI configuration: {body}")
            marks = db.execute("SELECT embedding_synced FROM archive_tickets WHERE ticket_record_id = 'live'").fetchone()
            left = db.execute("SELECT COUNT(*) FROM ticket_embeddings").fetchone()[0]
            check(marks == (1,) and left == 1, f"nothing was reset or deleted: {marks}, {left} rows")
            db.close()
        finally:
            desk.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


main()
