// The manual import: the file dialog, the pre-classification, the virtual
// archive's own checks and options, and the scan date range.
#include "lib/import_commands.h"
#include "lib/task_runtime.h"
#include "ticket_commands/ticket_fixture.h"
#include "util/clock.h"

#include <ctime>
#include <thread>

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Adds to the ticket fixture the two outside inputs these commands depend on: the user's answer to
// the file dialog and the current date.
class ImportCommands : public TicketCommandTest {
 protected:
  // The dialog answers `picked` (nothing = cancel) from a thread of its own.
  void dialog_answers(std::optional<std::vector<std::string>> picked) {
    // Both lambdas hold their own copy of the answer, because the detached thread may still be
    // running after this helper has returned. Returning true reports the dialog as shown.
    app_->on_open = [picked](lib::FileDialogRequest, std::function<void(std::optional<std::vector<std::string>>)> done) {
      std::thread([done, picked] { done(picked); }).detach();
      return true;
    };
  }
  void set_today(const char* local) {
    std::tm tm{};
    strptime(local, "%Y-%m-%d %H:%M:%S", &tm);
    // Lets mktime work out whether summer time applies; the zero from the initialiser would claim
    // it does not and could shift the clock by an hour.
    tm.tm_isdst = -1;
    util::Clock::set(std::chrono::system_clock::from_time_t(mktime(&tm)));
  }
};

TEST_F(ImportCommands, SelectFilesKeepsReadableOnesInDialogOrder) {
  capture_log();
  const auto a = tmp_.path() / "酒店水单.pdf";
  const auto b = tmp_.path() / "empty.png";
  write_text(a, "abc");
  write_text(b, "");
  // The middle path was never created. It must drop out without an error, while the empty file
  // stays with size 0, so the log counts the 2 files kept and not the 3 picked.
  dialog_answers(std::vector<std::string>{a.string(), (tmp_.path() / "removed.pdf").string(), b.string()});
  json r = ok("select_import_files");
  ASSERT_EQ(r.size(), 2u);
  // Comparing dumps fixes the order of the keys as well as their values.
  EXPECT_EQ(r[0].dump(), json({{"path", a.string()}, {"filename", "酒店水单.pdf"}, {"size", 3}}).dump());
  EXPECT_EQ(r[1]["size"], 0);
  EXPECT_NE(log_text().find("[手工导入] 用户选择了 2 个文件"), std::string::npos);
  auto req = app_->open_requests().back();
  EXPECT_TRUE(req.multiple);
  ASSERT_EQ(req.filters.size(), 3u);
  EXPECT_EQ(req.filters[1].name, "图片文件");
  EXPECT_EQ(req.filters[1].extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "gif"}));

  // Cancelling is a success with an empty list, not an error.
  dialog_answers(std::nullopt);
  EXPECT_EQ(ok("select_import_files"), json::array());
  EXPECT_NE(log_text().find("[手工导入] 用户取消了文件选择"), std::string::npos);
}

TEST_F(ImportCommands, SelectFilesTimesOutWhenNoOutcomeComes) {
  // A dialog that is shown but never answers; an answer after the timeout changes nothing.
  std::function<void(std::optional<std::vector<std::string>>)> late;
  app_->on_open = [&](lib::FileDialogRequest, std::function<void(std::optional<std::vector<std::string>>)> done) {
    late = std::move(done);
    return true;
  };
  AnswerBox box;
  // Called directly and not by command name, so the test can pass waits of a few milliseconds.
  lib::select_import_files_via_dialog(app_, box.responder(), {std::chrono::milliseconds(30), std::chrono::milliseconds(5)});
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "文件选择对话框超时");
  late(std::vector<std::string>{"/x"});
  // The request was already answered with the timeout, so the late choice must not reach the
  // responder as a second answer.
  EXPECT_EQ(box.count(), 1);
  // A handle that cannot show the dialog answers at once.
  app_->on_open = nullptr;
  EXPECT_EQ(err("select_import_files"), "文件选择对话框超时");
}

