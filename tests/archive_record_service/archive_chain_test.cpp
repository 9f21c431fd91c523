// Archive runs, server details, mails and ticket files on a migrated database.
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace kvr::archive_record_service {
namespace {

using test::StoreTest;
using test::utc_instant;

// Drives the archive functions against a real migrated store and reads the stored rows back to see
// what each call wrote. Ids flow downwards: a run id is needed to create a detail, a detail id to
// store a mail, and a mail id to save a ticket, so tests build or seed the parents first. The
// typed readers share one lookup that goes through the module's own row mappers, which puts the
// mappers under test as well. Exact run and mail times rest on a clock and time zone that the test
// fixes beforehand. The last test needs no database and checks only how a file name is taken from
// a path.
class ArchiveChainTest : public StoreTest {
 protected:
  // The row of `table` whose `key` column is `id`, read with `map`.
  template <class Map>
  auto read_row(const char* table, const char* key, const std::string& id, Map map) {
    // The guard is declared before the statement, so the statement is destroyed first and the
    // connection stays locked for as long as it is in use.
    auto g = manager_->connection().lock();
    auto st = g->prepare(std::string("SELECT * FROM ") + table + " WHERE " + key + " = ?1");
    // EXPECT is used because the ASSERT macros return void and do not compile in a function that
    // returns a row. The && chain binds only a prepared statement and steps only a bound one.
    EXPECT_TRUE(st && st->bind(1, id) && *st->step()) << table << " " << id;
    auto r = map(*st);
    EXPECT_TRUE(r) << r.error();
    // A row that cannot be mapped comes back default-constructed. The expectation above has
    // already failed the test by then, so the caller's comparisons only add detail.
    return r ? *r : typename decltype(r)::value_type{};
  }
  ArchiveRecord read_record(const std::string& id) {
    return read_row("archive_records", "archive_id", id, map_archive_record_row);
  }
  ArchiveDetail read_detail(const std::string& id) {
    return read_row("archive_details", "detail_id", id, map_archive_detail_row);
  }
  ArchiveEmail read_email(const std::string& id) {
    return read_row("archive_emails", "email_record_id", id, map_archive_email_row);
  }
  ArchiveTicket read_ticket(const std::string& id) {
    return read_row("archive_tickets", "ticket_record_id", id, map_archive_ticket_row);
  }
};

TEST_F(ArchiveChainTest, RunIsCreatedRunningThenCountedAndCompleted) {
  test::ScopedTimeZone tz("Asia/Shanghai");
  util::Clock::set(utc_instant("2024-03-05 02:00:00"));  // 10:00 local
  auto id = create_archive_record("automatic", std::string("2024-03-01"), {}, std::string("/abs"), {}, {});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);

  ArchiveRecord r = read_record(*id);
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.task_start_time, "2024-03-05 10:00:00");
  EXPECT_EQ(r.email_start_date, "2024-03-01");
  EXPECT_FALSE(r.email_end_date);  // absent stays NULL, not ""
  EXPECT_FALSE(r.task_end_time);
  EXPECT_FALSE(r.error_message);
  EXPECT_EQ(r.total_email_count + r.ocr_api_call_count, 0);
  EXPECT_TRUE(r.created_at);

  ASSERT_TRUE(update_archive_statistics(*id, 9, 5, 4, 7, 6, 3));
  // The second call differs from the first in every argument, so a sum would show: the total would
  // read 11 instead of 2, and the ticket mails 6 instead of 1.
  ASSERT_TRUE(update_archive_statistics(*id, 2, 1, 1, 1, 1, 0));  // replaces, never adds
  r = read_record(*id);
  EXPECT_EQ(r.total_email_count, 2);
  EXPECT_EQ(r.ticket_email_count, 1);
  EXPECT_EQ(r.updated_at, "2024-03-05 10:00:00");

  // Moving the clock five minutes separates the end time from the start, so an end time of
  // 10:05:00 cannot be the start time copied over.
  util::Clock::advance(std::chrono::minutes(5));
  ASSERT_TRUE(complete_archive_task(*id, "partial", std::nullopt));
  r = read_record(*id);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.task_end_time, "2024-03-05 10:05:00");
  // The end time and the update time must agree to the second, so completion has to stamp both
  // with the same moment.
  EXPECT_EQ(r.task_end_time, r.updated_at);
  EXPECT_FALSE(r.error_message);

  auto j = to_json(r);
  std::vector<std::string> keys;
  // Collects the keys in the order in which they are written, because the test checks the first
  // key as well as their number.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "archive_id");
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_TRUE(j["deleted_at"].is_null());

  // Unknown id: success, nothing changed.
  EXPECT_TRUE(complete_archive_task("no-such-run", "completed", std::string("x")));
}

