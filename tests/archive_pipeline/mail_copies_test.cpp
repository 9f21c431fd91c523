// What users receive twice: one document attached and behind a link, as a
// PDF and inside a ZIP, rendered anew, and re-sent in a later mail. Each
// document is one live ticket from a mail's first run on, its money counted
// once; a re-sent one is the later mail's copy of the first ticket, which
// passes to that mail when the first goes with its run. Real Dovecot, the
// link fake, real PDFs and ZIPs.
#include "archive_run_fixture.h"

#include "support/mail_archives.h"
#include "support/mail_link_fake.h"
#include "archive_record_service/invoice_key.h"
#include "archive_record_service/ticket_copies.h"
#include "pdf_extractor/pdf_text.h"
#include "util/codec.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace kvr::test::mail_copies {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string render(const std::vector<std::string>& lines, int n) {
  return test_support::make_text_pdf(lines, fmt::format("20261218{:06}", n));
}

std::vector<std::string> hotel_invoice(const std::string& number, const std::string& total = "1280.00") {
  return {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年12月02日",
          "购买方名称: 杭州云栖科技有限公司", "销售方名称: 杭州西溪测试酒店有限公司", "项目名称 *住宿服务*住宿费",
          "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥" + total};
}

// A hotel invoice issued on `date` (「2026年12月04日」).
std::vector<std::string> hotel_invoice_of(const std::string& number, const std::string& total, const std::string& date) {
  auto lines = hotel_invoice(number, total);
  lines[2] = "开票日期: " + date;
  return lines;
}

std::vector<std::string> dining_invoice(const std::string& number, const std::string& total,
                                        const std::string& code = "") {
  std::vector<std::string> lines = {"电子发票（普通发票）"};
  if (!code.empty()) lines.push_back("发票代码: " + code);
  lines.insert(lines.end(), {"发票号码: " + number, "开票日期: 2026年12月03日", "销售方名称: 杭州湖畔餐饮管理有限公司",
                             "项目名称 *餐饮服务*餐费", "价税合计（大写） 叁佰陆拾捌圆整 （小写）¥" + total});
  return lines;
}

std::vector<std::string> folio(const std::string& folio_number, const std::string& invoice_number) {
  return {"酒店名称: 杭州西溪测试酒店", "客人姓名: 李四", "房号: 0612", "水单号: " + folio_number,
          "入住日期: 2026-11-30", "离店日期: 2026-12-02", "发票号码: " + invoice_number, "总金额: 1280.00"};
}

std::vector<std::string> ride_invoice(const std::string& number, const std::string& total = "96.50") {
  return {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年12月04日",
          "销售方名称: 北京小桔科技有限公司", "项目名称 *运输服务*客运服务费",
          "价税合计（大写） 玖拾陆圆伍角 （小写）¥" + total};
}

std::vector<std::string> ride_itinerary(const std::string& invoice_number) {
  return {"滴滴出行-行程单", "行程起止日期：2026-12-01至2026-12-01", "关联发票号码：" + invoice_number,
          "上车时间 2026-12-01 08:10 起点 西溪湿地 下车 杭州东站", "合计 96.50元"};
}

std::vector<std::string> red_reversal(const std::string& reversed, const std::string& own) {
  return {"电子发票（普通发票）", "被红冲蓝字数电发票号码：" + reversed, "发票号码: " + own,
          "开票日期: 2026年12月06日", "价税合计（大写） （负数）壹仟贰佰捌拾圆整 （小写）¥-1280.00"};
}

class MailCopiesTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    util::Clock::set(util::Clock::now());
    links_.set_renderer([this](const std::string& name, int n) {
      if (auto fixed = fixed_.find(name); fixed != fixed_.end()) return fixed->second;
      if (auto anew = anew_.find(name); anew != anew_.end()) return anew->second(n);
      return render({"unknown"}, n);
    });
  }
  // The live tickets of the mail of this subject, by type label, sorted.
  std::string tickets_of(const std::string& subject, bool deleted = false) {
    return text("SELECT IFNULL(group_concat(ticket_type, ','), '') FROM (SELECT t.ticket_type FROM archive_tickets t "
                "JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS " +
                std::string(deleted ? "NOT NULL" : "NULL") + " AND e.deleted_at IS NULL AND e.email_subject = '" +
                subject + "' ORDER BY t.ticket_type)")
        .value_or("");
  }
  void expect_tickets(const std::map<std::string, std::string>& expected) {
    for (const auto& [subject, types] : expected) EXPECT_EQ(tickets_of(subject), types) << subject;
  }
  // The invoice recogniser reads the invoice each file holds (its number,
  // date, seller, item and total), as the real one does.
  void recognise_invoices_by_their_text() {
    ocr_.set_responder("vat_invoice", [](const OcrFake::Request& r) -> std::optional<OcrFake::Reply> {
      auto bytes = util::base64_decode(r.field("pdf_file"));
      if (!bytes) return std::nullopt;
      auto text = pdf_extractor::pdf_plain_text(*bytes);
      if (!text) return std::nullopt;
      std::smatch number, date, seller, total, item;
      const std::string commodity = std::regex_search(*text, item, std::regex("项目名称 *(\\*[^ \n]+)"))
                                        ? item[1].str()
                                        : std::string("*住宿服务*住宿费");
      if (!std::regex_search(*text, number, std::regex("发票号码: *([0-9]+)")) ||
          !std::regex_search(*text, date, std::regex("开票日期: *([0-9]+年[0-9]+月[0-9]+日)")) ||
          !std::regex_search(*text, seller, std::regex("销售方名称: *([^ \n]+)")) ||
          !std::regex_search(*text, total, std::regex("¥([0-9]+\\.[0-9]+)")))
        return std::nullopt;
      const double with_tax = std::stod(total[1].str());
      const std::string without = fmt::format("{:.2f}", with_tax / 1.06);
      return OcrFake::Reply{
          200,
          fmt::format(R"j({{"words_result":{{"InvoiceTypeOrg":"电子发票(普通发票)","InvoiceNum":"{}",)j"
                      R"j("InvoiceDate":"{}","SellerName":"{}","AmountInFiguers":"{}","TotalAmount":"{}",)j"
                      R"j("CommodityName":[{{"row":"1","word":"{}"}}],)j"
                      R"j("CommodityAmount":[{{"row":"1","word":"{}"}}]}},"words_result_num":8,"log_id":1}})j",
                      number[1].str(), date[1].str(), seller[1].str(), total[1].str(), without, commodity, without),
          {}};
    });
  }
  // The live ticket of the live mail of this subject ("" for none).
  std::string ticket_of(const std::string& subject) {
    return text("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = "
                "t.email_record_id WHERE e.email_subject = '" + subject + "' AND e.deleted_at IS NULL AND "
                "t.deleted_at IS NULL")
        .value_or("");
  }
  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto g = manager_->connection().lock();
    auto st = g->prepare(sql);
    EXPECT_TRUE(st) << sql;
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // The paths that do not open among the live tickets' files of live mails
  // and the copies' files of live mails.
  std::vector<std::string> files_missing() {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT t.local_path FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = t.email_record_id "
          "WHERE t.deleted_at IS NULL AND e.deleted_at IS NULL",
          "SELECT c.local_path FROM archive_ticket_copies c JOIN archive_emails e ON e.email_record_id = "
          "c.email_record_id WHERE e.deleted_at IS NULL"})
      for (auto& path : column(sql))
        if (!std::ifstream(path, std::ios::binary)) out.push_back(std::move(path));
    return out;
  }
  // The bytes of the live ticket's file of the mail of this subject.
  std::string file_of(const std::string& subject) {
    const auto path = text("SELECT t.local_path FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = "
                           "t.email_record_id WHERE e.email_subject = '" + subject + "' AND e.deleted_at IS NULL AND "
                           "t.deleted_at IS NULL");
    return path ? read_text(*path) : std::string();
  }
  // The live hotel invoices' money, in cents.
  std::int64_t hotel_money() {
    return count("SELECT IFNULL(SUM(CAST(ROUND(CAST(total_amount AS REAL) * 100) AS INTEGER)), 0) FROM hotel_invoices "
                 "WHERE deleted_at IS NULL");
  }
  // The copy's file recorded for the mail of this subject.
  std::string copy_path_of(const std::string& subject) {
    return text("SELECT c.local_path FROM archive_ticket_copies c JOIN archive_emails e USING (email_record_id) "
                "WHERE e.email_subject = '" + subject + "' AND e.deleted_at IS NULL")
        .value_or("");
  }
  std::string latest_run() {
    return text("SELECT archive_id FROM archive_records WHERE deleted_at IS NULL ORDER BY rowid DESC LIMIT 1")
        .value_or("");
  }
  // Bytes the link serves the same on every request, and pages rendering
  // their document anew per request.
  std::map<std::string, std::string> fixed_;
  std::map<std::string, std::function<std::string(int)>> anew_;
  MailLinkFake links_;
};