TEST_F(ImportCommands, PreclassifyByName) {
  struct Case {
    std::string name, type;
    double confidence;
    bool is_ticket;
  };
  // Confidence falls as the name says less: 酒店 with 账单 gives 0.9, a hotel brand alone 0.85 and 酒店
  // alone 0.75. 发票 turns a hotel name with 餐饮 into an invoice.
  const Case cases[] = {
      {"HOTEL_FOLIO_0612.pdf", "hotel_folio", 0.95, true}, {"希尔顿酒店账单.pdf", "hotel_folio", 0.9, true},
      {"希尔顿.pdf", "hotel_folio", 0.85, true},          {"某酒店.pdf", "hotel_folio", 0.75, true},
      {"酒店餐饮发票.pdf", "hotel_invoice", 0.9, true},   {"网约车行程单.pdf", "ride_hailing_itinerary", 0.9, true},
      {"scan001.jpg", "other", 0.5, false},
  };
  json files = json::array();
  for (const auto& c : cases) files.push_back({{"path", "/p/" + c.name}, {"filename", c.name}, {"size", 7}});
  files.push_back(json::array({"/p/火车票.pdf", "火车票.pdf", 1}));  // the array form
  json r = ok("preclassify_files", {{"files", files}});
  ASSERT_EQ(r.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r[i]["ticket_type"], cases[i].type) << cases[i].name;
    // An exact comparison of doubles: a float 0.9 merely widened to double is about 0.89999998 and
    // would fail here.
    EXPECT_EQ(r[i]["confidence"].get<double>(), cases[i].confidence) << cases[i].name;
    EXPECT_EQ(r[i]["is_ticket"], cases[i].is_ticket) << cases[i].name;
  }
  // Results keep the order of the input, so index 7 is the array-form file added after the seven
  // cases.
  EXPECT_EQ(r[7]["ticket_type"], "train_ticket");
  auto raw = call("preclassify_files", {{"files", json::array({files[0]})}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->dump(), R"([{"path":"/p/HOTEL_FOLIO_0612.pdf","filename":"HOTEL_FOLIO_0612.pdf","size":7,)"
                         R"("ticket_type":"hotel_folio","confidence":0.95,"is_ticket":true}])");

  json many = json::array();
  // One over the limit is refused, and after one is removed the remaining 20 pass, so the limit is
  // inclusive.
  for (int i = 0; i < 21; ++i) many.push_back(files[0]);
  EXPECT_EQ(err("preclassify_files", {{"files", many}}), "单次手工导入最多 20 个文件，当前 21 个，请减少后重试");
  many.erase(many.begin());
  EXPECT_EQ(ok("preclassify_files", {{"files", many}}).size(), 20u);
  // rfind with position 0 returns 0 just when the message starts with this text; the detail after
  // the colon is left open.
  EXPECT_EQ(err("preclassify_files", {{"files", json::array({{{"path", "/x"}, {"size", -1}}})}})
                .rfind("invalid args `files` for command `preclassify_files`: ", 0),
            0u);
}

TEST_F(ImportCommands, VirtualArchiveOwnChecksAndOptions) {
  auto file = [](const std::string& path, const std::string& name) {
    return json{{"path", path}, {"filename", name}, {"size", 1}, {"ticket_type", "hotel_folio"},
                {"confidence", 0.9}, {"is_ticket", false}};
  };
  EXPECT_EQ(err("start_virtual_archive", {{"options", {{"files", json::array()}}}}), "没有选择要归档的文件");
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back(file("/p/" + std::to_string(i), "a.pdf"));
  EXPECT_EQ(err("start_virtual_archive", {{"options", {{"files", many}}}}),
            "单次手工导入最多 20 个文件，当前 21 个，请分批导入");
  EXPECT_EQ(err("start_virtual_archive", {{"options", json::object()}}),
            "invalid args `options` for command `start_virtual_archive`: missing field `files`");
  // The refused calls must fail before they announce a task, so no event may have been sent.
  EXPECT_TRUE(app_->events().empty());

  // Two files of one name: two mails, each with its own key on its own path.
  std::vector<lib::ClassifiedFile> files = {{"/a/发票.pdf", "发票.pdf", 1, "hotel_invoice", 0.9f, true},
                                            {"/b/发票.pdf", "发票.pdf", 1, "other", 0.5f, false}};
  // The attachment name is the key that leads from a virtual mail back to its file on disk. Two
  // files called 发票.pdf therefore need different keys, or one path would hide the other. The first
  // keeps its name and the second gets a changed one, while both subjects still show the original.
  auto o = lib::build_virtual_archive_options(files, "2024-06-01 10:00:00");
  ASSERT_TRUE(o.predefined_emails);
  ASSERT_EQ(o.predefined_emails->size(), 2u);
  const auto& m0 = (*o.predefined_emails)[0];
  const auto& m1 = (*o.predefined_emails)[1];
  EXPECT_NE(m0.email_uid, m1.email_uid);
  // The length of a UUID written with hyphens.
  EXPECT_EQ(m0.email_uid.size(), 36u);
  EXPECT_EQ(m0.subject, "发票.pdf");
  EXPECT_EQ(m1.subject, "发票.pdf");
  EXPECT_EQ(m1.ticket_type, "other");
  EXPECT_EQ(m0.sender_name, "用户导入");
  EXPECT_EQ(m0.source, "manual_import");
  EXPECT_EQ(m0.received_time, m1.received_time);
  ASSERT_EQ(m0.attachment_names.size(), 1u);
  ASSERT_EQ(m1.attachment_names.size(), 1u);
  EXPECT_NE(m0.attachment_names[0], m1.attachment_names[0]);
  EXPECT_EQ(m0.attachment_names[0], "发票.pdf");
  auto map = lib::file_path_map(o);
  // Checked before the lookups, since indexing a standard map with an absent key would add an
  // entry.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[m0.attachment_names[0]], "/a/发票.pdf");
  EXPECT_EQ(map[m1.attachment_names[0]], "/b/发票.pdf");
  EXPECT_EQ(o.time_range, "custom");
  EXPECT_TRUE(o.download_attachments);
  EXPECT_EQ(o.skip_archived, true);
}