// Each failure must carry the prefix of its own operation followed by SQLite's text, and leave the
// stored rows as they were.
TEST_F(ArchiveChainTest, ValuesOutsideCheckSetsFailWithPrefixAndWriteNothing) {
  auto bad = create_archive_record("weekly", {}, {}, {}, {}, {});
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The tail is
  // left open because SQLite appends the failing constraint to a CHECK message, while its foreign
  // key message has no such tail and is compared whole below.
  EXPECT_EQ(bad.error().rfind("创建归档记录失败: CHECK constraint failed", 0), 0u) << bad.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records"), 0);

  auto run = create_archive_record("manual", {}, {}, {}, {}, {});
  ASSERT_TRUE(run);
  auto orphan = create_archive_detail("no-such-run", "imap", "a@example.com");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "创建归档明细失败: FOREIGN KEY constraint failed");

  auto detail = create_archive_detail(*run, "imap", "a@example.com");
  ASSERT_TRUE(detail);
  // "partial" is a valid final status for a run, as the first test shows, but the detail table's
  // CHECK set refuses it. The two sets must not be treated as one.
  auto partial = complete_archive_detail(*detail, 1, 1, 0, 1, 1, "partial", std::nullopt);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().rfind("完成归档明细失败: CHECK constraint failed", 0), 0u) << partial.error();
  EXPECT_EQ(read_detail(*detail).server_status, "running");
}

TEST_F(ArchiveChainTest, DetailIsCompletedWithUtcEndAndZeroOcrCount) {
  // With a zone eight hours from UTC, an end time written in local time could not equal SQLite's
  // CURRENT_TIMESTAMP below. Runs differ here: their times are local and come from the settable
  // clock.
  test::ScopedTimeZone tz("Asia/Shanghai");
  auto run = create_archive_record("manual", {}, {}, {}, {}, {});
  ASSERT_TRUE(run);
  auto a = create_archive_detail(*run, "imap", "手工导入");
  auto b = create_archive_detail(*run, "imap", "手工导入");
  ASSERT_TRUE(a && b);
  // The same run, type and address may appear twice. Details are not merged, and each create makes
  // its own row.
  EXPECT_NE(*a, *b);

  ArchiveDetail d = read_detail(*a);
  EXPECT_EQ(d.server_status, "running");
  EXPECT_FALSE(d.server_task_end_time);
  EXPECT_EQ(d.email_address, "手工导入");

  ASSERT_TRUE(complete_archive_detail(*a, 10, 4, 6, 5, 5, "failed", std::string("登录失败")));
  d = read_detail(*a);
  EXPECT_EQ(d.server_status, "failed");
  EXPECT_EQ(d.server_total_email_count, 10);
  EXPECT_EQ(d.server_downloaded_count, 5);
  EXPECT_EQ(d.server_ocr_api_call_count, 0);
  EXPECT_EQ(d.error_message, "登录失败");
  EXPECT_EQ(d.server_task_end_time, text("SELECT CURRENT_TIMESTAMP"));  // UTC, same second

  auto j = to_json(d);
  // Details use camelCase keys in JSON, while runs use snake_case, so readers of the two shapes
  // cannot share key names.
  EXPECT_EQ(j.begin().key(), "detailId");
  EXPECT_EQ(j["serverOcrApiCallCount"], 0);
}

