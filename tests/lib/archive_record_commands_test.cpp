// The archive run commands driven through the dispatcher on a migrated file.
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_tickets.h"
#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kvr::lib {
namespace {

using nlohmann::json;
namespace ars = archive_record_service;

// Calls the archive commands by name and checks their JSON answers, their error texts and the rows
// they leave in the database. Runs are made through the create command, while the details, mails
// and tickets below them are added by calling the service functions directly. Where a result
// depends on time or on soft deletion, the tests overwrite the columns with SQL after the insert,
// since the commands stamp rows themselves. The last test does without the fixture and takes the
// database away.
class ArchiveRecordCommands : public test::CommandDbTest {
 protected:
  std::string create(json args) {
    // A failure is recorded with EXPECT because ASSERT needs a function returning void. The caller
    // then goes on with an empty id.
    auto r = call("db_create_archive_record", std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
};

TEST_F(ArchiveRecordCommands, LifeCycleFromCreateToSoftDelete) {
  std::string id = create({{"runMode", "manual"}});
  // 36 characters is the length of a hyphenated UUID.
  ASSERT_EQ(id.size(), 36u);

  auto rec = call("db_get_archive_record", {{"archiveId", id}});
  ASSERT_TRUE(rec) << rec.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : rec->items()) keys.push_back(k);
  // The expected order is not alphabetical, so the answer has to keep the order in which its
  // fields were written; a JSON object that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"archive_id", "run_mode", "task_start_time", "task_end_time",
                                            "email_start_date", "email_end_date", "total_email_count",
                                            "ticket_email_count", "non_ticket_email_count", "attachment_count",
                                            "downloaded_count", "ocr_api_call_count", "archive_dir_absolute",
                                            "archive_dir_relative", "archive_dir_cloud", "status", "error_message",
                                            "deleted_at", "created_at", "updated_at"}));
  EXPECT_EQ((*rec)["status"], "running");
  EXPECT_TRUE((*rec)["email_start_date"].is_null());

  // The -1 is stored and read back unchanged: counters are signed and not checked against zero.
  json counters = {{"archiveId", id},        {"totalEmailCount", -1},  {"ticketEmailCount", 2},
                   {"nonTicketEmailCount", 3}, {"attachmentCount", 4}, {"downloadedCount", 5},
                   {"ocrApiCallCount", 6}};
  EXPECT_EQ(call_text("db_update_archive_statistics", counters), "null");
  // No errorMessage is passed, which leaves error_message null, while the end time is filled in.
  EXPECT_EQ(call_text("db_complete_archive_task", {{"archiveId", id}, {"status", "completed"}}), "null");
  rec = call("db_get_archive_record", {{"archiveId", id}});
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["total_email_count"], -1);
  EXPECT_EQ((*rec)["ocr_api_call_count"], 6);
  EXPECT_EQ((*rec)["status"], "completed");
  EXPECT_TRUE((*rec)["error_message"].is_null());
  EXPECT_FALSE((*rec)["task_end_time"].is_null());

  // A status outside the table's four fails its check and keeps the row.
  auto bad = call("db_complete_archive_task", {{"archiveId", id}, {"status", "done"}, {"errorMessage", "x"}});
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(bad.error().rfind("完成任务失败: ", 0), 0u) << bad.error();
  // Read straight from the table, to show that the refused update left the earlier status in
  // place.
  EXPECT_EQ(text("SELECT status FROM archive_records WHERE archive_id='" + id + "'"), "completed");

  // Unknown ids change nothing and answer null.
  counters["archiveId"] = "nope";
  EXPECT_EQ(call_text("db_update_archive_statistics", counters), "null");
  EXPECT_EQ(call_text("db_get_archive_record", {{"archiveId", "nope"}}), "null");

  // Cascade: a detail, a mail and a ticket below the run.
  auto detail = ars::create_archive_detail(id, "imap", "a@example.com");
  ASSERT_TRUE(detail);
  auto mail = ars::upsert_archive_email(*detail, "srv", "u1", "s", {}, "a", "t", std::string("火车票"), 1);
  ASSERT_TRUE(mail);
  ASSERT_TRUE(ars::save_archive_ticket(mail->email_record_id, "t.pdf", "火车票", "/x/t.pdf"));
  // The answer is a list of ten counts. Repeating the call finds nothing live under the run and
  // gives ten zeros, not an error, so deleting twice does no harm.
  EXPECT_EQ(call_text("db_soft_delete_archive_record", {{"archiveId", id}}), "[1,1,1,0,0,0,0,0,0,0]");
  EXPECT_EQ(call_text("db_soft_delete_archive_record", {{"archiveId", id}}), "[0,0,0,0,0,0,0,0,0,0]");
  // A soft-deleted run is gone for both get and list, and get answers as it does for an unknown
  // id.
  EXPECT_EQ(call_text("db_get_archive_record", {{"archiveId", id}}), "null");
  EXPECT_EQ(call_text("db_list_archive_records", {{"limit", 10}}), "[]");
}

