// The batch export and the export directory dialog through the dispatcher,
// on seeded tickets with real files.
#include "lib/ticket_export_commands.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"
#include "ticket_exporter/export_naming.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds to the command fixture a folder for source files, kept apart from the export target, and
// one seeded mail that the tickets of a test belong to.
class TicketExport : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    files_ = tmp_.path() / "files";
    fs::create_directories(files_);
    mail_ = test::seed_archive_mail();
  }
  // A ticket whose stored file `file` holds `content` (no file when empty).
  void ticket(const std::string& id, const std::string& type, const std::string& name, const std::string& file,
              const std::optional<std::string>& ocr = std::nullopt) {
    // Stays without a value when `file` is empty, so the row is seeded with no path at all. That
    // differs from a path that leads nowhere, which the first test sets by hand for "missing".
    std::optional<std::string> path;
    if (!file.empty()) {
      path = (files_ / file).string();
      test::write_text(*path, "content of " + id);
    }
    auto g = manager_->connection().lock();
    test::seed_archive_ticket(*g, mail_, id, type, ocr, name, path);
  }
  void sql(const std::string& s) { exec(s); }

  fs::path files_;
  std::string mail_;
};

TEST_F(TicketExport, NamesClashesHostileTextAndExistingFiles) {
  // The two trains get no row of their own, so their names must come out of this text. It mixes
  // "\n" and "\r\n" line ends, and since both tickets share it, both ask for the same file name.
  const std::string train_ocr = "日期: 2024年01月05日\n出发站: 北京南\r\n到达站: 上海虹桥\n车票金额: ￥553.0元";
  ticket("train1", "火车票", "t1", "t1.pdf", train_ocr);
  ticket("train2", "火车票", "t2", "t2.pdf", train_ocr);
  ticket("flight1", "机票", "f", "f.jpg");
  ticket("hotel1", "酒店发票", "h", "h.png");
  ticket("folio1", "酒店水单", "fo", "fo.pdf");
  // This stored name puts the date before the type. The exported one is expected with the type
  // first: 其他票据-20240105-某公司-88.00.pdf.
  ticket("other1", "其他票据", "20240105-其他票据-某公司-88.00.pdf", "o.pdf");
  // The name has no extension, so the one of the stored file is added with its case kept, which
  // gives 发票.PDF.
  ticket("dining", "餐饮发票", "发票", "x.PDF");
  ticket("missing", "餐饮发票", "丢失.pdf", "");
  ticket("nopath", "餐饮发票", "无路径.pdf", "");
  // Now "missing" has a path without a file behind it. It still counts as planned and then fails,
  // while "nopath" is left out of the plan and of the failures.
  sql("UPDATE archive_tickets SET local_path = '/nonexistent/q.pdf' WHERE ticket_record_id = 'missing'");
  // A full airport name and an airport code both become cities in the file name, here 上海 and 北京.
  sql("INSERT INTO flight_tickets (ticket_id, ticket_record_id, origin, destination, departure_date, total_amount) "
      "VALUES ('f1', 'flight1', '上海虹桥国际机场', 'PEK', '2024-03-15', '800')");
  // The seller's name tries to climb out of the folder. It is expected as "._._某酒店_evil", with no
  // slash left in it. The unpadded date 2024年1月5日 becomes 202415.
  sql("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_date, seller_name, total_amount) VALUES "
      "('i1', 'hotel1', '2024年1月5日', '../../某酒店/evil', '450.00')");
  // No hotel name is given, so the export puts 未知酒店 in its place.
  sql("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date, check_out_date, total_amount) VALUES "
      "('o1', 'folio1', '2024-01-05', '2024-01-07', '300')");

  // A fixed clock gives the folder's name; a file already there stays.
  std::tm tm{};
  strptime("2024-06-01 09:30:05", "%Y-%m-%d %H:%M:%S", &tm);
  util::Clock::set(std::chrono::system_clock::from_time_t(mktime(&tm)));
  const fs::path target = tmp_.path() / "导出";
  const fs::path folder = target / "KVR-Tickets-20240601 093005";
  // The folder for this very second exists before the command runs, so the export has to go into
  // it and step around the file already there.
  fs::create_directories(folder);
  test::write_text(folder / "发票.PDF", "older export");

  // The order of the ids matters: train1 comes first and gets the plain name, train2 gets "(1)".
  auto r = call("export_tickets_command",
                {{"ticketIds", {"train1", "train2", "nope", "flight1", "hotel1", "folio1", "other1", "dining",
                                "missing", "nopath"}},
                 {"targetDir", target.string()}});
  ASSERT_TRUE(r) << r.error();
  // Ten ids are asked for. "nope" has no ticket and "nopath" no file, which leaves 8 planned, and
  // "missing" fails, which leaves 7 copied.
  EXPECT_EQ((*r)["success_count"], 7);
  EXPECT_EQ((*r)["planned_file_count"], 8);
  EXPECT_EQ((*r)["export_path"], folder.string());
  ASSERT_EQ((*r)["failed_files"].size(), 1u);
  // Comparing the dumped text also fixes the order of the keys, file_name before error.
  EXPECT_EQ((*r)["failed_files"][0].dump(), R"({"file_name":"丢失.pdf","error":"源文件不存在: /nonexistent/q.pdf"})");
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success_count", "failed_files", "export_path", "planned_file_count"}));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // Two kinds of clash show here. A name taken within the same batch gets "(1)", while a name
  // already on disk before the export gets "-1".
  EXPECT_EQ(names, (std::set<std::string>{
                       "火车票-20240105-北京南-上海虹桥-553.0.pdf", "火车票-20240105-北京南-上海虹桥-553.0(1).pdf",
                       "机票-20240315-上海-北京-800.jpg", "酒店发票-202415-._._某酒店_evil-450.00.pdf",
                       "酒店水单-20240105-20240107-未知酒店-300.pdf", "其他票据-20240105-某公司-88.00.pdf", "发票.PDF",
                       "发票-1.PDF"}));
  EXPECT_EQ(test::read_text(folder / "发票.PDF"), "older export");
  EXPECT_EQ(test::read_text(folder / "发票-1.PDF"), "content of dining");
  EXPECT_EQ(test::read_text(folder / "火车票-20240105-北京南-上海虹桥-553.0(1).pdf"), "content of train2");
  // Nothing was written beside the export folder.
  std::size_t outside = 0;
  // Looks through the whole temporary folder, leaving out the export folder, the source files and
  // the database's own files. A file that a hostile name had carried elsewhere in it would be
  // counted.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    if (e.is_regular_file() && e.path().parent_path() != folder && e.path().parent_path() != files_ &&
        e.path().extension() != ".db" && e.path().string().find("kvr.db") == std::string::npos &&
        e.path().string().find("/data/") == std::string::npos)
      ++outside;
  EXPECT_EQ(outside, 0u);
}