// A mail with the same server id and uid is refreshed in place even when a later detail reports
// it, and the row then belongs to that later detail.
TEST_F(ArchiveChainTest, MailIsInsertedOnceRefreshedAndMovedBetweenRuns) {
  test::ScopedTimeZone tz("UTC");
  util::Clock::set(utc_instant("2024-03-05 08:00:00"));
  auto run = create_archive_record("manual", {}, {}, {}, {}, {});
  auto d1 = create_archive_detail(*run, "imap", "a@example.com");
  auto d2 = create_archive_detail(*run, "imap", "a@example.com");
  ASSERT_TRUE(d1 && d2);

  auto first = upsert_archive_email(*d1, "srv", "42", "发票", {}, "x@example.com", "2024-03-04", {}, 2);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_new);
  // Sets the count by hand so that the refresh has something to lose. The second upsert has no
  // argument for it and must leave the 2 alone.
  exec("UPDATE archive_emails SET downloaded_attachment_count = 2");

  util::Clock::advance(std::chrono::hours(1));
  // The sender goes from absent to empty text and the type from absent to a value, so both show
  // whether the refresh overwrites columns. The hour's advance does the same for the scan time.
  auto again = upsert_archive_email(*d2, "srv", "42", "发票", std::string(""), "x@example.com", "2024-03-04",
                                    std::string("火车票"), 3);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->email_record_id, first->email_record_id);

  ArchiveEmail e = read_email(first->email_record_id);
  EXPECT_EQ(e.detail_id, *d2);
  EXPECT_EQ(e.scan_time, "2024-03-05 09:00:00");
  EXPECT_EQ(e.downloaded_attachment_count, 2);  // kept
  EXPECT_EQ(e.sender_name, "");                 // empty text stays empty text
  EXPECT_EQ(e.ticket_type, "火车票");
  EXPECT_EQ(e.source, "email");
  EXPECT_FALSE(e.classify_time);
  EXPECT_TRUE(text("SELECT updated_at FROM archive_emails WHERE email_record_id = ?1", first->email_record_id));

  // Once soft-deleted, the same mail gets a new row.
  exec("UPDATE archive_emails SET deleted_at = CURRENT_TIMESTAMP");
  // Only a live row stands for a mail. The deleted one neither blocks the insert nor comes back to
  // life, which leaves two rows in the table.
  auto after_delete = upsert_archive_email(*d1, "srv", "42", "发票", {}, "x@example.com", "2024-03-04", {}, 2);
  ASSERT_TRUE(after_delete);
  EXPECT_TRUE(after_delete->is_new);
  EXPECT_NE(after_delete->email_record_id, first->email_record_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails"), 2);
}

TEST_F(ArchiveChainTest, MailConstraintWithoutLiveRowAnswersThePlainText) {
  auto r = upsert_archive_email("no-such-detail", "srv", "1", "s", {}, "a", "t", {}, 0);
  ASSERT_FALSE(r);
  // The table is empty, so no duplicate can be involved; what is missing is the detail. The answer
  // is still the fixed text about a unique conflict without an existing row, so callers cannot
  // tell the two causes apart by this message.
  EXPECT_EQ(r.error(), "保存邮件明细失败: Invalid parameter name: 唯一约束冲突但无法找到已有记录");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails"), 0);
}

// Walks one ticket through the three lookups in turn. The steps build on each other: the file-name
// step relies on the path and owner that the earlier saves left in the row.
TEST_F(ArchiveChainTest, TicketSaveFindsTheFileByPathThenNameThenTicketName) {
  std::string mail = seed_mail();
  std::string other_mail = seed_mail("uid-2");

  // New file: inserted pending, as pdf, without cloud path or index.
  auto id = save_archive_ticket(mail, "火车票-1", "火车票", "D:\\tickets\\a.pdf");
  // The result has two layers: the outer one reports an error, the inner one holds the record id.
  // An empty inner value is a success in which nothing was saved, as happens with deleted tickets,
  // so both need checking before a double dereference.
  ASSERT_TRUE(id) << id.error();
  ArchiveTicket t = read_ticket(**id);
  EXPECT_EQ(t.ocr_status, "pending");
  EXPECT_EQ(t.attachment_type, "pdf");
  EXPECT_FALSE(t.attachment_index);
  auto j = to_json(t);
  // The size has to be checked before the lookups below, because indexing a mutable JSON object
  // with a missing key inserts that key as null.
  EXPECT_EQ(j.size(), 14u);
  EXPECT_TRUE(j["attachmentIndex"].is_null());
  EXPECT_TRUE(j["cloudPath"].is_null());
  EXPECT_EQ(j["isManuallyEdited"], false);

  // Same path from another mail and another type: reused, type and mail kept,
  // recognition reset.
  ASSERT_TRUE(update_archive_ticket_ocr(**id, "success", std::string("文本"), {}));
  auto by_path = save_archive_ticket(other_mail, "别名", "酒店发票", "D:\\tickets\\a.pdf");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(**by_path, **id);
  t = read_ticket(**id);
  EXPECT_EQ(t.ticket_type, "火车票");
  // The path match is not limited to one mail: the save came from other_mail, yet the row stays
  // with the mail that first recorded it.
  EXPECT_EQ(t.email_record_id, mail);
  EXPECT_EQ(t.ocr_status, "pending");
  EXPECT_FALSE(t.ocr_content);

  // By file name within the same mail (either separator, ASCII case ignored).
  auto by_name = save_archive_ticket(mail, "x", "酒店发票", "E:/moved/A.PDF");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(**by_name, **id);
  // A match by file name also moves the row to the new path, so from here on the path lookup finds
  // it under E:/moved/A.PDF and no longer under the D: path.
  EXPECT_EQ(read_ticket(**id).local_path, "E:/moved/A.PDF");
  // ...but not from another mail.
  auto elsewhere = save_archive_ticket(other_mail, "y", "火车票", "F:\\a.pdf");
  ASSERT_TRUE(elsewhere);
  // other_mail still owns no ticket, because the reuse by path left the row with its first mail.
  // Neither path nor file name matches, so a row is inserted.
  EXPECT_NE(**elsewhere, **id);

  // Empty path: only the ticket name counts; the new row stores "" not NULL,
  // and the found row takes the given type.
  auto named = save_archive_ticket(mail, "手工票据", "其他票据", "");
  ASSERT_TRUE(named);
  EXPECT_EQ(read_ticket(**named).local_path, "");
  auto named_again = save_archive_ticket(mail, "手工票据", "出租车票", "");
  EXPECT_EQ(**named_again, **named);
  EXPECT_EQ(read_ticket(**named).ticket_type, "出租车票");
}