TEST_F(ArchiveRecordCommands, CreateRefusesUnknownRunModeAndKeepsNoRow) {
  auto r = call("db_create_archive_record", {{"runMode", "auto"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("创建归档记录失败: ", 0), 0u) << r.error();
  // The refusal must not leave a half-made run behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records"), 0);
}

TEST_F(ArchiveRecordCommands, ArgumentErrorsNameTheKeyAndCommand) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // The limit must be a whole number and present: 2.5, the text "10" and a missing key all fail.
  // 2147483648 is one above the largest 32-bit signed integer, so it is refused and not wrapped
  // round. An id must be a text, so 5 fails.
  const std::vector<Case> cases = {
      {"db_list_archive_records", {{"limit", 2.5}}, "limit"},
      {"db_list_archive_records", {{"limit", "10"}}, "limit"},
      {"db_list_archive_records", json::object(), "limit"},
      {"db_update_archive_statistics",
       {{"archiveId", "a"}, {"totalEmailCount", 2147483648LL}, {"ticketEmailCount", 0},
        {"nonTicketEmailCount", 0}, {"attachmentCount", 0}, {"downloadedCount", 0}, {"ocrApiCallCount", 0}},
       "totalEmailCount"},
      {"db_get_archive_emails", {{"detailId", 5}}, "detailId"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    // The message has to begin with the key and the command; what follows about the cause is not
    // fixed.
    EXPECT_EQ(r.error().rfind(std::string("invalid args `") + c.key + "` for command `" + c.command + "`", 0), 0u)
        << r.error();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records"), 0);
}

TEST_F(ArchiveRecordCommands, ListIsNewestFirstAndHonoursTheLimit) {
  std::string a = create({{"runMode", "manual"}});
  std::string b = create({{"runMode", "automatic"}, {"emailStartDate", "2024-01-01"}});
  std::string c = create({{"runMode", "manual"}});
  // The three runs are created within moments of each other, so their times are set by hand. The
  // creation order a, b, c differs from the date order b, c, a, which keeps insertion order from
  // passing as newest first.
  exec("UPDATE archive_records SET created_at='2024-01-01 00:00:00' WHERE archive_id='" + a + "'");
  exec("UPDATE archive_records SET created_at='2024-01-03 00:00:00' WHERE archive_id='" + b + "'");
  // Any value in deleted_at marks the row as deleted; it need not be a date. This run lies between
  // the others in time and must appear in no list.
  exec("UPDATE archive_records SET created_at='2024-01-02 00:00:00', deleted_at='x' WHERE archive_id='" + c + "'");
  auto ids = [&](json limit) {
    auto r = call("db_list_archive_records", {{"limit", limit}});
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
      for (auto& rec : *r) out.push_back(rec["archive_id"]);
    return out;
  };
  EXPECT_EQ(ids(10), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids(1), (std::vector<std::string>{b}));
  // Zero returns nothing, while -1 below stands for no limit.
  EXPECT_EQ(ids(0), (std::vector<std::string>{}));
  EXPECT_EQ(ids(-1), (std::vector<std::string>{b, a}));
  // The count leaves out the deleted run too: two of three.
  EXPECT_EQ(call_text("db_get_archive_count"), "2");
}

TEST_F(ArchiveRecordCommands, BrowsingAndTotals) {
  // On empty tables the totals are 0 and not null.
  EXPECT_EQ(call_text("db_get_archive_statistics"),
            R"({"total_records":0,"total_emails":0,"ticket_emails":0,"total_attachments":0})");
  EXPECT_EQ(call_text("db_get_archive_count"), "0");

  std::string run = create({{"runMode", "manual"}});
  // This run is soft-deleted further down, so its mail and ticket must drop out of the totals
  // although they are not marked as deleted themselves.
  std::string dead_run = create({{"runMode", "manual"}});
  auto d1 = ars::create_archive_detail(run, "imap-a", "a@example.com");
  auto d2 = ars::create_archive_detail(run, "imap-b", "b@example.com");
  auto d3 = ars::create_archive_detail(dead_run, "imap-c", "c@example.com");
  ASSERT_TRUE(d1 && d2 && d3);
  exec("UPDATE archive_details SET created_at='2024-01-02' WHERE detail_id='" + *d1 + "'");
  exec("UPDATE archive_details SET created_at='2024-01-01' WHERE detail_id='" + *d2 + "'");
  // Same uid on two servers counts once; a ticket name twice counts once.
  auto m1 = ars::upsert_archive_email(*d1, "srv-a", "uid", "s", {}, "a", "t", std::string("火车票"), 1);
  auto m2 = ars::upsert_archive_email(*d2, "srv-b", "uid", "s", {}, "a", "t", std::nullopt, 1);
  auto m3 = ars::upsert_archive_email(*d3, "srv-c", "other", "s", {}, "a", "t", std::string("机票"), 1);
  ASSERT_TRUE(m1 && m2 && m3);
  ASSERT_TRUE(ars::save_archive_ticket(m1->email_record_id, "same.pdf", "火车票", "/a/1.pdf"));
  ASSERT_TRUE(ars::save_archive_ticket(m2->email_record_id, "same.pdf", "火车票", "/a/2.pdf"));
  ASSERT_TRUE(ars::save_archive_ticket(m3->email_record_id, "dead.pdf", "机票", "/a/3.pdf"));
  // Clears the index so that the ticket answer below has a null to show.
  exec("UPDATE archive_tickets SET attachment_index=NULL");
  // The statistics look at the mail's and the run's deleted_at, not the detail's.
  exec("UPDATE archive_records SET deleted_at='x' WHERE archive_id='" + dead_run + "'");
  exec("UPDATE archive_details SET deleted_at='x' WHERE detail_id='" + *d2 + "'");

  // Only one run is live. Its two mails share a uid and so count as one, its two tickets share a
  // name and count as one, and the mail and ticket under the deleted run add nothing.
  EXPECT_EQ(call_text("db_get_archive_statistics"),
            R"({"total_records":1,"total_emails":1,"ticket_emails":1,"total_attachments":1})");

  auto details = call("db_get_archive_details", {{"archiveId", run}});
  ASSERT_TRUE(details) << details.error();
  ASSERT_EQ(details->size(), 1u);  // d2 is soft-deleted
  EXPECT_EQ((*details)[0]["detailId"], *d1);
  // Details, mails and tickets use camelCase keys, unlike the run record with its snake_case ones.
  // The first key and the number of fields pin the shape that callers receive.
  EXPECT_EQ((*details)[0].begin().key(), "detailId");
  EXPECT_EQ(details->at(0).size(), 16u);

  auto mails = call("db_get_archive_emails", {{"detailId", *d1}});
  ASSERT_TRUE(mails);
  ASSERT_EQ(mails->size(), 1u);
  EXPECT_EQ((*mails)[0]["emailUid"], "uid");
  EXPECT_EQ(mails->at(0).size(), 16u);

  auto tickets = call("db_get_archive_tickets", {{"emailRecordId", m1->email_record_id}});
  ASSERT_TRUE(tickets);
  ASSERT_EQ(tickets->size(), 1u);
  EXPECT_EQ((*tickets)[0].size(), 14u);
  EXPECT_TRUE((*tickets)[0]["attachmentIndex"].is_null());
  // Must be a JSON boolean: a stored 0 passed through as a number would not equal false.
  EXPECT_EQ((*tickets)[0]["isManuallyEdited"], false);
  for (const char* cmd : {"db_get_archive_details", "db_get_archive_emails", "db_get_archive_tickets"}) {
    // Wrapped in std::string because comparing two const char* would compare addresses and not the
    // text.
    const char* key = std::string(cmd) == "db_get_archive_details"  ? "archiveId"
                      : std::string(cmd) == "db_get_archive_emails" ? "detailId"
                                                                    : "emailRecordId";
    // An unknown parent gives an empty list, neither null nor an error.
    EXPECT_EQ(call_text(cmd, {{key, "nothing"}}), "[]") << cmd;
  }
}

// Trend windows across midnight and Monday, through the command.
TEST_F(ArchiveRecordCommands, TrendWindowsOnAMondayWithASetClock) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv.
  std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  // The windows depend on where a local day begins. Fixing the zone to UTC makes them line up with
  // the stamps below on any machine, and tzset makes the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  strptime("2024-03-04 10:00:00", "%Y-%m-%d %H:%M:%S", &tm);  // a Monday
  // timegm reads the fields as UTC, whereas mktime would use the local zone.
  util::Clock::set(std::chrono::system_clock::from_time_t(timegm(&tm)));
  // Each stamp sits on an edge: the first second of today, the last of yesterday, the first of the
  // previous Monday, one second before that, and the first of tomorrow. The last two must fall
  // outside every window, so last week counts the second and third.
  const char* stamps[] = {"2024-03-04 00:00:00", "2024-03-03 23:59:59", "2024-02-26 00:00:00",
                          "2024-02-25 23:59:59", "2024-03-05 00:00:00"};
  for (const char* s : stamps) {
    std::string id = create({{"runMode", "manual"}});
    exec("UPDATE archive_records SET created_at='" + std::string(s) + "' WHERE archive_id='" + id + "'");
  }
  auto r = call("db_get_archive_trend_statistics");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["today_records"], 1);
  EXPECT_EQ((*r)["yesterday_records"], 1);
  EXPECT_EQ((*r)["this_week_records"], 1);  // Monday: today only
  EXPECT_EQ((*r)["last_week_records"], 2);  // previous Monday .. yesterday
  EXPECT_EQ(r->begin().key(), "today_records");
  // A variable that was unset is removed again and not set to an empty text, which is a different
  // state.
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Uses plain TEST, so no fixture opens a database, and the manager is replaced by null before the
// first call.
TEST(ArchiveRecordCommandsNoDb, EveryCommandSaysTheDatabaseIsMissing) {
  db::testing::replace_database_manager(nullptr);
  auto app = std::make_shared<test::FakeApp>();
  // The arguments are all well formed, so the error can only come from the missing database and
  // not from argument checks.
  const std::vector<std::pair<std::string, json>> calls = {
      {"db_create_archive_record", {{"runMode", "manual"}}},
      {"db_get_archive_record", {{"archiveId", "a"}}},
      {"db_list_archive_records", {{"limit", 1}}},
      {"db_soft_delete_archive_record", {{"archiveId", "a"}}},
      {"db_get_archive_details", {{"archiveId", "a"}}},
      {"db_get_archive_count", json::object()},
      {"db_get_archive_statistics", json::object()},
      {"db_get_archive_trend_statistics", json::object()},
  };
  for (const auto& [name, args] : calls) {
    test::AnswerBox box;
    // A true return says only that the command was dispatched. The outcome arrives through the
    // responder, and each call has its own box so that no answer is taken for another's.
    ASSERT_TRUE(dispatch_command(Invoke{name, args, box.responder(), app}));
    auto r = box.wait();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "数据库未初始化") << name;
  }
}

}  // namespace
}  // namespace kvr::lib