TEST_F(TicketExport, RefusalsAndEmptyExports) {
  // Both arguments are empty here, and the answer speaks of the tickets, so the ids are checked
  // before the directory.
  EXPECT_EQ(call_text("export_tickets_command", {{"ticketIds", json::array()}, {"targetDir", ""}}),
            "ERR:请先选择要导出的票据");
  EXPECT_EQ(call_text("export_tickets_command", {{"ticketIds", {"a"}}, {"targetDir", ""}}), "ERR:导出目录不能为空");
  // A missing argument is refused while the arguments are read. Comparing rfind at position 0 with
  // 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(call_text("export_tickets_command", {{"ticketIds", {"a"}}}).rfind("ERR:invalid args `targetDir`", 0), 0u);
  ticket("nopath", "餐饮发票", "n.pdf", "");
  const fs::path target = tmp_.path() / "t";
  // One ticket has no file and the other does not exist, so nothing is planned. The command
  // refuses before it creates the target directory, as the next check shows.
  EXPECT_EQ(call_text("export_tickets_command", {{"ticketIds", {"nopath", "nope"}}, {"targetDir", target.string()}}),
            "ERR:没有可导出的文件，请检查所选票据是否都有附件");
  EXPECT_FALSE(fs::exists(target));

  // Every copy fails: the empty folder is removed again.
  ticket("gone", "餐饮发票", "g.pdf", "g.pdf");
  fs::remove(files_ / "g.pdf");
  // The row still names g.pdf, so one file is planned and the command answers with a result, not
  // an error. The export_path in it names a folder that has been removed again.
  auto r = call("export_tickets_command", {{"ticketIds", {"gone"}}, {"targetDir", target.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["success_count"], 0);
  EXPECT_EQ((*r)["failed_files"].size(), 1u);
  EXPECT_FALSE(fs::exists((*r)["export_path"].get<std::string>()));

  db::testing::replace_database_manager(nullptr);
  EXPECT_EQ(call_text("export_tickets_command", {{"ticketIds", {"x"}}, {"targetDir", target.string()}}),
            "ERR:数据库未初始化");
}

TEST_F(TicketExport, DirectoryDialog) {
  // The dialog answers from a thread of its own, as the window does.
  auto answer = [](std::optional<std::string> chosen) {
    // The picker returns at once and `done` is called later from the detached thread. Both are
    // captured by value because the thread can outlive this call.
    return [chosen](FileDialogRequest, std::function<void(std::optional<std::string>)> done) {
      std::thread([chosen, done = std::move(done)] { done(chosen); }).detach();
      return true;
    };
  };
  app_->on_pick = answer(std::string("/home/用户/导出目录"));
  EXPECT_EQ(call_text("select_export_directory"), R"("/home/用户/导出目录")");
  ASSERT_FALSE(app_->pick_requests().empty());
  EXPECT_EQ(app_->pick_requests().back().title, "选择导出目录");
  app_->on_pick = answer(std::nullopt);
  // Closing the dialog without a choice gives an empty string and not an error.
  EXPECT_EQ(call_text("select_export_directory"), R"("")");

  // A dialog that never answers ends in the time limit; its late answer is dropped.
  std::function<void(std::optional<std::string>)> late;
  app_->on_pick = [&](FileDialogRequest, std::function<void(std::optional<std::string>)> done) {
    late = std::move(done);
    return true;
  };
  test::AnswerBox box;
  // Called directly and not through the dispatcher, so that the test can pass a limit of 200 ms.
  select_export_directory_via_dialog(app_, box.responder(), DialogWait{std::chrono::milliseconds(200),
                                                                       std::chrono::milliseconds(5)});
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目录选择对话框超时");
  // The answer comes after the timeout has been reported. The count must stay at 1, as a command
  // is answered once.
  late(std::string("/too/late"));
  EXPECT_EQ(box.count(), 1);
}

TEST(ExportNaming, AirportsAndDates) {
  using namespace ticket_exporter;
  // Input is trimmed and compared without regard to case, and a city may stand inside a longer
  // text. An airport name with no known city, 白云机场, comes back as it is, while the unknown "New
  // York" comes back in capitals.
  const std::vector<std::pair<const char*, const char*>> airports = {
      {"广州白云国际机场", "广州"}, {"白云机场", "白云机场"}, {"  tokyo ", "东京"}, {"Changsha", "长沙"},
      {"Beijing Capital PEK", "北京"}, {"x'ian", "西安"}, {"Cape Town", "开普敦"}, {"New York", "NEW YORK"},
      {"石家庄正定", "石家庄"}, {"", ""}};
  for (const auto& [in, out] : airports) EXPECT_EQ(airport_to_city(in), out) << in;
  EXPECT_EQ(compact_chinese_date("2024年01月05日"), "20240105");
  // The signs and blanks are dropped without padding, so a one-digit month and day give 202415 and
  // not 20240105.
  EXPECT_EQ(compact_chinese_date("2024 年1月5日"), "202415");
  // With the parts in another order the text is returned unchanged.
  EXPECT_EQ(compact_chinese_date("5日1月2024年"), "5日1月2024年");
  // The dashes go, and the time after the date stays.
  EXPECT_EQ(compact_export_date("2024-01-05 10:30"), "20240105 10:30");
  EXPECT_EQ(compact_flight_date("15MAR24"), "20240315");
  // The month is recognised in capitals only, so this text is left as it is.
  EXPECT_EQ(compact_flight_date("15Mar24"), "15Mar24");
}

}  // namespace
}  // namespace kvr::lib