// Two archive workers that record the same new file at the same moment end
// with one row between them: a save's lookups and its insert are one
// transaction, so the second save finds the first one's row.
TEST_F(ArchiveChainTest, SimultaneousSavesOfOneNewFileRecordItOnce) {
  const std::string mail = seed_mail();
  constexpr int kFiles = 200;
  // Lines both workers up before every file, so each pair of saves competes anew. Both loops must
  // make the same number of rounds; a worker that left early would leave the other waiting for
  // good.
  std::barrier both(2);
  // Each worker writes only to its own slot, and the slots are read after both joins, so the
  // vectors need no lock.
  std::vector<std::string> ids[2];
  std::vector<std::string> errors[2];
  auto worker = [&](int w) {
    for (int i = 0; i < kFiles; ++i) {
      both.arrive_and_wait();
      const std::string name = "票据-" + std::to_string(i) + ".pdf";
      auto id = save_archive_ticket(mail, name, "火车票", "/att/" + name);
      // A failed or empty answer is stored as an empty string to keep index i on the same file in
      // both vectors. Two such answers would compare equal, which is why the errors and the row
      // count are checked too.
      ids[w].push_back(id && *id ? **id : std::string());
      if (!id) errors[w].push_back(id.error());
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty());
  int answered_apart = 0;  // the two saves of a file answered different rows
  for (int i = 0; i < kFiles; ++i) answered_apart += ids[0][i] != ids[1][i];
  EXPECT_EQ(answered_apart, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE local_path LIKE '/att/%'"), kFiles);
}

// Several live tickets of one path or one file name created in the same
// second: the path lookup takes the last inserted, the file-name lookup the
// first, as the walk over live tickets by creation time did; deleted and
// newer rows decide as before.
TEST_F(ArchiveChainTest, TicketsCreatedInTheSameSecondAreFoundInTheirOldOrder) {
  std::string mail = seed_mail();
  // Inserts directly because a save offers no way to choose the creation time or the deleted
  // state. Insertion order matters as well, since it settles ties within one second. ?1 fills both
  // the id and the ticket name.
  auto row = [&](const char* id, const char* path, const char* created, bool deleted = false) {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, local_path, "
        "ocr_status, created_at, deleted_at) VALUES (?1, ?2, ?1, '火车票', ?3, 'success', ?4, "
        "CASE WHEN ?5 THEN '2024-02-01 00:00:00' END)",
        id, mail, path, created, deleted ? 1 : 0));
  };
  row("p-old", "/a/same.pdf", "2024-01-01 00:00:00");
  row("p-1", "/a/same.pdf", "2024-01-02 00:00:00");
  row("p-2", "/a/same.pdf", "2024-01-02 00:00:00");
  row("p-gone", "/a/same.pdf", "2024-01-03 00:00:00", true);
  // p-gone is the newest but deleted, and p-old is older than the rest. p-1 and p-2 tie on January
  // 2, and the later insert wins.
  EXPECT_EQ(*save_archive_ticket(mail, "n", "火车票", "/a/same.pdf"), "p-2");

  row("n-gone", "/b/x/name.pdf", "2024-01-01 00:00:00", true);
  row("n-1", "/b/y/name.pdf", "2024-01-02 00:00:00");
  row("n-2", "/b/z/name.pdf", "2024-01-02 00:00:00");
  row("n-new", "/b/w/name.pdf", "2024-01-03 00:00:00");
  // No row has the path /c/name.pdf, so the file name decides, and there the oldest live row wins.
  // n-gone is older but deleted, n-new is newer, and of the tied n-1 and n-2 the first insert
  // wins.
  EXPECT_EQ(*save_archive_ticket(mail, "m", "火车票", "/c/name.pdf"), "n-1");
}