TEST_F(ImportCommands, VirtualArchiveRunReplacesOnlyStoredImports) {
  // The ticket to be replaced, with a folio row that hangs on it through ticket_record_id; both
  // must be marked when the import takes its place.
  ticket("old", "酒店水单");
  run("INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES ('of', 'old')");
  const auto f = tmp_.path() / "水单.pdf";
  write_text(f, "%PDF-1.4");
  json options = {{"files", json::array({{{"path", f.string()}, {"filename", "水单.pdf"}, {"size", 8},
                                          {"ticket_type", "hotel_folio"}, {"confidence", 0.95}, {"is_ticket", true}}})},
                  {"originalTicketIds", {"old"}}};
  auto r = call("start_virtual_archive", {{"options", options}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(app_->events().front().second["message"], "开始手工导入归档任务...");
  // The run stored the import's ticket: the replaced one goes with its typed row.
  EXPECT_TRUE(q("SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = 'old'"));
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_folios WHERE folio_id = 'of'"));
}

// The range runs from the day after the latest counted email_end_date up to today. Records pile up
// through the test, so each expectation depends on those added before it and the steps cannot be
// reordered.
TEST_F(ImportCommands, ScanDateRange) {
  auto range = [&] { return call_text("get_auto_scan_date_range"); };
  set_today("2024-06-10 12:00:00");
  EXPECT_EQ(range(), R"({"available":false,"startDate":null,"endDate":null})");
  // Writes a record with one detail row under the same id; the server name in the detail row is
  // what tells a mail scan from a manual import.
  auto record = [&](const std::string& id, const std::string& status, const std::optional<std::string>& end,
                    const std::string& server = "imap") {
    run("INSERT INTO archive_records (archive_id, run_mode, task_start_time, status, email_end_date) VALUES "
        "(?1, 'manual', '2024-01-01', ?2, ?3)",
        id, status, end);
    run("INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
        "VALUES (?1, ?1, ?2, 'a@b', '2024-01-01')",
        id, server);
  };
  // Neither a failed run nor a completed one without an end date gives a starting point.
  record("r1", "failed", "2024-06-05");
  record("r2", "completed", std::nullopt);
  EXPECT_EQ(range(), R"({"available":false,"startDate":null,"endDate":null})");
  record("r3", "completed", "2024-05-31");
  EXPECT_EQ(range(), R"({"available":true,"startDate":"2024-06-01","endDate":"2024-06-10"})");
  record("imp", "completed", "2024-06-09", "手工导入");  // an import is no mail scan
  EXPECT_EQ(range(), R"({"available":true,"startDate":"2024-06-01","endDate":"2024-06-10"})");
  // The trailing space is tolerated: the 9th leads to the 10th, and a range of just today is still
  // available.
  record("r4", "completed", "2024-06-09 ");
  EXPECT_EQ(range(), R"({"available":true,"startDate":"2024-06-10","endDate":"2024-06-10"})");
  // With today already scanned, the start would be the 11th, after the end, so nothing is
  // available.
  record("r5", "completed", "2024-06-10");
  EXPECT_EQ(range(), R"({"available":false,"startDate":null,"endDate":null})");
  // Records marked as deleted no longer count. Both must go, or their later dates would hide the
  // next record.
  run("UPDATE archive_records SET deleted_at = '2024-06-10' WHERE archive_id IN ('r5', 'r4')");
  // An end date with a time of day is not taken as a day to continue from: the start falls back to
  // 2024-05-11, thirty days before today, and not to 2024-06-01.
  record("r6", "completed", "2024-05-31 18:00:00");
  EXPECT_EQ(range(), R"({"available":true,"startDate":"2024-05-11","endDate":"2024-06-10"})");

  run("UPDATE archive_emails SET received_time = '2024-06-10 08:00:00'");
  auto in_range = [&](const std::string& a, const std::string& b) {
    return call_text("check_archive_emails_in_range", {{"startDate", a}, {"endDate", b}});
  };
  // A bare end date sorts before "2024-06-10 08:00:00", so mail received during that day falls
  // outside; callers have to add 23:59:59 to include it.
  EXPECT_EQ(in_range("2024-06-01", "2024-06-10"), "false");
  EXPECT_EQ(in_range("2024-06-01", "2024-06-10 23:59:59"), "true");
  // Both bounds are inclusive, and a start after the end, as in the next check, gives false and
  // not an error.
  EXPECT_EQ(in_range("2024-06-10 08:00:00", "2024-06-10 08:00:00"), "true");
  EXPECT_EQ(in_range("2024-06-11", "2024-06-01"), "false");
  EXPECT_EQ(call_text("check_archive_emails_in_range", {{"startDate", "x"}}),
            "ERR:invalid args `endDate` for command `check_archive_emails_in_range`: command "
            "check_archive_emails_in_range missing required key endDate");
}

}  // namespace
}  // namespace kvr::test