// One document offered twice within one mail is one ticket from the first
// run on, whichever way it comes again: the same bytes behind a link, a
// page rendering it anew, a ZIP attached or behind a link holding it
// rendered again, a link that answers only at the retry. Two documents of
// one mail offered under one name stay two.
TEST_F(MailCopiesTest, OneDocumentTwiceInOneMailIsOneTicketFromTheFirstRun) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  const auto same = render(hotel_invoice("26332000000081000001"), 1);
  fixed_["same.pdf"] = same;
  anew_["dining.pdf"] = [](int n) { return render(dining_invoice("26332000000081000002", "368.00"), 100 + n); };
  anew_["dining.zip"] = [](int n) {
    return make_zip({{"fapiao.pdf", render(dining_invoice("26332000000081000003", "212.00"), 200 + n)}});
  };
  anew_["电子发票.pdf"] = [](int n) { return render(folio("88021111", "26332000000081000004"), 300 + n); };
  fixed_["later.pdf"] = render(hotel_invoice("26332000000081000005", "960.00"), 5);
  links_.set_flaky_down(true);
  const std::vector<TestMail> mails = {
      {"酒店电子发票通知 同一文件", "开票平台 <fp@fapiao.example>",
       "<p><a href=\"" + b + "/rendered/same.pdf\">下载PDF</a></p>", {{"电子发票.pdf", same}}},
      {"餐饮发票 页面重新生成", "餐厅 <fp@restaurant.example>",
       "<p><a href=\"" + b + "/rendered/dining.pdf\">下载PDF</a></p>",
       {{"餐饮发票.pdf", render(dining_invoice("26332000000081000002", "368.00"), 2)}}},
      {"餐饮发票 附件压缩包", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice("26332000000081000006", "188.00"), 3)},
        {"fapiao.zip", make_zip({{"fapiao.pdf", render(dining_invoice("26332000000081000006", "188.00"), 4)}})}}},
      {"餐饮发票 链接压缩包", "餐厅 <fp@restaurant.example>",
       "<p><a href=\"" + b + "/rendered/dining.zip\">下载发票</a></p>",
       {{"餐饮发票.pdf", render(dining_invoice("26332000000081000003", "212.00"), 6)}}},
      {"酒店电子发票通知 同名两份", "酒店 <fp@hotel.example>",
       "<p><a href=\"" + b + "/offered/invoice?name=电子发票.pdf\">下载PDF</a></p>",
       {{"电子发票.pdf", render(hotel_invoice("26332000000081000004"), 7)}}},
      {"酒店电子发票通知 链接稍后", "开票平台 <fp@fapiao.example>",
       "<p><a href=\"" + b + "/flaky/later.pdf\">下载PDF</a></p>", {{"电子发票.pdf", fixed_["later.pdf"]}}},
  };
  ASSERT_TRUE(fill_mailbox("copiesone", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "copiesone")});
  const std::map<std::string, std::string> expected = {
      {"酒店电子发票通知 同一文件", "酒店发票"},         {"餐饮发票 页面重新生成", "餐饮发票"},
      {"餐饮发票 附件压缩包", "餐饮发票"},               {"餐饮发票 链接压缩包", "餐饮发票"},
      {"酒店电子发票通知 链接稍后", "酒店发票"},
  };
  // The invoice and its folio offered under one name: two tickets.
  const auto both_kept = [&] {
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = "
                    "t.email_record_id WHERE t.deleted_at IS NULL AND e.email_subject = '酒店电子发票通知 同名两份'"),
              2);
  };
  month_run(false);
  expect_tickets(expected);
  both_kept();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE local_path LIKE '%.zip'"), 0);
  links_.set_flaky_down(false);
  for (bool skip : {true, false, true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    expect_tickets(expected);
    both_kept();
  }
  EXPECT_EQ(live("archive_tickets"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies"), 0) << "no copy of another mail's ticket";
}

// The same document re-sent in another mail, in the same run or a week
// later: the same bytes, rendered again, inside a ZIP, a ride invoice and
// its itinerary. It is the later mail's copy of the first ticket, whose
// money counts once; what only looks alike stays its own ticket.
TEST_F(MailCopiesTest, ADocumentReSentInAnotherMailIsThatMailsCopyOfTheFirstTicket) {
  KVR_NEED_DOVECOT(d);
  const std::string hotel = "26332000000082000001";
  const std::string dining = "26332000000082000002";
  const std::string zipped = "26332000000082000003";
  const std::string ride = "26312000000082000004";
  const auto hotel_pdf = render(hotel_invoice(hotel), 1);
  const auto ride_pdf = render(ride_invoice(ride), 2);
  const auto itinerary_pdf = render(ride_itinerary(ride), 3);
  const std::vector<TestMail> first = {
      {"酒店电子发票通知 西溪", "酒店 <fp@hotel.example>", std::nullopt, {{"发票.pdf", hotel_pdf}}},
      {"酒店电子发票通知 西溪（重发）", "酒店 <fp@hotel.example>", std::nullopt, {{"发票.pdf", hotel_pdf}}},
      {"餐饮发票 湖畔", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice(dining, "368.00"), 4)}}},
      {"餐饮发票 湖畔（重新开具）", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice(dining, "368.00"), 5)}}},
      {"餐饮发票 湖畔二", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice(zipped, "212.00"), 6)}}},
      {"餐饮发票 湖畔二（压缩包）", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"fapiao.zip", make_zip({{"fapiao.pdf", render(dining_invoice(zipped, "212.00"), 7)}})}}},
      {"滴滴出行电子发票及行程单", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
       {{"电子发票.pdf", ride_pdf}, {"行程单.pdf", itinerary_pdf}}},
      // Alike, not the same: an 8-digit number under another code and without
      // a code, another total, two rides of one seller on one day, a folio
      // printing the invoice's number, a red reversal of it.
      {"餐饮发票 八位号码一", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice("12345678", "100.00", "033001900111"), 8)}}},
      {"餐饮发票 八位号码二", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice("12345678", "100.00", "033001900222"), 9)}}},
      {"餐饮发票 八位号码无代码", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice("12345678", "100.00"), 10)}}},
      {"餐饮发票 八位号码无代码二", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice("12345678", "100.00"), 11)}}},
      {"餐饮发票 金额不同", "餐厅 <fp@restaurant.example>", std::nullopt,
       {{"餐饮发票.pdf", render(dining_invoice(dining, "386.00"), 12)}}},
      {"滴滴出行电子发票 同日一", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
       {{"电子发票.pdf", render(ride_invoice("26312000000082000005", "35.00"), 13)}}},
      {"滴滴出行电子发票 同日二", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
       {{"电子发票.pdf", render(ride_invoice("26312000000082000006", "35.00"), 14)}}},
      {"酒店水单 西溪", "酒店 <fp@hotel.example>", std::nullopt, {{"水单.pdf", render(folio("88022222", hotel), 15)}}},
      {"酒店水单 西溪二", "酒店 <fp@hotel.example>", std::nullopt, {{"水单.pdf", render(folio("88023333", hotel), 16)}}},
      {"酒店电子发票通知 红冲", "酒店 <fp@hotel.example>", std::nullopt,
       {{"红冲发票.pdf", render(red_reversal(hotel, "26332000000082000009"), 17)}}},
  };
  ASSERT_TRUE(fill_mailbox("copiesmany", first, util::Clock::now() - 1h));
  use_servers({archive_account(d, "copiesmany")});
  std::map<std::string, std::string> expected = {
      {"酒店电子发票通知 西溪", "酒店发票"},
      {"酒店电子发票通知 西溪（重发）", ""},
      {"餐饮发票 湖畔", "餐饮发票"},
      {"餐饮发票 湖畔（重新开具）", ""},
      {"餐饮发票 湖畔二", "餐饮发票"},
      {"餐饮发票 湖畔二（压缩包）", ""},
      {"滴滴出行电子发票及行程单", "网约车发票,网约车行程单"},
      {"餐饮发票 八位号码一", "餐饮发票"},
      {"餐饮发票 八位号码二", "餐饮发票"},
      {"餐饮发票 八位号码无代码", "餐饮发票"},
      {"餐饮发票 八位号码无代码二", "餐饮发票"},
      {"餐饮发票 金额不同", "餐饮发票"},
      {"滴滴出行电子发票 同日一", "网约车发票"},
      {"滴滴出行电子发票 同日二", "网约车发票"},
      {"酒店水单 西溪", "酒店水单"},
      {"酒店水单 西溪二", "酒店水单"},
      {"酒店电子发票通知 红冲", "酒店发票"},
  };
  month_run(false);
  expect_tickets(expected);
  // The typed rows that carry the money, as the first run left them.
  const std::vector<std::string> money = {"hotel_invoices", "dining_invoices", "ride_hailing_invoices",
                                          "ride_hailing_itineraries", "ride_hailing_trips"};
  std::map<std::string, std::int64_t> rows;
  for (const auto& table : money) rows[table] = live(table);
  EXPECT_EQ(rows["ride_hailing_itineraries"], 1);

  // A week later the ride and the hotel invoice come again, the invoice
  // rendered anew.
  util::Clock::advance(7 * 24h);
  ASSERT_TRUE(deliver_to_mailbox("copiesmany",
                                 {"滴滴出行电子发票及行程单（补发）", "滴滴出行 <invoice@didiglobal.com>", std::nullopt,
                                  {{"电子发票.pdf", ride_pdf}, {"行程单.pdf", itinerary_pdf}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("copiesmany",
                                 {"酒店电子发票通知 西溪（再次发送）", "酒店 <fp@hotel.example>", std::nullopt,
                                  {{"发票.pdf", render(hotel_invoice(hotel), 18)}}},
                                 util::Clock::now() - 1h));
  expected["滴滴出行电子发票及行程单（补发）"] = "";
  expected["酒店电子发票通知 西溪（再次发送）"] = "";
  for (bool skip : {true, false, true}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    expect_tickets(expected);
    for (const auto& table : money) EXPECT_EQ(live(table), rows[table]) << table << ": the money counts once";
  }
  // Each copy names the first ticket and the mail's own file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                  "c.ticket_record_id WHERE t.deleted_at IS NULL AND c.email_record_id <> t.email_record_id"),
            6);
}

// The first ticket goes with its run: its copy in a later mail becomes the
// live ticket, with the first's rows. A copy of a ticket the user deleted
// stays deleted, then as well. Ride itineraries, read by the local parser.
TEST_F(MailCopiesTest, ACopyIsTheLiveTicketOnceTheFirstGoesWithItsRun) {
  KVR_NEED_DOVECOT(d);
  const auto itinerary = [](const std::string& at) {
    return std::vector<std::string>{"滴滴出行-行程单", "行程起止日期：2026-12-01至2026-12-01",
                                    "上车时间 2026-12-01 " + at + " 起点 西溪湿地 下车 杭州东站", "合计 42.00元"};
  };
  const auto kept_pdf = render(itinerary("08:10"), 1);
  const std::string didi = "滴滴出行 <invoice@didiglobal.com>";
  ASSERT_TRUE(fill_mailbox("copiesgone",
                           {{"滴滴出行行程单 第一封", didi, std::nullopt, {{"行程单.pdf", kept_pdf}}},
                            {"滴滴出行行程单 将被删除", didi, std::nullopt, {{"行程单.pdf", render(itinerary("19:40"), 2)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "copiesgone")});
  month_run(false);
  ASSERT_EQ(live("ride_hailing_itineraries"), 2);
  const std::string first_run = text("SELECT archive_id FROM archive_records").value_or("");
  const auto ticket_of = [&](const std::string& subject) {
    return text("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = "
                "t.email_record_id WHERE e.email_subject = '" + subject + "' AND e.deleted_at IS NULL")
        .value_or("");
  };
  const std::string kept = ticket_of("滴滴出行行程单 第一封");
  const std::string gone = ticket_of("滴滴出行行程单 将被删除");
  ASSERT_FALSE(kept.empty() || gone.empty() || first_run.empty());
  auto deleted = call("db_delete_ticket", {{"ticketRecordId", gone}});
  ASSERT_TRUE(deleted) << deleted.error();

  util::Clock::advance(25h);
  ASSERT_TRUE(deliver_to_mailbox("copiesgone", {"滴滴出行行程单 重发", didi, std::nullopt, {{"行程单.pdf", kept_pdf}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("copiesgone",
                                 {"滴滴出行行程单 重发已删除", didi, std::nullopt,
                                  {{"行程单.pdf", render(itinerary("19:40"), 3)}}},
                                 util::Clock::now() - 1h));
  month_run(true);
  EXPECT_EQ(tickets_of("滴滴出行行程单 重发"), "");
  EXPECT_EQ(tickets_of("滴滴出行行程单 重发已删除"), "") << "what the user deleted stays deleted";
  EXPECT_EQ(live("archive_tickets"), 1);
  EXPECT_EQ(live("ride_hailing_itineraries"), 1);

  auto removed = call("db_soft_delete_archive_record", {{"archiveId", first_run}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(ticket_of("滴滴出行行程单 重发"), kept) << "the first ticket, now the later mail's";
  EXPECT_EQ(tickets_of("滴滴出行行程单 重发"), "网约车行程单");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ride_hailing_itineraries WHERE deleted_at IS NULL AND ticket_record_id = '" +
                  kept + "'"),
            1);
  EXPECT_EQ(tickets_of("滴滴出行行程单 重发已删除"), "");
  EXPECT_EQ(tickets_of("滴滴出行行程单 重发已删除", true), "网约车行程单");
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    EXPECT_EQ(live("archive_tickets"), 1);
    EXPECT_EQ(live("ride_hailing_itineraries"), 1);
    EXPECT_EQ(tickets_of("滴滴出行行程单 重发"), "网约车行程单");
    EXPECT_EQ(tickets_of("滴滴出行行程单 重发已删除"), "");
  }
}


// The server numbers its mails anew (a new UIDVALIDITY of the real inbox):
// the skip run renames every file of the mails to their new ids, the copy's
// file among them, and the copy's row follows. The first mail's run then
// goes, and the ticket passes to the re-sent mail with a file that opens.
TEST_F(MailCopiesTest, ACopyKeepsItsFileWhenTheServerNumbersItsMailsAnew) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const std::string hotel = "酒店 <fp@hotel.example>";
  const auto invoice_pdf = render(hotel_invoice("26332000000087500001"), 31);
  const auto dining_pdf = render(dining_invoice("26332000000087500002", "368.00"), 32);
  ASSERT_TRUE(fill_mailbox("copiesrenamed",
                           {{"酒店电子发票通知 西溪 首封", hotel, std::nullopt, {{"发票.pdf", invoice_pdf}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "copiesrenamed")});
  month_run(false);
  const std::string first_run = latest_run();
  const std::string ticket = ticket_of("酒店电子发票通知 西溪 首封");
  ASSERT_FALSE(ticket.empty());
  util::Clock::advance(25h);
  ASSERT_TRUE(deliver_to_mailbox("copiesrenamed",
                                 {"酒店电子发票通知 西溪 重发", hotel, std::nullopt, {{"发票.pdf", invoice_pdf}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("copiesrenamed",
                                 {"餐饮发票 湖畔 同期", "餐厅 <fp@restaurant.example>", std::nullopt,
                                  {{"餐饮发票.pdf", dining_pdf}}},
                                 util::Clock::now() - 1h));
  month_run(true);
  ASSERT_EQ(tickets_of("酒店电子发票通知 西溪 重发"), "");
  const std::string copy_before = copy_path_of("酒店电子发票通知 西溪 重发");
  ASSERT_FALSE(copy_before.empty());
  const std::string uids_before =
      text("SELECT group_concat(email_uid, ',') FROM archive_emails WHERE deleted_at IS NULL").value_or("");

  ASSERT_TRUE(renumber_mailbox("copiesrenamed"));
  util::Clock::advance(25h);
  month_run(true);
  EXPECT_NE(text("SELECT group_concat(email_uid, ',') FROM archive_emails WHERE deleted_at IS NULL").value_or(""),
            uids_before)
      << "every mail row under its new id";
  const std::string copy_after = copy_path_of("酒店电子发票通知 西溪 重发");
  EXPECT_NE(copy_after, copy_before) << "the copy's file takes the mail's new id";
  EXPECT_FALSE(fs::exists(copy_before));
  EXPECT_EQ(files_missing(), std::vector<std::string>{});
  const auto folder = folder_files(data_dir_ / "attachments");

  auto removed = call("db_soft_delete_archive_record", {{"archiveId", first_run}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(ticket_of("酒店电子发票通知 西溪 重发"), ticket) << "the first ticket, now the re-sent mail's";
  EXPECT_EQ(file_of("酒店电子发票通知 西溪 重发"), invoice_pdf);
  EXPECT_EQ(files_missing(), std::vector<std::string>{});
  EXPECT_EQ(live("hotel_invoices"), 1);
  EXPECT_EQ(hotel_money(), 128000);
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    EXPECT_EQ(tickets_of("酒店电子发票通知 西溪 重发"), "酒店发票");
    EXPECT_EQ(tickets_of("餐饮发票 湖畔 同期"), "餐饮发票");
    EXPECT_EQ(live("archive_tickets"), 2);
    EXPECT_EQ(files_missing(), std::vector<std::string>{});
    EXPECT_EQ(hotel_money(), 128000) << "the money counts once";
    EXPECT_EQ(folder_files(data_dir_ / "attachments"), folder) << "no file added or renamed";
  }
}

// One invoice sent in several mails over two runs; the first run goes. The
// ticket passes to the earliest copy of a mail that stays whose file opens;
// a copy whose file is gone is passed over and named in the log, and with
// none the ticket goes with its mail (a full run later makes the mail's own
// file its ticket again).
struct HeirCase {
  std::string name;
  std::string user;
  int first_run = 1;                   // sends archived in the first run (the rest in the second)
  int sends = 3;
  std::vector<int> gone;               // sends whose copy's file is removed from the disk
  int heir = 0;                        // the send holding the ticket after the first run goes; 0: none
};

class CopyHeirTest : public MailCopiesTest, public ::testing::WithParamInterface<HeirCase> {};

TEST_P(CopyHeirTest, TheTicketPassesToTheNextCopyWhoseFileOpens) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const HeirCase& c = GetParam();
  const auto pdf = render(hotel_invoice("26332000000087600001", "960.00"), 41);
  const auto subject = [](int n) { return fmt::format("酒店电子发票通知 西溪 第{}次", n); };
  const auto mail = [&](int n) {
    return TestMail{subject(n), "酒店 <fp@hotel.example>", std::nullopt, {{"发票.pdf", pdf}}};
  };
  std::vector<TestMail> first;
  for (int n = 1; n <= c.first_run; ++n) first.push_back(mail(n));
  ASSERT_TRUE(fill_mailbox(c.user, first, util::Clock::now() - 1h));
  use_servers({archive_account(d, c.user)});
  month_run(false);
  const std::string first_run = latest_run();
  const std::string ticket = ticket_of(subject(1));
  ASSERT_FALSE(ticket.empty());
  util::Clock::advance(25h);
  for (int n = c.first_run + 1; n <= c.sends; ++n)
    ASSERT_TRUE(deliver_to_mailbox(c.user, mail(n), util::Clock::now() - 1h));
  month_run(true);
  ASSERT_EQ(live("archive_tickets"), 1);
  std::vector<std::string> removed_files;
  for (int n : c.gone) {
    const std::string path = copy_path_of(subject(n));
    ASSERT_FALSE(path.empty()) << n;
    ASSERT_TRUE(fs::remove(path));
    removed_files.push_back(path);
  }

  auto removed = call("db_soft_delete_archive_record", {{"archiveId", first_run}});
  ASSERT_TRUE(removed) << removed.error();
  for (int n = c.first_run + 1; n <= c.sends; ++n)
    EXPECT_EQ(ticket_of(subject(n)), n == c.heir ? ticket : "") << n;
  EXPECT_EQ(live("archive_tickets"), c.heir ? 1 : 0);
  EXPECT_EQ(files_missing(), removed_files) << "only the copies whose files were removed";
  if (c.heir) EXPECT_EQ(file_of(subject(c.heir)), pdf);
  const std::string log = log_text();
  for (const auto& path : removed_files) EXPECT_NE(log.find(path), std::string::npos) << path;
  EXPECT_EQ(hotel_money(), c.heir ? 96000 : 0);

  // The first run's mails are still on the server and come back as new
  // mails: copies of the ticket where it passed, else the invoice's ticket
  // again. The money counts once.
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    if (c.heir) EXPECT_EQ(ticket_of(subject(c.heir)), ticket);
    EXPECT_EQ(live("archive_tickets"), 1);
    EXPECT_EQ(hotel_money(), 96000);
    if (!skip) EXPECT_EQ(files_missing(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sends, CopyHeirTest,
    ::testing::Values(HeirCase{"TwoInTheFirstRunOneInTheSecond", "copiesheir1", 2, 3, {}, 3},
                      HeirCase{"TheNextCopyWhoseFileOpens", "copiesheir2", 1, 3, {2}, 3},
                      HeirCase{"NoCopyWhoseFileOpens", "copiesheir3", 1, 2, {2}, 0}),
    [](const auto& info) { return info.param.name; });

// A hotel mail (invoice and folio) re-sent, its folio rendered anew: the
// folio unification keeps the first folio and removes the re-sent one as its
// repeat (a folio of the same bytes is the first one's copy instead). When
// the first mail's run goes, the re-sent folio is the live folio again with
// its stay and the invoice of its own mail; a folio the
// user deleted, or one whose file is gone, stays deleted; one whose file
// took the mail's new id after the server numbered its mails anew comes
// back under that name. Another stay at the same hotel is never touched.
struct FolioRepeatCase {
  std::string name;
  std::string user;
  enum { Nothing, SameBytes, ServerNumbersAnew, UserDeletesTheFolio, RepeatFileGone } before = Nothing;
};

class FolioRepeatTest : public MailCopiesTest, public ::testing::WithParamInterface<FolioRepeatCase> {
 protected:
  static std::vector<std::string> stay_folio(const std::string& number, const std::string& invoice,
                                             const std::string& in, const std::string& out,
                                             const std::string& total) {
    return {"酒店名称: 杭州西溪测试酒店", "客人姓名: 李四", "房号: 0612", "水单号: " + number, "入住日期: " + in,
            "离店日期: " + out, "发票号码: " + invoice, "总金额: " + total};
  }
  // Per live stay, by its dates: the subjects of the mails of its live
  // folios, then of its live invoices.
  std::vector<std::string> stays() {
    return column(
        "SELECT s.stay_start_date || '..' || s.stay_end_date || ' 水单:' || "
        "IFNULL((SELECT group_concat(e.email_subject, '/') FROM hotel_folios f JOIN archive_tickets t ON "
        "t.ticket_record_id = f.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id "
        "WHERE f.deleted_at IS NULL AND t.deleted_at IS NULL AND ',' || s.related_folio_ids || ',' LIKE '%,' || "
        "f.folio_id || ',%'), '') || ' 发票:' || "
        "IFNULL((SELECT group_concat(e.email_subject, '/') FROM hotel_invoices i JOIN archive_tickets t ON "
        "t.ticket_record_id = i.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id "
        "WHERE i.deleted_at IS NULL AND t.deleted_at IS NULL AND ',' || s.related_invoice_ids || ',' LIKE '%,' || "
        "i.invoice_id || ',%'), '') FROM hotel_stays s WHERE s.deleted_at IS NULL ORDER BY s.stay_start_date");
  }
};

TEST_P(FolioRepeatTest, TheReSentFolioIsTheLiveFolioOnceTheFirstGoesWithItsRun) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const FolioRepeatCase& c = GetParam();
  const std::string hotel = "酒店 <fp@hotel.example>";
  const std::string first = "酒店电子发票通知 西溪 四月初", again = "酒店电子发票通知 西溪 四月初（重发）",
                    other = "酒店电子发票通知 西溪 四月中";
  const auto invoice_pdf = render(hotel_invoice_of("26332000000087700001", "1280.00", "2026年04月04日"), 51);
  const auto folio_pdf = render(stay_folio("88077001", "26332000000087700001", "2026-04-02", "2026-04-04", "1280.00"), 52);
  ASSERT_TRUE(fill_mailbox(c.user, {{first, hotel, std::nullopt, {{"发票.pdf", invoice_pdf}, {"水单.pdf", folio_pdf}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, c.user)});
  month_run(false);
  const std::string first_run = latest_run();
  ASSERT_EQ(tickets_of(first), "酒店发票,酒店水单");

  // The same mail again, its folio rendered anew, and another stay at the
  // same hotel.
  util::Clock::advance(25h);
  const auto folio_again =
      c.before == FolioRepeatCase::SameBytes
          ? folio_pdf
          : render(stay_folio("88077001", "26332000000087700001", "2026-04-02", "2026-04-04", "1280.00"), 55);
  ASSERT_TRUE(deliver_to_mailbox(c.user, {again, hotel, std::nullopt, {{"发票.pdf", invoice_pdf}, {"水单.pdf", folio_again}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox(
      c.user,
      {other, hotel, std::nullopt,
       {{"发票.pdf", render(hotel_invoice_of("26332000000087700002", "640.00", "2026年04月15日"), 53)},
        {"水单.pdf", render(stay_folio("88077002", "26332000000087700002", "2026-04-14", "2026-04-15", "640.00"), 54)}}},
      util::Clock::now() - 1h));
  month_run(true);
  ASSERT_EQ(tickets_of(again), "") << "the invoice a copy, the folio removed as a repeat";
  ASSERT_EQ(live("hotel_folios"), 2);
  ASSERT_EQ(stays(), (std::vector<std::string>{
                         "2026-04-02..2026-04-04 水单:" + first + " 发票:" + first,
                         "2026-04-14..2026-04-15 水单:" + other + " 发票:" + other}));
  const std::string kept_folio = text("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_emails e USING "
                                      "(email_record_id) WHERE e.email_subject = '" + first +
                                      "' AND t.ticket_type = '酒店水单'")
                                     .value_or("");
  const std::string repeat_path =
      text(c.before == FolioRepeatCase::SameBytes
               ? "SELECT c.local_path FROM archive_ticket_copies c JOIN archive_emails e USING (email_record_id) "
                 "WHERE e.email_subject = '" + again + "' AND c.ticket_record_id = '" + kept_folio + "'"
               : "SELECT t.local_path FROM archive_tickets t JOIN archive_emails e USING (email_record_id) WHERE "
                 "e.email_subject = '" + again + "' AND t.ticket_type = '酒店水单' AND t.deleted_at IS NOT NULL")
          .value_or("");
  ASSERT_FALSE(kept_folio.empty() || repeat_path.empty());
  if (c.before == FolioRepeatCase::UserDeletesTheFolio) {
    auto deleted = call("db_delete_ticket", {{"ticketRecordId", kept_folio}});
    ASSERT_TRUE(deleted) << deleted.error();
  }
  if (c.before == FolioRepeatCase::RepeatFileGone) ASSERT_TRUE(fs::remove(repeat_path));
  if (c.before == FolioRepeatCase::ServerNumbersAnew) {
    // Every file of the mails takes the new ids, the removed repeat's too.
    ASSERT_TRUE(renumber_mailbox(c.user));
    util::Clock::advance(25h);
    month_run(true);
    EXPECT_FALSE(fs::exists(repeat_path));
  }

  auto removed = call("db_soft_delete_archive_record", {{"archiveId", first_run}});
  ASSERT_TRUE(removed) << removed.error();
  const auto after_delete = [&] {
    EXPECT_EQ(tickets_of(other), "酒店发票,酒店水单");
    EXPECT_EQ(hotel_money(), 128000 + 64000) << "each invoice once";
    if (c.before == FolioRepeatCase::Nothing || c.before == FolioRepeatCase::SameBytes ||
        c.before == FolioRepeatCase::ServerNumbersAnew) {
      EXPECT_EQ(tickets_of(again), "酒店发票,酒店水单");
      EXPECT_EQ(live("hotel_folios"), 2);
      EXPECT_EQ(stays(), (std::vector<std::string>{
                             "2026-04-02..2026-04-04 水单:" + again + " 发票:" + again,
                             "2026-04-14..2026-04-15 水单:" + other + " 发票:" + other}));
      EXPECT_EQ(files_missing(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(tickets_of(again), "酒店发票") << "the folio stays deleted";
      EXPECT_EQ(live("hotel_folios"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays s JOIN hotel_folios f ON ',' || s.related_folio_ids || ',' "
                      "LIKE '%,' || f.folio_id || ',%' WHERE s.deleted_at IS NULL AND f.deleted_at IS NULL AND "
                      "f.folio_number = '88077001'"),
                0);
    }
  };
  after_delete();
  if (c.before == FolioRepeatCase::RepeatFileGone) EXPECT_NE(log_text().find(repeat_path), std::string::npos);
  // The first mail, still on the server, comes back as a new mail: its
  // invoice a copy, its folio the live one's copy, or the copy of the folio
  // the user deleted, which stays deleted. Where the repeat's file is gone
  // and the user deleted nothing, the user takes it off the server (else its
  // folio is rightly the live folio again).
  if (c.before == FolioRepeatCase::RepeatFileGone) ASSERT_TRUE(remove_from_mailbox(c.user, 0));
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    after_delete();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folios, FolioRepeatTest,
    ::testing::Values(FolioRepeatCase{"NothingElse", "foliorepeat1", FolioRepeatCase::Nothing},
                      FolioRepeatCase{"TheSameBytes", "foliorepeat5", FolioRepeatCase::SameBytes},
                      FolioRepeatCase{"TheServerNumbersItsMailsAnew", "foliorepeat4", FolioRepeatCase::ServerNumbersAnew},
                      FolioRepeatCase{"TheUserDeletedTheFolio", "foliorepeat2", FolioRepeatCase::UserDeletesTheFolio},
                      FolioRepeatCase{"TheRepeatsFileIsGone", "foliorepeat3", FolioRepeatCase::RepeatFileGone}),
    [](const auto& info) { return info.param.name; });

// The first start after the upgrade: tickets and their files as the older
// version left them, no digests and no keys. A run started at once waits
// for the fill of their keys and records each re-sent document as the new
// mail's copy (the same bytes, and a dining invoice rendered again, known by
// its typed row), so no ticket, typed row or ride trip comes twice. A file
// that cannot be read keeps no digest, the log counts it, and the next
// start fills it.
TEST_F(MailCopiesTest, TheFirstRunAfterTheUpgradeWaitsForTheOlderTicketsKeys) {
  KVR_NEED_DOVECOT(d);
  const std::string ride = "26312000000090000003";
  const auto hotel_pdf = render(hotel_invoice("26332000000090000001"), 1);
  const auto ride_pdf = render(ride_invoice(ride), 2);
  // Its apply date makes the itinerary a ride trip.
  auto itinerary = ride_itinerary(ride);
  itinerary.insert(itinerary.begin() + 1, "申请日期：2026-12-04");
  const auto itinerary_pdf = render(itinerary, 3);
  const std::string didi = "滴滴出行 <invoice@didiglobal.com>";
  // The recogniser reads the invoice the file holds, as the real one does.
  ocr_.set_responder("vat_invoice", [](const OcrFake::Request& r) -> std::optional<OcrFake::Reply> {
    auto bytes = util::base64_decode(r.field("pdf_file"));
    if (!bytes) return std::nullopt;
    auto text = pdf_extractor::pdf_plain_text(*bytes);
    if (!text) return std::nullopt;
    const auto key = archive_record_service::invoice_key_in_text(*text);
    if (!key.number || !key.amount) return std::nullopt;
    return OcrFake::Reply{
        200,
        fmt::format(R"j({{"words_result":{{"InvoiceTypeOrg":"电子发票(普通发票)","InvoiceNum":"{}",)j"
                    R"j("InvoiceDate":"2026年12月03日","SellerName":"杭州湖畔餐饮管理有限公司","AmountInFiguers":"{}",)j"
                    R"j("TotalAmount":"{}","CommodityName":[{{"row":"1","word":"*餐饮服务*餐费"}}],)j"
                    R"j("CommodityAmount":[{{"row":"1","word":"{}"}}]}},"words_result_num":8,"log_id":1}})j",
                    *key.number, *key.amount, *key.amount, *key.amount),
        {}};
  });
  ASSERT_TRUE(fill_mailbox(
      "copiesupgrade",
      {{"酒店电子发票通知 湖滨", "酒店 <fp@hotel.example>", std::nullopt, {{"发票.pdf", hotel_pdf}}},
       {"餐饮发票 湖滨", "餐厅 <fp@restaurant.example>", std::nullopt,
        {{"餐饮发票.pdf", render(dining_invoice("26332000000090000002", "368.00"), 4)}}},
       {"滴滴出行电子发票及行程单 十二月", didi, std::nullopt, {{"电子发票.pdf", ride_pdf}, {"行程单.pdf", itinerary_pdf}}},
       {"餐饮发票 湖滨二", "餐厅 <fp@restaurant.example>", std::nullopt,
        {{"餐饮发票.pdf", render(dining_invoice("26332000000090000004", "212.00"), 5)}}},
       // Alike, not the same: another dining invoice of the same total.
       {"餐饮发票 湖滨三", "餐厅 <fp@restaurant.example>", std::nullopt,
        {{"餐饮发票.pdf", render(dining_invoice("26332000000090000005", "368.00"), 6)}}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "copiesupgrade")});
  month_run(false);
  const std::vector<std::string> money = {"hotel_invoices", "dining_invoices", "ride_hailing_invoices",
                                          "ride_hailing_itineraries", "ride_hailing_trips"};
  std::map<std::string, std::int64_t> rows;
  for (const auto& table : money) rows[table] = live(table);
  ASSERT_EQ(live("archive_tickets"), 6);
  ASSERT_EQ(rows["ride_hailing_trips"], 1);
  ASSERT_EQ(rows["dining_invoices"], 3);
  const std::string unreadable =
      text("SELECT t.local_path FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = t.email_record_id "
           "WHERE e.email_subject = '餐饮发票 湖滨二'")
          .value_or("");
  ASSERT_FALSE(unreadable.empty());

  // As the older version left the folder: no digest, no key; one file gone
  // unreadable, its mail no longer on the server to bring it back.
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");
  const std::string kept_aside = unreadable + ".aside";
  fs::rename(unreadable, kept_aside);
  ASSERT_TRUE(remove_from_mailbox("copiesupgrade", 3));
  util::Clock::advance(25h);
  ASSERT_TRUE(deliver_to_mailbox(
      "copiesupgrade", {"酒店电子发票通知 湖滨（重发）", "酒店 <fp@hotel.example>", std::nullopt, {{"发票.pdf", hotel_pdf}}},
      util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("copiesupgrade",
                                 {"餐饮发票 湖滨（重新开具）", "餐厅 <fp@restaurant.example>", std::nullopt,
                                  {{"餐饮发票.pdf", render(dining_invoice("26332000000090000002", "368.00"), 7)}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("copiesupgrade",
                                 {"滴滴出行电子发票及行程单 十二月（补发）", didi, std::nullopt,
                                  {{"电子发票.pdf", ride_pdf}, {"行程单.pdf", itinerary_pdf}}},
                                 util::Clock::now() - 1h));

  // The start hands the fill to a worker, which here begins only once the
  // run has said it waits: a run started at once finds no key yet.
  const std::string waiting = "等待早先票据文件的摘要补全…";
  const auto said = [&] {
    for (const auto& [name, payload] : app_->events())
      if (name == "scan-log" && payload.is_object() && payload.value("message", std::string()) == waiting)
        return true;
    return false;
  };
  std::function<void()> fill;
  archive_record_service::start_filling_missing_ticket_file_digests(
      [&](std::function<void()> job) { fill = std::move(job); });
  ASSERT_TRUE(fill);
  std::thread worker([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!said() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    fill();
  });
  month_run(false);
  worker.join();
  EXPECT_TRUE(said()) << "the scan log tells the wait";
  for (const auto& subject :
       {"酒店电子发票通知 湖滨（重发）", "餐饮发票 湖滨（重新开具）", "滴滴出行电子发票及行程单 十二月（补发）"})
    EXPECT_EQ(tickets_of(subject), "") << subject;
  EXPECT_EQ(tickets_of("餐饮发票 湖滨三"), "餐饮发票");
  EXPECT_EQ(live("archive_tickets"), 6);
  for (const auto& table : money) EXPECT_EQ(live(table), rows[table]) << table << ": the money counts once";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                  "c.ticket_record_id WHERE t.deleted_at IS NULL AND c.email_record_id <> t.email_record_id"),
            4);
  // The file that could not be read: no digest, counted in the log, filled
  // at the next start once it reads.
  const std::string digest_of_unreadable =
      "SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NOT NULL AND local_path = '" + unreadable + "'";
  EXPECT_EQ(count(digest_of_unreadable), 0);
  EXPECT_NE(log_text().find("1 个文件无法读取或为空，下次启动时再补"), std::string::npos);
  EXPECT_EQ(log_text().find("早先票据文件的摘要已补全"), std::string::npos);
  fs::rename(kept_aside, unreadable);
  archive_record_service::fill_missing_ticket_file_digests();
  EXPECT_EQ(count(digest_of_unreadable), 1);
  EXPECT_NE(log_text().find("早先票据文件的摘要已补全"), std::string::npos);
}

// A railway e-invoice as its PDF prints it.
std::vector<std::string> rail_invoice(const std::string& number, const std::string& train, const std::string& fare) {
  return {"电子发票（铁路电子客票）", "发票号码: " + number, "开票日期: 2026年12月05日",
          "上海虹桥站 " + train + " 北京南站", "2026年12月05日 09:00开 03车08A号 二等座", "票价: ￥" + fare,
          "购买方名称: 杭州云栖科技有限公司"};
}

// Documents stored before, as an older version left them (no digest, no
// key), re-sent rendered again: the copy check cannot know them, so the
// railway check (by number and text) and the dining and hotel invoices'
// saves (by their row's number, which the new file's own key names) meet
// them. The earlier
// ticket keeps its rows and takes what the new reading adds; the re-sent
// file is its copy. Deleting the run that re-sent them takes nothing stored
// before; deleting the first run hands the tickets to the re-sent mails. A
// railway invoice of another number on the same day and fare is its own.
struct EarlierCase {
  std::string name;
  std::string user;
  bool first_run_goes = false;
};

class EarlierDocumentTest : public MailCopiesTest, public ::testing::WithParamInterface<EarlierCase> {
 protected:
  // The railway recogniser reads the invoice each file holds.
  void recognise_trains_by_their_text() {
    ocr_.set_responder("train_ticket", [](const OcrFake::Request& r) -> std::optional<OcrFake::Reply> {
      auto bytes = util::base64_decode(r.field("pdf_file"));
      if (!bytes) return std::nullopt;
      auto text = pdf_extractor::pdf_plain_text(*bytes);
      if (!text) return std::nullopt;
      std::smatch number, train, fare;
      if (!std::regex_search(*text, number, std::regex("发票号码: *([0-9]+)")) ||
          !std::regex_search(*text, train, std::regex("(G[0-9]+)")) ||
          !std::regex_search(*text, fare, std::regex("票价: *￥([0-9.]+)")))
        return std::nullopt;
      return OcrFake::Reply{
          200,
          fmt::format(R"j({{"words_result":{{"invoice_num":"{}","starting_station":"上海虹桥站",)j"
                      R"j("destination_station":"北京南站","date":"2026年12月05日","train_num":"{}","name":"王五",)j"
                      R"j("ticket_rates":"￥{}元"}},"words_result_num":7,"log_id":1}})j",
                      number[1].str(), train[1].str(), fare[1].str()),
          {}};
    });
  }
  std::int64_t money_of(const std::string& table) {
    return count("SELECT IFNULL(SUM(CAST(ROUND(CAST(total_amount AS REAL) * 100) AS INTEGER)), 0) FROM " + table +
                 " WHERE deleted_at IS NULL");
  }
};

TEST_P(EarlierDocumentTest, ADocumentStoredBeforeOutlivesTheRunThatReSentIt) {
  KVR_NEED_DOVECOT(d);
  const EarlierCase& c = GetParam();
  recognise_invoices_by_their_text();
  recognise_trains_by_their_text();
  const std::string train = "26339000000092000001", dining = "26332000000092000003";
  const std::string rail = "12306 <service@12306.cn>", restaurant = "餐厅 <fp@restaurant.example>";
  const std::string g124 = "铁路电子客票 G124", meal = "餐饮发票 湖畔 四六零", stay = "酒店电子发票通知 西溪 九二";
  const std::string hotel = "酒店 <fp@hotel.example>", room = "26332000000092000004";
  ASSERT_TRUE(fill_mailbox(c.user,
                           {{g124, rail, std::nullopt, {{"电子发票.pdf", render(rail_invoice(train, "G124", "626.00"), 1)}}},
                            {meal, restaurant, std::nullopt, {{"餐饮发票.pdf", render(dining_invoice(dining, "460.00"), 2)}}},
                            {stay, hotel, std::nullopt, {{"发票.pdf", render(hotel_invoice(room), 3)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, c.user)});
  month_run(false);
  const std::string first_run = latest_run();
  const std::string train_ticket = ticket_of(g124), dining_ticket = ticket_of(meal), hotel_ticket = ticket_of(stay);
  ASSERT_FALSE(train_ticket.empty() || dining_ticket.empty() || hotel_ticket.empty());
  ASSERT_EQ(hotel_money(), 128000);
  ASSERT_EQ(money_of("train_tickets"), 62600);
  // What the dining reader takes of the recogniser's reading.
  const std::int64_t dining_money = money_of("dining_invoices");
  ASSERT_GT(dining_money, 0);
  // As an older version left them: no digest, no key; its dining reading
  // without the seller.
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");
  exec("UPDATE dining_invoices SET seller_name = NULL");

  util::Clock::advance(7 * 24h);
  const std::string g124_again = "铁路电子客票 G124（重发）", meal_again = "餐饮发票 湖畔 四六零（重新开具）",
                    stay_again = "酒店电子发票通知 西溪 九二（重发）", g126 = "铁路电子客票 G126 同日同价";
  ASSERT_TRUE(deliver_to_mailbox(
      c.user, {stay_again, hotel, std::nullopt, {{"发票.pdf", render(hotel_invoice(room), 14)}}},
      util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox(
      c.user, {g124_again, rail, std::nullopt, {{"电子发票.pdf", render(rail_invoice(train, "G124", "626.00"), 11)}}},
      util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox(
      c.user, {meal_again, restaurant, std::nullopt, {{"餐饮发票.pdf", render(dining_invoice(dining, "460.00"), 12)}}},
      util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox(
      c.user,
      {g126, rail, std::nullopt, {{"电子发票.pdf", render(rail_invoice("26339000000092000002", "G126", "626.00"), 13)}}},
      util::Clock::now() - 1h));
  month_run(true);
  const std::string resend_run = latest_run();
  ASSERT_NE(resend_run, first_run);
  EXPECT_EQ(tickets_of(g124_again), "");
  EXPECT_EQ(tickets_of(meal_again), "");
  EXPECT_EQ(tickets_of(stay_again), "");
  EXPECT_EQ(ticket_of(stay), hotel_ticket);
  EXPECT_EQ(tickets_of(g126), "火车票") << "another number is its own ticket";
  EXPECT_EQ(ticket_of(g124), train_ticket) << "the earlier ticket stays";
  EXPECT_EQ(ticket_of(meal), dining_ticket);
  EXPECT_FALSE(copy_path_of(g124_again).empty());
  EXPECT_FALSE(copy_path_of(meal_again).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM train_tickets WHERE deleted_at IS NULL AND ticket_record_id = '" +
                  train_ticket + "'"),
            1);
  EXPECT_EQ(text("SELECT seller_name FROM dining_invoices WHERE deleted_at IS NULL AND ticket_record_id = '" +
                 dining_ticket + "'"),
            "杭州湖畔餐饮管理有限公司")
      << "the earlier row takes what the new reading adds";
  EXPECT_EQ(money_of("train_tickets"), 62600 * 2);
  EXPECT_EQ(money_of("dining_invoices"), dining_money);
  EXPECT_EQ(hotel_money(), 128000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices WHERE deleted_at IS NULL AND ticket_record_id = '" +
                  hotel_ticket + "'"),
            1);
  EXPECT_NE(log_text().find("保留较早入库的票据"), std::string::npos);

  auto removed = call("db_soft_delete_archive_record", {{"archiveId", c.first_run_goes ? first_run : resend_run}});
  ASSERT_TRUE(removed) << removed.error();
  if (c.first_run_goes) {
    EXPECT_EQ(ticket_of(g124_again), train_ticket) << "handed to the re-sent mail";
    EXPECT_EQ(ticket_of(meal_again), dining_ticket);
    EXPECT_EQ(ticket_of(stay_again), hotel_ticket);
    EXPECT_EQ(money_of("train_tickets"), 62600 * 2);
  } else {
    EXPECT_EQ(ticket_of(g124), train_ticket) << "nothing stored before the run goes with it";
    EXPECT_EQ(ticket_of(meal), dining_ticket);
    EXPECT_EQ(ticket_of(stay), hotel_ticket);
    EXPECT_EQ(money_of("train_tickets"), 62600);
  }
  EXPECT_EQ(money_of("dining_invoices"), dining_money);
  EXPECT_EQ(hotel_money(), 128000);
  EXPECT_EQ(files_missing(), std::vector<std::string>{});
  // The deleted run's mails are still on the server and come back: each
  // document once, its money once.
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    EXPECT_EQ(live("archive_tickets"), 4);
    EXPECT_EQ(money_of("train_tickets"), 62600 * 2);
    EXPECT_EQ(money_of("dining_invoices"), dining_money);
    EXPECT_EQ(hotel_money(), 128000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id IN ('" + train_ticket + "', '" +
                    dining_ticket + "', '" + hotel_ticket + "') AND deleted_at IS NULL"),
              3);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, EarlierDocumentTest,
                         ::testing::Values(EarlierCase{"TheReSendingRunGoes", "earlier1", false},
                                           EarlierCase{"TheFirstRunGoes", "earlier2", true}),
                         [](const auto& info) { return info.param.name; });

// One file under two names that type it apart is one ticket: a VAT invoice
// attached as 住宿水单.pdf (a folio by its name) and sent again as dzfp_….pdf,
// a dining invoice as 附件1.pdf in a mail whose subject names no kind and
// sent again as 餐饮发票.pdf. The re-sent file is the first ticket's copy, and
// the first ticket is read again as the kind its text tells, a correction
// that stays when the run of the second file goes. A ticket whose kind the
// user set by hand keeps it. Two different documents of one mail stay two.
TEST_F(MailCopiesTest, OneFileIsOneTicketWhateverKindItsNamesGiveIt) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const std::string hotel = "酒店 <fp@hotel.example>", restaurant = "餐厅 <fp@restaurant.example>";
  const auto invoice_pdf = render(hotel_invoice_of("26332000000093000001", "1796.00", "2026年12月04日"), 1);
  const auto dining_pdf = render(dining_invoice("26332000000093000002", "386.00"), 2);
  const auto edited_pdf = render(dining_invoice("26332000000093000003", "128.00"), 3);
  const std::string named_folio = "西溪测试酒店 住宿发票", bill = "深圳海底捞 账单", bill_two = "深圳海底捞 账单二";
  ASSERT_TRUE(fill_mailbox(
      "namedtwice",
      {{named_folio, hotel, std::nullopt, {{"住宿水单.pdf", invoice_pdf}}},
       {bill, restaurant, std::nullopt, {{"附件1.pdf", dining_pdf}}},
       {bill_two, restaurant, std::nullopt, {{"附件1.pdf", edited_pdf}}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "namedtwice")});
  month_run(false);
  const std::string first_run = latest_run();
  const std::string hotel_ticket = ticket_of(named_folio), dining_ticket = ticket_of(bill),
                    edited_ticket = ticket_of(bill_two);
  ASSERT_FALSE(hotel_ticket.empty() || dining_ticket.empty() || edited_ticket.empty())
      << text("SELECT group_concat(e.email_subject || '=' || e.ticket_type || ':' || IFNULL(t.ticket_type, '-'), ' ') "
              "FROM archive_emails e LEFT JOIN archive_tickets t USING (email_record_id)")
             .value_or("");
  ASSERT_EQ(tickets_of(named_folio), "酒店水单") << "typed by its name";
  ASSERT_NE(tickets_of(bill), "餐饮发票") << "its name and its mail tell no kind";
  const std::string bill_kind = tickets_of(bill);
  // The user sets the second one's kind by hand.
  exec("UPDATE archive_tickets SET is_manually_edited = 1 WHERE ticket_record_id = '" + edited_ticket + "'");

  util::Clock::advance(25h);
  ASSERT_TRUE(deliver_to_mailbox("namedtwice",
                                 {"酒店电子发票通知 西溪", hotel, std::nullopt,
                                  {{"dzfp_26332000000093000001.pdf", invoice_pdf}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("namedtwice",
                                 {"餐饮发票 海底捞", restaurant, std::nullopt, {{"餐饮发票.pdf", dining_pdf}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("namedtwice",
                                 {"餐饮发票 海底捞二", restaurant, std::nullopt, {{"餐饮发票.pdf", edited_pdf}}},
                                 util::Clock::now() - 1h));
  month_run(true);
  const std::string second_run = latest_run();
  const auto corrected = [&] {
    EXPECT_EQ(ticket_of(named_folio), hotel_ticket);
    EXPECT_EQ(tickets_of(named_folio), "酒店发票") << "read again as its text tells";
    EXPECT_EQ(tickets_of(bill), "餐饮发票");
    EXPECT_EQ(ticket_of(bill), dining_ticket);
    EXPECT_EQ(tickets_of(bill_two), bill_kind) << "the user's kind stays";
    EXPECT_EQ(live("hotel_folios"), 0) << "no folio of the invoice's file";
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices WHERE deleted_at IS NULL AND ticket_record_id = '" +
                    hotel_ticket + "'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dining_invoices WHERE deleted_at IS NULL AND ticket_record_id = '" +
                    dining_ticket + "'"),
              1);
    EXPECT_EQ(hotel_money(), 179600);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND (stay_end_date IS NULL OR "
                    "stay_start_date > stay_end_date)"),
              0);
    EXPECT_EQ(live("archive_tickets"), 3);
  };
  corrected();
  for (const auto& subject : {"酒店电子发票通知 西溪", "餐饮发票 海底捞", "餐饮发票 海底捞二"}) {
    EXPECT_EQ(tickets_of(subject), "") << subject;
    EXPECT_FALSE(copy_path_of(subject).empty()) << subject;
  }
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    corrected();
  }
  // The run that brought the second files goes: the corrections stay.
  auto removed = call("db_soft_delete_archive_record", {{"archiveId", second_run}});
  ASSERT_TRUE(removed) << removed.error();
  corrected();
  (void)first_run;
}

// After an upgrade: an invoice that an older version typed 酒店水单 from its
// 「…电子发票及账单」 mail (a folio row, a stay with no check-out, no digest),
// sent again with the same bytes in another mail. The start's fill gives it
// its digest, the re-sent file is its copy, and it is read again as the
// invoice its text tells: one live invoice with its money, not two.
TEST_F(MailCopiesTest, AnInvoiceAnOlderVersionTypedAFolioIsOneInvoiceWhenSentAgain) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const std::string hotel = "酒店 <fp@hotel.example>", subject = "杭州西溪测试酒店电子发票及账单";
  const auto vat_pdf = render(hotel_invoice_of("26332000000093100001", "960.00", "2026年11月30日"), 1);
  ASSERT_TRUE(fill_mailbox("namedupgrade",
                           {{subject, hotel, std::nullopt,
                             {{"dzfp_26332000000093100001.pdf", vat_pdf},
                              {"Guest_Folio_88093111.pdf", render(folio("88093111", "26332000000093100001"), 2)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "namedupgrade")});
  month_run(false);
  ASSERT_EQ(tickets_of(subject), "酒店发票,酒店水单");
  const std::string id = text("SELECT ticket_record_id FROM archive_tickets WHERE ticket_type = '酒店发票'").value_or("");
  ASSERT_FALSE(id.empty());
  // As the older version left it, with no digests or keys.
  read_as_a_folio_by_an_older_version(id, "杭州西溪测试酒店", "2026-11-28", "960.00");
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");

  util::Clock::advance(25h);
  ASSERT_TRUE(deliver_to_mailbox(
      "namedupgrade", {"酒店电子发票通知 西溪 补发", hotel, std::nullopt, {{"dzfp_26332000000093100001.pdf", vat_pdf}}},
      util::Clock::now() - 1h));
  archive_record_service::fill_missing_ticket_file_digests();
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    month_run(skip);
    EXPECT_EQ(tickets_of("酒店电子发票通知 西溪 补发"), "");
    EXPECT_EQ(text("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = '" + id + "'"), "酒店发票");
    EXPECT_EQ(live("hotel_invoices"), 1);
    EXPECT_EQ(hotel_money(), 96000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios WHERE deleted_at IS NULL AND ticket_record_id = '" + id + "'"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_end_date IS NULL"), 0);
    EXPECT_EQ(live("hotel_folios"), 1) << "the mail's own folio";
    util::Clock::advance(25h);
  }
}

// A folio the user deleted stays deleted when the same folio comes again:
// the same bytes in the mail fetched again after its run went, or the
// hotel's re-send rendered anew (the same folio number, hotel, dates and
// total). A corrected folio (another total) is live with its stay. A folio
// whose run went without a delete of the user's is live again with its
// stay when its mail is fetched again.
TEST_F(MailCopiesTest, AFolioTheUserDeletedStaysDeletedWhenItComesAgain) {
  KVR_NEED_DOVECOT(d);
  recognise_invoices_by_their_text();
  const std::string hotel = "酒店 <fp@hotel.example>";
  const auto stay_folio = [](const std::string& number, const std::string& total) {
    return std::vector<std::string>{"酒店名称: 杭州西溪测试酒店", "客人姓名: 李四", "房号: 0808", "水单号: " + number,
                                    "入住日期: 2026-12-02", "离店日期: 2026-12-04", "总金额: " + total};
  };
  const std::string deleted_folio = "酒店水单 西溪 十二月初", kept_folio = "酒店水单 西溪 另一间";
  ASSERT_TRUE(fill_mailbox("userfolio",
                           {{deleted_folio, hotel, std::nullopt, {{"水单.pdf", render(stay_folio("88093001", "960.00"), 1)}}},
                            {kept_folio, hotel, std::nullopt, {{"水单.pdf", render(stay_folio("88093002", "640.00"), 2)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "userfolio")});
  month_run(false);
  const std::string first_run = latest_run();
  ASSERT_EQ(live("hotel_folios"), 2);
  const auto stays_of = [&](const std::string& number) {
    return count("SELECT COUNT(*) FROM hotel_stays s JOIN hotel_folios f ON ',' || s.related_folio_ids || ',' LIKE "
                 "'%,' || f.folio_id || ',%' WHERE s.deleted_at IS NULL AND f.deleted_at IS NULL AND f.folio_number = '" +
                 number + "'");
  };
  ASSERT_EQ(stays_of("88093001"), 1);
  auto deleted = call("db_delete_ticket", {{"ticketRecordId", ticket_of(deleted_folio)}});
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_EQ(stays_of("88093001"), 0);

  // The run goes; its mails, still on the server, come again.
  auto removed = call("db_soft_delete_archive_record", {{"archiveId", first_run}});
  ASSERT_TRUE(removed) << removed.error();
  ASSERT_EQ(live("hotel_folios"), 0);
  util::Clock::advance(25h);
  month_run(true);
  EXPECT_EQ(tickets_of(deleted_folio), "") << "the folio the user deleted";
  EXPECT_EQ(tickets_of(kept_folio), "酒店水单") << "a folio whose run went, live again";
  EXPECT_EQ(stays_of("88093002"), 1);
  EXPECT_EQ(stays_of("88093001"), 0);

  // The hotel re-sends it rendered anew; then a corrected one.
  const auto resend = [&](const std::string& subject, const std::string& total, int n) {
    util::Clock::advance(25h);
    return deliver_to_mailbox("userfolio",
                              {subject, hotel, std::nullopt, {{"水单.pdf", render(stay_folio("88093001", total), n)}}},
                              util::Clock::now() - 1h);
  };
  ASSERT_TRUE(resend("酒店水单 西溪 十二月初（重发）", "960.00", 3));
  month_run(true);
  EXPECT_EQ(tickets_of("酒店水单 西溪 十二月初（重发）"), "");
  EXPECT_EQ(stays_of("88093001"), 0);
  ASSERT_TRUE(resend("酒店水单 西溪 十二月初（更正）", "990.00", 4));
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    month_run(skip);
    EXPECT_EQ(tickets_of("酒店水单 西溪 十二月初（更正）"), "酒店水单") << "another total: a corrected folio";
    EXPECT_EQ(stays_of("88093001"), 1);
    EXPECT_EQ(tickets_of(deleted_folio), "");
    EXPECT_EQ(tickets_of("酒店水单 西溪 十二月初（重发）"), "");
    EXPECT_EQ(live("hotel_folios"), 2);
    util::Clock::advance(25h);
  }
}

}  // namespace
}  // namespace kvr::test::mail_copies