TEST_F(ArchiveChainTest, FileNameWildcardsDoNotSelectAnotherTicket) {
  std::string mail = seed_mail();
  auto existing = save_archive_ticket(mail, "t1", "火车票", "C:\\old\\ab.pdf");
  ASSERT_TRUE(existing);
  // Reusing a ticket clears its recognised text, so this marker would vanish if either wildcard
  // name selected the row.
  ASSERT_TRUE(update_archive_ticket_ocr(**existing, "success", std::string("keep"), {}));
  // "a_.pdf" and "%.pdf" would match "ab.pdf" as LIKE patterns.
  for (const char* path : {"D:\\new\\a_.pdf", "D:\\new\\%.pdf"}) {
    auto r = save_archive_ticket(mail, path, "火车票", path);
    ASSERT_TRUE(r);
    EXPECT_NE(**r, **existing) << path;
  }
  EXPECT_EQ(read_ticket(**existing).ocr_content, "keep");
}

TEST_F(ArchiveChainTest, ManuallyEditedOrDeletedTicketsAreNotReset) {
  std::string mail = seed_mail();
  std::string other_mail = seed_mail("uid-2");
  auto named = save_archive_ticket(mail, "手工票据", "其他票据", "");
  ASSERT_TRUE(named && *named);
  auto id = save_archive_ticket(mail, "n", "火车票", "/t/a.pdf");
  ASSERT_TRUE(update_archive_ticket_ocr(**id, "success", std::string("文本"), {}));
  // Any non-zero value counts as edited: the 2 stored here reads back as true. The statement has
  // no WHERE clause, so it marks both tickets.
  exec("UPDATE archive_tickets SET is_manually_edited = 2");
  auto again = save_archive_ticket(mail, "n", "酒店发票", "/t/a.pdf");
  EXPECT_EQ(**again, **id);
  ArchiveTicket t = read_ticket(**id);
  EXPECT_TRUE(t.is_manually_edited);
  // The save still finds the row by path and answers its id, but an edited ticket keeps its
  // recognition result. Without the flag the status would have gone back to pending.
  EXPECT_EQ(t.ocr_status, "success");

  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP");
  // The mail's deleted ticket stands for its file as a live one would (by
  // path, by file name, by ticket name where there is no path): the save
  // answers none and writes nothing, so the delete holds.
  struct Gone {
    const char* name;
    const char* path;
  };
  // One case for each lookup: the exact path, then the same file name under another folder and in
  // other letter case, then the ticket name with no path.
  for (const Gone& g : {Gone{"n", "/t/a.pdf"}, Gone{"x", "/moved/A.PDF"}, Gone{"手工票据", ""}}) {
    auto r = save_archive_ticket(mail, g.name, "火车票", g.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << g.path;
  }
  // Both rows existed before the loop, so an unchanged total together with no live row shows that
  // the saves neither inserted nor revived anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"), 0);
  // Another mail's deleted ticket is not this mail's part.
  auto fresh = save_archive_ticket(other_mail, "n", "火车票", "/t/a.pdf");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE(**fresh, **id);
  auto listed = fetch_archive_ticket_by_record_id(**id);
  ASSERT_TRUE(listed);
  // Fetching a deleted ticket is a success with an empty list, not an error.
  EXPECT_TRUE(listed->empty());
  // The outcome write also reaches a deleted row and leaves updated_at alone.
  ASSERT_TRUE(update_archive_ticket_ocr(**id, "failed", {}, std::string("超时")));
  EXPECT_EQ(text("SELECT ocr_error_message FROM archive_tickets WHERE ticket_record_id = ?1", **id), "超时");
  auto bad = update_archive_ticket_ocr(**fresh, "done", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("更新票据OCR结果失败: CHECK constraint failed", 0), 0u);
}

TEST_F(ArchiveChainTest, TicketRowsWithBadColumnsFailTheRead) {
  std::string mail = seed_mail();
  auto id = save_archive_ticket(mail, "n", "火车票", "/t/a.pdf");
  struct Case {
    const char* update;
    const char* error_part;
  };
  // The second update also puts the edited flag back to 0; otherwise the NULL from the first case
  // would still be there and could fail the read first. 3000000000 is above 2147483647, the
  // largest signed 32-bit value.
  for (const Case& c :
       {Case{"UPDATE archive_tickets SET is_manually_edited = NULL", "is_manually_edited"},
        Case{"UPDATE archive_tickets SET is_manually_edited = 0, attachment_index = 3000000000", "out of range"}}) {
    exec(c.update);
    auto r = fetch_archive_ticket_by_record_id(**id);
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error().rfind("查询票据信息失败: ", 0), 0u);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// The lookups share one frame: a failing one still answers its own message,
// the later lookups do not run and nothing is written.
TEST_F(ArchiveChainTest, ATicketSaveWhoseLookupFailsAnswersThatLookupsMessage) {
  std::string mail = seed_mail();
  auto id = save_archive_ticket(mail, "n", "火车票", "/t/a.pdf");
  ASSERT_TRUE(id) << id.error();
  // With the flag NULL the row can still be found but not mapped, so whichever lookup reaches it
  // first is the one that fails.
  exec("UPDATE archive_tickets SET is_manually_edited = NULL");
  struct Case {
    const char* path;
    const char* message;
  };
  // Each path steers the save to a different lookup: the first matches by path, the second only by
  // the file name a.pdf, and the empty one goes by the ticket name n.
  for (const Case& c : {Case{"/t/a.pdf", "按文件路径查询已有票据记录失败: "},
                        Case{"/other/a.pdf", "按附件文件名查询已有票据记录失败: "},
                        Case{"", "查询已有票据记录失败: "}}) {
    auto r = save_archive_ticket(mail, "n", "酒店发票", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("is_manually_edited"), std::string::npos) << r.error();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 1);
  // Joining the two columns checks both at once. A write that slipped through would have changed
  // the path or turned the type into 酒店发票.
  EXPECT_EQ(text("SELECT local_path || ticket_type FROM archive_tickets"), "/t/a.pdf火车票");
}

TEST_F(ArchiveChainTest, TicketWithEmailReadsThroughALeftJoin) {
  std::string mail = seed_mail();
  ASSERT_TRUE(save_archive_ticket(mail, "a", "火车票", "/a.pdf"));
  exec("PRAGMA foreign_keys = OFF");
  ASSERT_TRUE(save_archive_ticket("mail-gone", "b", "火车票", "/b.pdf"));
  exec("PRAGMA foreign_keys = ON");
  auto g = manager_->connection().lock();
  // An inner join would drop ticket b, whose mail is missing. Sorting by ticket name fixes a at
  // index 0 and b at index 1 for the checks below.
  auto st = g->prepare(
      "SELECT t.*, e.email_subject, e.sender_name, e.received_time FROM archive_tickets t "
      "LEFT JOIN archive_emails e ON t.email_record_id = e.email_record_id ORDER BY t.ticket_name");
  ASSERT_TRUE(st);
  std::vector<ArchiveTicketWithEmail> rows;
  while (*st->step()) {
    auto r = map_archive_ticket_with_email_row(*st);
    ASSERT_TRUE(r) << r.error();
    rows.push_back(*r);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].email_subject, "主题");
  EXPECT_EQ(rows[0].received_time, "2024-03-05");
  EXPECT_FALSE(rows[1].email_subject);  // a ticket without its mail still reads
  EXPECT_EQ(rows[1].ticket.ticket_name, "b");
}

TEST(PathFileName, TakesTheLastPlainComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // Both separators count on any platform. A trailing separator or a final "." is passed over, so
  // /x/y/. gives y, while a path that ends in "..", a root or a bare drive has no file name at
  // all.
  for (const Case& c : {Case{"D:\\tickets\\a.pdf", "a.pdf"}, Case{"old/a.pdf", "a.pdf"}, Case{"a.pdf", "a.pdf"},
                        Case{"/x/y/", "y"}, Case{"/x/y/.", "y"}, Case{"/x/..", std::nullopt},
                        Case{"C:\\", std::nullopt}, Case{"/", std::nullopt}, Case{"C:", std::nullopt}}) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace kvr::archive_record_service
