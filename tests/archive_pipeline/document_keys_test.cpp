// What tells one document from another across mails, and what kind a file
// is, through whole archive runs: scans whose only text is the scanner
// app's mark are known by their bytes, a ride itinerary by its text; a
// railway e-invoice and an air itinerary rendered again are copies by their
// own number and printed total; a reissue is its own invoice whatever word
// quotes its original; an invoice whose title is an invoice's is one
// whatever items it lists, a folio or itinerary that speaks of its invoice
// on top is none, and a file's own text types it over its mail's subject.
// Real Dovecot, the link fake, real PDFs (the scans image-only but for the
// mark), the recogniser fake reading each invoice the file holds.
#include "archive_run_fixture.h"

#include "archive_record_service/ticket_copies.h"

#include "pdf_extractor/pdf_text.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"
#include "ticket_classifier/document_text.h"
#include "util/codec.h"
#include "util/regex.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace kvr::test::document_keys {
namespace {

using namespace std::chrono_literals;

std::string render(const std::vector<std::string>& lines, int n) {
  return test_support::make_text_pdf(lines, fmt::format("20261219{:06}", n));
}

const std::string kDidi = "滴滴出行 <invoice@didiglobal.com>";
const std::string kHotel = "酒店 <fp@hotel.example>";
const std::string kRailway = "12306 <service@12306.cn>";
const std::string kRestaurant = "餐厅 <fp@restaurant.example>";

std::vector<std::string> ride_invoice(const std::string& number, const std::string& total) {
  return {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年12月05日",
          "销售方名称: 北京小桔科技有限公司", "项目名称 *运输服务*客运服务费",
          "价税合计（大写） 肆拾贰圆整 （小写）¥" + total};
}

// An itinerary whose ride is a row of its trip table.
std::vector<std::string> table_itinerary(const std::string& invoice_number) {
  return {"滴滴出行-行程单", "行程起止日期：2026-12-05至2026-12-05", "关联发票号码：" + invoice_number,
          "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注",
          "1 快车 12-05 08:10 周六 杭州市 西溪湿地 杭州东站 12.3 42.00", "共1笔行程，合计42.00元"};
}

std::vector<std::string> railway(const std::string& number, const std::string& fare) {
  return {"电子发票（铁路电子客票）", "发票号码: " + number, "开票日期: 2026年12月03日",
          "杭州东站 G20 北京南站", "2026年12月03日 07:00开 06车12F号 二等座", "票价: ￥" + fare,
          "电子客票号: 1234567890123456789012", "购买方名称: 杭州测试科技有限公司"};
}

std::vector<std::string> air_einvoice(const std::string& number, const std::string& eticket, const std::string& total) {
  return {"电子发票（航空运输电子客票行程单）", "发票号码: " + number, "开票日期: 2026年12月01日",
          "旅客姓名: 王五", "自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00", "电子客票号码: " + eticket,
          "合计：" + total};
}

std::vector<std::string> older_air(const std::string& eticket, const std::string& total,
                                   const std::string& leg = "自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00") {
  return {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234", leg,
          "票价: CNY 1,360.00 民航发展基金: 50.00",
          "合计: CNY " + total, "电子客票号码: " + eticket, "填开单位: 上海测试航空服务有限公司",
          "填开日期: 2026-12-01"};
}

std::vector<std::string> dining(const std::vector<std::string>& numbers) {
  std::vector<std::string> lines = {"电子发票（普通发票）"};
  lines.insert(lines.end(), numbers.begin(), numbers.end());
  lines.insert(lines.end(), {"开票日期: 2026年12月08日", "销售方名称: 杭州湖畔餐饮管理有限公司",
                             "项目名称 *餐饮服务*餐费", "价税合计（大写） 肆佰陆拾圆整 （小写）¥460.00"});
  return lines;
}

// A taxi invoice under its title, listing its pick-up and drop-off.
std::vector<std::string> taxi_invoice(const std::string& title, const std::string& number) {
  return {title, "发票代码: 131002400111", "发票号码: " + number, "开票日期: 2026年12月05日", "车号: 沪B12345",
          "上车 08:12 下车 08:41", "单价 3.50 里程 11.2", "金额: ¥45.00"};
}

// A machine-printed hotel invoice under its title, listing the stay.
std::vector<std::string> machine_invoice(const std::string& title, const std::string& number) {
  return {title, "发票代码: 133002400222", "发票号码: " + number, "开票日期: 2026-12-12",
          "付款方: 杭州云栖科技有限公司", "项目 房费 入住 2026-12-10 离店 2026-12-12", "合计金额（小写）: ¥600.00"};
}

class DocumentKeysTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    util::Clock::set(util::Clock::now());
    links_.set_renderer([this](const std::string& name, int n) {
      if (auto page = pages_.find(name); page != pages_.end()) return render(page->second, n);
      return render({"unknown"}, n);
    });
    // The recogniser reads the invoice each file holds: its own code,
    // number and printed amount.
    ocr_.set_responder("vat_invoice", [](const OcrFake::Request& r) -> std::optional<OcrFake::Reply> {
      auto bytes = util::base64_decode(r.field("pdf_file"));
      if (!bytes) return std::nullopt;
      auto text = pdf_extractor::pdf_plain_text(*bytes);
      if (!text) return std::nullopt;
      const auto number = ticket_classifier::own_invoice_number_in_text(*text);
      auto amount = KVR_REGEX(fake_printed_amount, R"([¥￥]\s*(\d+\.\d{2}))").find(*text);
      if (!number || !amount) return std::nullopt;
      return OcrFake::Reply{
          200,
          fmt::format(R"j({{"words_result":{{"InvoiceTypeOrg":"电子发票(普通发票)","InvoiceCode":"{}","InvoiceNum":"{}",)j"
                      R"j("InvoiceDate":"2026年12月05日","SellerName":"杭州测试服务有限公司","AmountInFiguers":"{}",)j"
                      R"j("TotalAmount":"{}","CommodityName":[{{"row":"1","word":"*服务*服务费"}}],)j"
                      R"j("CommodityAmount":[{{"row":"1","word":"{}"}}]}},"words_result_num":8,"log_id":1}})j",
                      ticket_classifier::own_invoice_code_in_text(*text).value_or(""), *number, amount->str(1),
                      amount->str(1), amount->str(1)),
          {}};
    });
  }
  // The live tickets of the live mail of this subject, by type label, sorted.
  std::string tickets_of(const std::string& subject) {
    return text("SELECT IFNULL(group_concat(ticket_type, ','), '') FROM (SELECT t.ticket_type FROM archive_tickets t "
                "JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE t.deleted_at IS NULL AND "
                "e.deleted_at IS NULL AND e.email_subject = '" +
                subject + "' ORDER BY t.ticket_type)")
        .value_or("");
  }
  void expect_tickets(const std::map<std::string, std::string>& expected) {
    for (const auto& [subject, types] : expected) EXPECT_EQ(tickets_of(subject), types) << subject;
  }
  // Copies of another mail's live ticket.
  std::int64_t copies() {
    return count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                 "c.ticket_record_id WHERE t.deleted_at IS NULL AND c.email_record_id <> t.email_record_id");
  }
  // A typed table's live rows of the mail of this subject.
  std::int64_t rows_of(const std::string& table, const std::string& subject, const std::string& where = "1") {
    return count("SELECT COUNT(*) FROM " + table + " x JOIN archive_tickets t ON t.ticket_record_id = "
                 "x.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE "
                 "x.deleted_at IS NULL AND t.deleted_at IS NULL AND e.email_subject = '" +
                 subject + "' AND " + where);
  }
  // The mails delivered again to the user's inbox, each expected to bring
  // no ticket of its own.
  void deliver_again(const std::string& user, const std::vector<TestMail>& mails,
                     std::map<std::string, std::string>& expected) {
    for (const auto& mail : mails) {
      ASSERT_TRUE(deliver_to_mailbox(user, mail, util::Clock::now() - 1h));
      expected[mail.subject] = "";
    }
  }
  // Runs a day apart, skip or full as `skips` says, each followed by `check`.
  template <class Check>
  void later_runs(std::initializer_list<bool> skips, const Check& check) {
    for (bool skip : skips) {
      SCOPED_TRACE(skip ? "skip run" : "full run");
      util::Clock::advance(25h);
      month_run(skip);
      check();
    }
  }
  std::map<std::string, std::vector<std::string>> pages_;
  MailLinkFake links_;
};

// Two scanned itineraries of other rides whose only text is the scanner
// app's mark stay two tickets on every run; a scan re-sent with the same
// bytes is a copy, and a ride pair re-sent rendered again is one ride trip.
TEST_F(DocumentKeysTest, ScansAreKnownByTheirBytesAndARideItineraryByItsText) {
  KVR_NEED_DOVECOT(d);
  const std::vector<std::string> mark = {"扫描全能王 创建"};
  const auto scan_one = test_support::make_scan_pdf("ride 12-05 08:10 西溪湿地-杭州东站 42.00", mark);
  const auto scan_two = test_support::make_scan_pdf("ride 12-06 19:30 武林广场-萧山机场 118.60", mark);
  const std::string ride = "26312000000087000101";
  ASSERT_TRUE(fill_mailbox("keyscans",
                           {{"滴滴出行行程单 扫描一", kDidi, std::nullopt, {{"行程单.pdf", scan_one}}},
                            {"滴滴出行行程单 扫描二", kDidi, std::nullopt, {{"行程单.pdf", scan_two}}},
                            {"滴滴出行电子发票及行程单", kDidi, std::nullopt,
                             {{"电子发票.pdf", render(ride_invoice(ride, "42.00"), 1)},
                              {"行程单.pdf", render(table_itinerary(ride), 2)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "keyscans")});
  std::map<std::string, std::string> expected = {{"滴滴出行行程单 扫描一", "网约车行程单"},
                                                 {"滴滴出行行程单 扫描二", "网约车行程单"},
                                                 {"滴滴出行电子发票及行程单", "网约车发票,网约车行程单"}};
  month_run(false);
  expect_tickets(expected);
  EXPECT_EQ(copies(), 0) << "two scans of one app are two documents";
  const std::int64_t trips = live("ride_hailing_trips");
  const std::int64_t itineraries = live("ride_hailing_itineraries");
  EXPECT_EQ(itineraries, 3);

  util::Clock::advance(7 * 24h);
  ASSERT_TRUE(deliver_to_mailbox("keyscans", {"滴滴出行行程单 扫描一（重发）", kDidi, std::nullopt, {{"行程单.pdf", scan_one}}},
                                 util::Clock::now() - 1h));
  ASSERT_TRUE(deliver_to_mailbox("keyscans",
                                 {"滴滴出行电子发票及行程单（补发）", kDidi, std::nullopt,
                                  {{"电子发票.pdf", render(ride_invoice(ride, "42.00"), 3)},
                                   {"行程单.pdf", render(table_itinerary(ride), 4)}}},
                                 util::Clock::now() - 1h));
  expected["滴滴出行行程单 扫描一（重发）"] = "";
  expected["滴滴出行电子发票及行程单（补发）"] = "";
  for (bool skip : {true, false, true}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    expect_tickets(expected);
    EXPECT_EQ(live("ride_hailing_trips"), trips) << "the ride pair is one ride trip";
    EXPECT_EQ(live("ride_hailing_itineraries"), itineraries);
    EXPECT_EQ(copies(), 3);
  }
}

// A railway e-invoice and an air itinerary of either form re-sent rendered
// again are copies of the first ticket, by their own number (an older
// itinerary printing none by its e-ticket number) and the total they print.
// Two railway e-invoices of one day and one fare, an older itinerary and an
// electronic one of the same e-ticket and total, and a reissue and the
// invoice it replaces stay two.
TEST_F(DocumentKeysTest, ARailwayOrAirDocumentRenderedAgainIsACopyByItsOwnNumberAndTotal) {
  KVR_NEED_DOVECOT(d);
  const std::string train = "26339000000087000201";
  const std::string train_twin = "26339000000087000202";
  const std::string air = "26312000000087000203";
  const std::string eticket = "7812345678901";
  const std::string original = "26332000000087000204";
  const std::string reissue = "26332000000087000205";
  const std::string exchanged = "26332000000087000206";
  const std::string flights = "东方航空 <ticket@ceair.com>";
  ASSERT_TRUE(fill_mailbox(
      "keyrailair",
      {{"铁路电子客票 杭州东-北京南", kRailway, std::nullopt, {{"电子发票.pdf", render(railway(train, "553.00"), 1)}}},
       {"铁路电子客票 同日同价", kRailway, std::nullopt, {{"电子发票.pdf", render(railway(train_twin, "553.00"), 2)}}},
       {"机票出票成功通知 电子发票", flights, std::nullopt,
        {{"机票行程单.pdf", render(air_einvoice(air, "7812345600000", "1330.00"), 3)}}},
       {"机票出票成功通知 旧版", flights, std::nullopt, {{"机票行程单.pdf", render(older_air(eticket, "1,410.00"), 4)}}},
       {"机票出票成功通知 同一客票的电子发票", flights, std::nullopt,
        {{"机票行程单.pdf", render(air_einvoice("26312000000087000207", eticket, "1410.00"), 5)}}},
       {"餐饮发票 湖畔 原票", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(dining({"发票号码: " + original}), 6)}}},
       {"餐饮发票 湖畔 重开", kRestaurant, std::nullopt,
        {{"餐饮发票.pdf", render(dining({"旧发票号码：" + original, "发票号码: " + reissue}), 7)}}},
       {"餐饮发票 湖畔 换开", kRestaurant, std::nullopt,
        {{"餐饮发票.pdf", render(dining({"发 票 号 码：" + exchanged, "备注：作废发票号码：" + original}), 8)}}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "keyrailair")});
  std::map<std::string, std::string> expected = {
      {"铁路电子客票 杭州东-北京南", "火车票"}, {"铁路电子客票 同日同价", "火车票"},
      {"机票出票成功通知 电子发票", "飞机行程单"},    {"机票出票成功通知 旧版", "飞机行程单"},
      {"机票出票成功通知 同一客票的电子发票", "飞机行程单"}, {"餐饮发票 湖畔 原票", "餐饮发票"},
      {"餐饮发票 湖畔 重开", "餐饮发票"},       {"餐饮发票 湖畔 换开", "餐饮发票"}};
  month_run(false);
  expect_tickets(expected);
  EXPECT_EQ(copies(), 0);
  const std::int64_t tickets = live("archive_tickets");
  EXPECT_EQ(tickets, 8);
  const std::int64_t dinings = live("dining_invoices");
  EXPECT_EQ(dinings, 3) << "a reissue is its own invoice";

  util::Clock::advance(7 * 24h);
  const std::vector<TestMail> again = {
      {"铁路电子客票 杭州东-北京南（重发）", kRailway, std::nullopt, {{"电子发票.pdf", render(railway(train, "553.00"), 11)}}},
      {"机票出票成功通知 电子发票（重发）", flights, std::nullopt,
       {{"机票行程单.pdf", render(air_einvoice(air, "7812345600000", "1330.00"), 12)}}},
      {"机票出票成功通知 旧版（重发）", flights, std::nullopt, {{"机票行程单.pdf", render(older_air(eticket, "1,410.00"), 13)}}},
      {"餐饮发票 湖畔 重开（重发）", kRestaurant, std::nullopt,
       {{"餐饮发票.pdf", render(dining({"旧发票号码：" + original, "发票号码: " + reissue}), 14)}}}};
  deliver_again("keyrailair", again, expected);
  later_runs({true, false}, [&] {
    expect_tickets(expected);
    EXPECT_EQ(live("archive_tickets"), tickets);
    EXPECT_EQ(live("dining_invoices"), dinings) << "the money counts once";
    EXPECT_EQ(copies(), 4);
  });
  // The reissue's copy is the reissue's, never the invoice it replaces.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                  "c.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE "
                  "e.email_subject = '餐饮发票 湖畔 重开'"),
            1);
}

// A reissue quoting the invoice it replaces with any word (换开前, 冲红,
// 更正前) before its own number is its own invoice, whether it comes after
// its original or before it; a red reversal and its blue original stay two;
// the reissues re-sent rendered again are copies of themselves.
TEST_F(DocumentKeysTest, AReissueIsKnownByItsOwnNumberWhateverWordQuotesItsOriginal) {
  KVR_NEED_DOVECOT(d);
  const std::string n = "2633200000009304000";  // + one digit per pair
  const auto original = [&](int i) { return dining({"发票号码: " + n + std::to_string(i)}); };
  const auto reissue = [&](const std::string& word, int i) {
    return dining({word + "发票号码：" + n + std::to_string(i), "发票号码: " + n + std::to_string(i + 5)});
  };
  std::vector<std::string> reversal = {"电子发票（普通发票）", "被红冲蓝字数电发票号码：" + n + "4",
                                       "发票号码: " + n + "9", "开票日期: 2026年12月09日",
                                       "销售方名称: 杭州湖畔餐饮管理有限公司", "项目名称 *餐饮服务*餐费",
                                       "价税合计（大写） （负数）肆佰陆拾圆整 （小写）-¥460.00"};
  // The originals of the first two and the reissue of the third come first.
  ASSERT_TRUE(fill_mailbox("keyreissues",
                           {{"餐饮发票 换开 原票", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(original(1), 1)}}},
                            {"餐饮发票 冲红后重开 原票", kRestaurant, std::nullopt,
                             {{"餐饮发票.pdf", render(original(2), 2)}}},
                            {"餐饮发票 更正 重开", kRestaurant, std::nullopt,
                             {{"餐饮发票.pdf", render(reissue("更正前", 3), 3)}}},
                            {"餐饮发票 蓝字", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(original(4), 4)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "keyreissues")});
  month_run(false);
  util::Clock::advance(7 * 24h);
  const std::vector<TestMail> second = {
      {"餐饮发票 换开 重开", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(reissue("换开前", 1), 11)}}},
      {"餐饮发票 冲红后重开 重开", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(reissue("冲红", 2), 12)}}},
      {"餐饮发票 更正 原票", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(original(3), 13)}}},
      {"餐饮发票 红冲", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(reversal, 14)}}}};
  std::map<std::string, std::string> expected;
  for (const auto& mail : second) ASSERT_TRUE(deliver_to_mailbox("keyreissues", mail, util::Clock::now() - 1h));
  for (const auto* subject : {"餐饮发票 换开 原票", "餐饮发票 冲红后重开 原票", "餐饮发票 更正 重开", "餐饮发票 蓝字",
                              "餐饮发票 换开 重开", "餐饮发票 冲红后重开 重开", "餐饮发票 更正 原票", "餐饮发票 红冲"})
    expected[subject] = "餐饮发票";
  util::Clock::advance(25h);
  month_run(false);
  expect_tickets(expected);
  EXPECT_EQ(copies(), 0) << "a reissue and its original are two invoices";
  EXPECT_EQ(live("archive_tickets"), 8);
  EXPECT_EQ(live("dining_invoices"), 8);

  util::Clock::advance(7 * 24h);
  const std::vector<TestMail> again = {
      {"餐饮发票 换开 重开（重发）", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(reissue("换开前", 1), 21)}}},
      {"餐饮发票 冲红后重开 重开（重发）", kRestaurant, std::nullopt,
       {{"餐饮发票.pdf", render(reissue("冲红", 2), 22)}}},
      {"餐饮发票 更正 重开（重发）", kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(reissue("更正前", 3), 23)}}}};
  deliver_again("keyreissues", again, expected);
  later_runs({true, false}, [&] {
    expect_tickets(expected);
    EXPECT_EQ(live("archive_tickets"), 8);
    EXPECT_EQ(live("dining_invoices"), 8) << "the money counts once";
    EXPECT_EQ(copies(), 3);
    // Each copy is the reissue's, never its original's.
    for (const auto* subject : {"餐饮发票 换开 重开", "餐饮发票 冲红后重开 重开", "餐饮发票 更正 重开"})
      EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                      "c.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE "
                      "e.email_subject = '" + std::string(subject) + "' AND c.email_record_id <> t.email_record_id"),
                1)
          << subject;
  });
}

// Itineraries of every layout from which the program counts rides or
// money, re-sent a week later rendered again, are one ride trip each with
// their copies: a 高德 table, a ride line printing no time, cells on lines
// of their own with seconds and full dates, a 曹操 header. Two scans, each
// printing one other ride beside the app's mark, stay two.
TEST_F(DocumentKeysTest, AnItineraryWhoseRidesOrMoneyAreCountedIsKnownByItsText) {
  KVR_NEED_DOVECOT(d);
  const std::string amap = "高德地图 <noreply@amap.com>";
  pages_["amap"] = {"高德地图-打车行程单", "申请日期：2026-04-11", "行程起止日期：2026-04-10至2026-04-10",
                    "序号 服务商 车型 上车时间 城市 起点 终点 金额[元]",
                    "1 曹操出行 经济型 2026-04-10 08:15 上海市 虹桥站 陆家嘴 45.60",
                    "2 T3出行 经济型 2026-04-10 19:40 上海市 陆家嘴 虹桥站 50.90", "共2笔行程，合计96.50元"};
  pages_["untimed"] = {"滴滴出行-行程单", "申请日期：2026-04-13", "行程起止日期：2026-04-12至2026-04-12",
                       "序号 车型 城市 起点 终点 里程[公里] 金额[元] 备注", "1 快车 上海市 静安寺 徐家汇 9.8 61.20",
                       "共1笔行程，合计61.20元"};
  pages_["cells"] = {"滴滴出行-行程单", "申请日期：2026-04-15", "行程起止日期：2026-04-14至2026-04-14",
                     "序号", "车型", "上车时间", "城市", "起点", "终点", "里程[公里]", "金额[元]",
                     "1", "特快", "2026-04-14 07:55:12", "上海市", "五角场", "人民广场", "14.2", "73.40",
                     "共1笔行程，合计73.40元"};
  pages_["caocao"] = {"曹操出行 电子行程单", "申请日期：2026-04-17", "乘客姓名：李四",
                      "上车时间：2026-04-16 21:05:33", "起点：外滩", "终点：浦东机场", "合计：138.00元"};
  const std::vector<std::string> layouts = {"amap", "untimed", "cells", "caocao"};
  std::vector<TestMail> first;
  for (std::size_t i = 0; i < layouts.size(); ++i)
    first.push_back({"打车行程单 " + layouts[i], layouts[i] == "amap" ? amap : kDidi, std::nullopt,
                     {{"行程单.pdf", render(pages_[layouts[i]], static_cast<int>(i) + 1)}}});
  const auto scan = [](const std::string& ride) {
    return test_support::make_scan_pdf("ride " + ride, {"扫描全能王 创建", ride});
  };
  first.push_back({"滴滴出行行程单 扫描一", kDidi, std::nullopt,
                   {{"行程单.pdf", scan("1 快车 04-10 08:15 周五 上海市 虹桥站 陆家嘴 12.3 45.60")}}});
  first.push_back({"滴滴出行行程单 扫描二", kDidi, std::nullopt,
                   {{"行程单.pdf", scan("1 快车 04-11 18:20 周六 上海市 陆家嘴 虹桥站 12.6 47.10")}}});
  ASSERT_TRUE(fill_mailbox("keylayouts", first, util::Clock::now() - 1h));
  use_servers({archive_account(d, "keylayouts")});
  std::map<std::string, std::string> expected;
  for (const auto& mail : first) expected[mail.subject] = "网约车行程单";
  month_run(false);
  expect_tickets(expected);
  EXPECT_EQ(copies(), 0);
  const std::int64_t trips = live("ride_hailing_trips");
  EXPECT_EQ(trips, 4) << "each layout's money makes its ride trip";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_type = '网约车行程单' AND document_key IS NOT NULL"),
            4)
      << "each itinerary whose money counts is keyed";

  util::Clock::advance(7 * 24h);
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    TestMail again{"打车行程单 " + layouts[i] + "（重发）", layouts[i] == "amap" ? amap : kDidi, std::nullopt,
                   {{"行程单.pdf", render(pages_[layouts[i]], static_cast<int>(i) + 11)}}};
    ASSERT_TRUE(deliver_to_mailbox("keylayouts", again, util::Clock::now() - 1h));
    expected[again.subject] = "";
  }
  later_runs({true, false}, [&] {
    expect_tickets(expected);
    EXPECT_EQ(live("ride_hailing_trips"), trips) << "one ride trip each";
    EXPECT_EQ(live("ride_hailing_itineraries"), 6);
    EXPECT_EQ(copies(), 4);
  });
}

// An older air itinerary (填开日期, no 发票号码) and the itinerary of its
// change to another flight, of the same 电子客票号码 and 合计, are two
// tickets; a change to another class on the same flight and day is the same
// document; the electronic form of the same change is two, by its numbers.
// Each re-sent rendered again is one ticket with its copy.
TEST_F(DocumentKeysTest, AnOlderAirItineraryAndTheItineraryOfItsChangeAreTwo) {
  KVR_NEED_DOVECOT(d);
  const std::string flights = "东方航空 <ticket@ceair.com>";
  const std::string eticket = "7842345678981";
  const auto older = [&](const std::string& leg) { return older_air(eticket, "1,410.00", leg); };
  pages_["original"] = older("自 上海虹桥 SHA 至 北京首都 PEK MU5331 Y 08APR 0800");
  pages_["changed"] = older("（改签） 自 上海虹桥 SHA 至 北京首都 PEK MU5337 Y 10APR 1400");
  pages_["class"] = older("自 上海虹桥 SHA 至 北京首都 PEK MU5331 C 08APR 0800");
  pages_["e-original"] = air_einvoice("26312000000093000301", eticket, "1410.00");
  pages_["e-changed"] = {"电子发票（航空运输电子客票行程单）", "发票号码: 26312000000093000302",
                         "开票日期: 2026年04月03日", "旅客姓名: 王五",
                         "（改签） 自 上海虹桥 SHA 至 北京首都 PEK MU5337 Y 2026-04-10 14:00",
                         "电子客票号码: " + eticket, "合计：1410.00"};
  const std::vector<std::pair<std::string, std::string>> mails = {
      {"机票出票成功通知 MU5331", "original"},          {"机票改签成功通知 MU5337", "changed"},
      {"机票升舱成功通知 MU5331", "class"},             {"机票出票成功通知 电子发票 MU5331", "e-original"},
      {"机票改签成功通知 电子发票 MU5337", "e-changed"}};
  std::vector<TestMail> first;
  for (std::size_t i = 0; i < mails.size(); ++i)
    first.push_back({mails[i].first, flights, std::nullopt,
                     {{"机票行程单.pdf", render(pages_[mails[i].second], static_cast<int>(i) + 1)}}});
  ASSERT_TRUE(fill_mailbox("keychange", first, util::Clock::now() - 1h));
  use_servers({archive_account(d, "keychange")});
  std::map<std::string, std::string> expected;
  for (const auto& [subject, page] : mails) expected[subject] = page == "class" ? "" : "飞机行程单";
  month_run(false);
  expect_tickets(expected);
  EXPECT_EQ(copies(), 1) << "the change of class is the same document";
  EXPECT_EQ(live("archive_tickets"), 4);

  util::Clock::advance(7 * 24h);
  for (const std::string page : {"original", "changed"}) {
    TestMail again{"机票行程单 " + page + "（重发）", flights, std::nullopt,
                   {{"机票行程单.pdf", render(pages_[page], page == "original" ? 11 : 12)}}};
    ASSERT_TRUE(deliver_to_mailbox("keychange", again, util::Clock::now() - 1h));
    expected[again.subject] = "";
  }
  later_runs({true, false}, [&] {
    expect_tickets(expected);
    EXPECT_EQ(live("archive_tickets"), 4);
    EXPECT_EQ(copies(), 3);
  });
}

// A data folder as an older version wrote it: tickets with their typed rows
// and no keys (a dining invoice's row holding the pre-tax 合计金额 its OCR
// reading gave, an older air itinerary keyed in the form kept before its
// flights were), then the fill at the start. Every key is the one the same
// file gets on arrival, and each document re-sent rendered again through
// the mail is a copy: no second ticket, typed row or ride trip.
TEST_F(DocumentKeysTest, DocumentsStoredBeforeTheUpgradeRenderedAgainAreCopies) {
  KVR_NEED_DOVECOT(d);
  const std::string dining_number = "26332000000092000101";
  const std::string ride = "26312000000092000102";
  pages_["dining"] = {"电子发票（普通发票）", "发票号码: " + dining_number, "开票日期: 2026年04月09日",
                      "销售方名称: 上海外滩测试餐饮有限公司", "项目名称 *餐饮服务*餐费", "合计 ¥433.96 ¥26.04",
                      "价税合计（大写） 肆佰陆拾圆整 （小写）¥460.00"};
  pages_["railway"] = railway("26319000000092000103", "626.00");
  pages_["air"] = older_air("7842345678981", "1,410.00");
  pages_["hotel"] = {"电子发票（普通发票）", "发票号码: 26332000000092000104", "开票日期: 2026年04月10日",
                     "销售方名称: 上海测试酒店有限公司", "项目名称 *住宿服务*住宿费",
                     "价税合计（大写） 捌佰捌拾圆整 （小写）¥880.00"};
  pages_["ride-invoice"] = ride_invoice(ride, "96.50");
  pages_["itinerary"] = {"高德地图-打车行程单", "申请日期：2026-12-05", "关联发票号码：" + ride,
                         "序号 服务商 车型 上车时间 城市 起点 终点 金额[元]",
                         "1 曹操出行 经济型 2026-12-05 08:15 杭州市 西溪湿地 杭州东站 45.60",
                         "2 T3出行 经济型 2026-12-05 19:40 杭州市 杭州东站 西溪湿地 50.90", "共2笔行程，合计96.50元"};
  const auto mails = [&](const std::string& tag, int n) {
    return std::vector<TestMail>{
        {"餐饮发票 外滩" + tag, kRestaurant, std::nullopt, {{"餐饮发票.pdf", render(pages_["dining"], n + 1)}}},
        {"铁路电子客票 G124" + tag, kRailway, std::nullopt, {{"电子发票.pdf", render(pages_["railway"], n + 2)}}},
        {"机票出票成功通知 MU5101" + tag, "东方航空 <ticket@ceair.com>", std::nullopt,
         {{"机票行程单.pdf", render(pages_["air"], n + 3)}}},
        {"酒店电子发票通知" + tag, kHotel, std::nullopt, {{"发票.pdf", render(pages_["hotel"], n + 4)}}},
        {"高德打车电子发票及行程单" + tag, "高德地图 <noreply@amap.com>", std::nullopt,
         {{"电子发票.pdf", render(pages_["ride-invoice"], n + 5)}, {"行程单.pdf", render(pages_["itinerary"], n + 6)}}}};
  };
  const auto first = mails("", 0);
  ASSERT_TRUE(fill_mailbox("keyupgrade", first, util::Clock::now() - 1h));
  use_servers({archive_account(d, "keyupgrade")});
  month_run(false);
  ASSERT_EQ(live("archive_tickets"), 6);
  const std::vector<std::string> money = {"dining_invoices", "train_tickets", "flight_tickets", "hotel_invoices",
                                          "ride_hailing_invoices", "ride_hailing_itineraries", "ride_hailing_trips"};
  std::map<std::string, std::int64_t> rows;
  for (const auto& table : money) rows[table] = live(table);
  ASSERT_EQ(rows["ride_hailing_trips"], 1);

  // As the older version left the folder: no digests, no keys but the older
  // air form; the dining row as its OCR reading filled it.
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");
  exec("UPDATE archive_tickets SET document_key = 'air-ticket:7842345678981|1410.00' WHERE ticket_type = '飞机行程单'");
  exec("UPDATE dining_invoices SET total_amount = '433.96'");
  exec("UPDATE archive_tickets SET ocr_content = '发票类型: 电子发票(普通发票)\n发票号码: " + dining_number +
       "\n价税合计(小写): 460.00\n合计金额: 433.96\n合计税额: 26.04' WHERE ticket_type = '餐饮发票'");
  reopen_migrated();
  archive_record_service::start_filling_missing_ticket_file_digests([](std::function<void()> job) { job(); });
  // Each key is the one the same file gets on arrival today.
  std::set<std::string> keys;
  const std::string ids = text("SELECT group_concat(ticket_record_id, ',') FROM archive_tickets").value_or("");
  for (const std::string_view part : util::text::split(ids, ",")) {
    const std::string id(part);
    const std::string type = text("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = '" + id + "'").value_or("");
    SCOPED_TRACE(type);
    const auto path = text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + id + "'").value_or("");
    const auto arrival = archive_record_service::ticket_file_keys(path, type).document_key;
    ASSERT_TRUE(arrival);
    EXPECT_EQ(text("SELECT document_key FROM archive_tickets WHERE ticket_record_id = '" + id + "'"), arrival);
    EXPECT_TRUE(keys.insert(*arrival).second) << "two documents never share a key";
  }
  EXPECT_NE(log_text().find("早先票据的文本键已补全"), std::string::npos) << "its own progress line";

  util::Clock::advance(7 * 24h);
  std::map<std::string, std::string> expected;
  for (const auto& mail : mails("（重发）", 20)) {
    ASSERT_TRUE(deliver_to_mailbox("keyupgrade", mail, util::Clock::now() - 1h));
    expected[mail.subject] = "";
  }
  later_runs({true, false}, [&] {
    expect_tickets(expected);
    EXPECT_EQ(live("archive_tickets"), 6);
    for (const auto& table : money) EXPECT_EQ(live(table), rows[table]) << table << ": the money counts once";
    EXPECT_EQ(copies(), 6);
  });
}

// A file's kind from its own text: a taxi invoice and a machine-printed
// hotel invoice behind links that offer view.pdf are invoices with their
// money, whatever items they list; an invoice attached to a hotel mail
// whose subject reads as a folio's is an invoice beside its folio; a folio
// printing its invoice's number and date stays a folio with its stay.
TEST_F(DocumentKeysTest, AFilesOwnTextTellsItsKindOverItsItemsAndItsMailsSubject) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  pages_["taxi/view.pdf"] = taxi_invoice("上海市出租汽车统一发票", "08726451");
  pages_["machine/view.pdf"] = machine_invoice("浙江省通用机打发票", "01452678");
  pages_["folio/view.pdf"] = {"酒店名称: 杭州西溪测试酒店", "宾客账单", "客人姓名: 李四", "水单号: 88031222",
                              "入住日期: 2026-12-02", "离店日期: 2026-12-04", "12-02 房费 480.00", "12-03 房费 480.00",
                              "发票号码：26332000000087000302", "开票日期：2026年12月04日", "合计: 960.00"};
  const std::vector<std::string> vat = {"电子发票（普通发票）", "发票号码: 26332000000087000301", "开票日期: 2026年11月30日",
                                        "购买方名称: 杭州云栖科技有限公司", "销售方名称: 杭州西溪测试酒店有限公司",
                                        "项目名称 *住宿服务*住宿费 入住 11-28 离店 11-30",
                                        "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"};
  const std::vector<std::string> folio = {"酒店名称: 杭州西溪测试酒店", "客人姓名: 李四", "房号: 0612",
                                          "水单号: 88031111", "入住日期: 2026-11-28", "离店日期: 2026-11-30",
                                          "发票号码: 26332000000087000301", "总金额: 1280.00"};
  const auto link = [&](const std::string& path) { return "<p><a href=\"" + b + "/rendered/" + path + "\">下载PDF</a></p>"; };
  ASSERT_TRUE(fill_mailbox(
      "keykinds",
      {{"滴滴出行 出租车电子发票", kDidi, link("taxi/view.pdf"), {}},
       {"酒店电子发票通知 机打发票", kHotel, link("machine/view.pdf"), {}},
       {"杭州西溪测试酒店电子发票及账单", kHotel, std::nullopt,
        {{"dzfp_26332000000087000301.pdf", render(vat, 1)}, {"Guest_Folio_88031111.pdf", render(folio, 2)}}},
       {"酒店电子发票通知 水单", kHotel, link("folio/view.pdf"), {}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "keykinds")});
  const std::map<std::string, std::string> expected = {{"滴滴出行 出租车电子发票", "网约车发票"},
                                                       {"酒店电子发票通知 机打发票", "酒店发票"},
                                                       {"杭州西溪测试酒店电子发票及账单", "酒店发票,酒店水单"},
                                                       {"酒店电子发票通知 水单", "酒店水单"}};
  const auto check = [&] {
    expect_tickets(expected);
    EXPECT_EQ(rows_of("ride_hailing_invoices", "滴滴出行 出租车电子发票", "x.total_amount = '45.00'"), 1);
    EXPECT_EQ(rows_of("ride_hailing_itineraries", "滴滴出行 出租车电子发票"), 0);
    EXPECT_EQ(rows_of("hotel_invoices", "酒店电子发票通知 机打发票", "x.total_amount = '600.00'"), 1);
    EXPECT_EQ(rows_of("hotel_folios", "酒店电子发票通知 机打发票"), 0);
    EXPECT_EQ(rows_of("hotel_invoices", "杭州西溪测试酒店电子发票及账单", "x.total_amount = '1280.00'"), 1);
    EXPECT_EQ(rows_of("hotel_folios", "杭州西溪测试酒店电子发票及账单"), 1);
    EXPECT_EQ(rows_of("hotel_folios", "酒店电子发票通知 水单"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND (stay_end_date IS NULL OR "
                    "stay_start_date > stay_end_date)"),
              0)
        << "no stay without its check-out or backwards";
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_start_date = '2026-11-28' AND "
                    "stay_end_date = '2026-11-30'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_start_date = '2026-12-02' AND "
                    "stay_end_date = '2026-12-04'"),
              1);
  };
  month_run(false);
  check();
  later_runs({true, false}, check);
}

// A folio or an itinerary that speaks of its invoice among its first lines
// (「INFORMATION INVOICE 账单/发票」, 「本账单仅供核对，报销请凭发票」, 「本行程单对应
// 电子发票」), printing the invoice's number and date, attached as 附件1.pdf or
// behind a link offering view.pdf, is a folio with its stay or an itinerary
// with its ride trip; taxi and machine-printed invoices under their titles
// in other forms stay invoices with their money, folios under their own
// titles stay folios, and an air itinerary is never a ride itinerary.
TEST_F(DocumentKeysTest, AFolioOrItineraryThatSpeaksOfItsInvoiceKeepsItsKind) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  const auto folio = [](const std::string& hotel, const std::string& line, std::size_t at, const std::string& number,
                        const std::string& in, const std::string& out) {
    std::vector<std::string> lines = {"酒店名称: " + hotel, "Hilton Test Hotel", "客人姓名: 李四",
                                      "水单号: " + number, "入住日期: 2026-" + in, "离店日期: 2026-" + out,
                                      in.substr(0, 5) + " 房费 480.00", "发票号码：2633200000009300" + number.substr(4),
                                      "开票日期：2026年" + out.substr(0, 2) + "月" + out.substr(3, 2) + "日",
                                      "合计: ¥480.00"};
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return lines;
  };
  const std::string information = "INFORMATION INVOICE 账单/发票";
  const std::string footer = "本账单仅供核对，报销请凭发票";
  pages_["hilton/view.pdf"] = folio("上海虹桥希尔顿测试酒店", information, 2, "93010002", "11-03", "11-04");
  pages_["folio2/view.pdf"] = folio("北京国贸希尔顿测试酒店", footer, 3, "93010004", "11-07", "11-08");
  pages_["folio3/view.pdf"] = {"酒店名称: 成都测试酒店", "账单/发票信息", "客人姓名: 李四", "水单号: 93010006",
                               "入住日期: 2026-11-11", "离店日期: 2026-11-12", "11-11 房费 480.00",
                               "发票号码：26332000000093010006", "开票日期：2026年11月12日", "合计: ¥480.00"};
  pages_["ride/view.pdf"] = {"滴滴出行", "本行程单对应电子发票", "发票号码：26312000000093020001",
                             "开票日期：2026年12月05日", "申请日期：2026-12-05 行程起止日期：2026-12-05至2026-12-05",
                             "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注",
                             "1 快车 12-05 08:10 周六 杭州市 西溪湿地 杭州东站 12.3 42.00", "共1笔行程，合计42.00元"};
  pages_["taxi/view.pdf"] = taxi_invoice("上海市出租汽车统一发票 发票联", "08726452");
  pages_["machine/view.pdf"] = machine_invoice("浙江省通用机打发票（发票联）", "01452679");
  pages_["air/view.pdf"] = older_air("7812345693001", "1,410.00");
  const std::vector<std::string> beijing_taxi = {"北京市出租汽车专用发票", "发票代码: 111002400333",
                                                 "发票号码: 08726453", "开票日期: 2026年12月06日", "车号: 京B54321",
                                                 "上车 19:02 下车 19:30", "金额: ¥38.00"};
  const std::vector<std::string> guest_folio = {"宾客账单 GUEST FOLIO", "酒店名称: 广州测试酒店", "客人姓名: 李四",
                                                "水单号: 93010008", "入住日期: 2026-11-15", "离店日期: 2026-11-16",
                                                "11-15 房费 480.00", "发票号码：26332000000093010008",
                                                "开票日期：2026年11月16日", "合计: ¥480.00"};
  const auto link = [&](const std::string& path) { return "<p><a href=\"" + b + "/rendered/" + path + "\">下载PDF</a></p>"; };
  ASSERT_TRUE(fill_mailbox(
      "keytitles",
      {{"您的希尔顿酒店账单", kHotel, std::nullopt,
        {{"附件1.pdf", render(folio("杭州西湖希尔顿测试酒店", information, 2, "93010001", "11-01", "11-02"), 1)}}},
       {"希尔顿酒店电子发票通知", kHotel, link("hilton/view.pdf"), {}},
       {"希尔顿酒店住宿发票", kHotel, std::nullopt,
        {{"附件1.pdf", render(folio("深圳湾希尔顿测试酒店", footer, 3, "93010003", "11-05", "11-06"), 2)}}},
       {"您的希尔顿电子账单", kHotel, link("folio2/view.pdf"), {}},
       {"成都测试酒店电子发票通知", kHotel, link("folio3/view.pdf"), {}},
       {"广州测试酒店账单", kHotel, std::nullopt, {{"附件1.pdf", render(guest_folio, 3)}}},
       {"滴滴出行电子行程单", kDidi, link("ride/view.pdf"), {}},
       {"滴滴出行 出租车电子发票", kDidi, link("taxi/view.pdf"), {}},
       {"滴滴出行 北京出租车发票", kDidi, std::nullopt, {{"附件1.pdf", render(beijing_taxi, 4)}}},
       {"酒店电子发票通知 机打发票", kHotel, link("machine/view.pdf"), {}},
       {"机票出票成功通知 行程单", "东方航空 <ticket@ceair.com>", link("air/view.pdf"), {}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "keytitles")});
  const std::map<std::string, std::string> expected = {
      {"您的希尔顿酒店账单", "酒店水单"},       {"希尔顿酒店电子发票通知", "酒店水单"},
      {"希尔顿酒店住宿发票", "酒店水单"},       {"您的希尔顿电子账单", "酒店水单"},
      {"成都测试酒店电子发票通知", "酒店水单"}, {"广州测试酒店账单", "酒店水单"},
      {"滴滴出行电子行程单", "网约车行程单"},   {"滴滴出行 出租车电子发票", "网约车发票"},
      {"滴滴出行 北京出租车发票", "网约车发票"}, {"酒店电子发票通知 机打发票", "酒店发票"},
      {"机票出票成功通知 行程单", "飞机行程单"}};
  const std::vector<std::pair<std::string, std::string>> stays = {{"2026-11-01", "2026-11-02"}, {"2026-11-03", "2026-11-04"},
                                                                   {"2026-11-05", "2026-11-06"}, {"2026-11-07", "2026-11-08"},
                                                                   {"2026-11-11", "2026-11-12"}, {"2026-11-15", "2026-11-16"}};
  const auto check = [&] {
    expect_tickets(expected);
    for (const auto& [subject, types] : expected)
      if (types == "酒店水单") {
        EXPECT_EQ(rows_of("hotel_folios", subject), 1) << subject;
        EXPECT_EQ(rows_of("hotel_invoices", subject), 0) << subject;
      }
    for (const auto& [in, out] : stays)
      EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids <> '' AND "
                      "stay_start_date = '" + in + "' AND stay_end_date = '" + out + "'"),
                1)
          << "the stay of " << in;
    EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND (stay_end_date IS NULL OR "
                    "stay_start_date > stay_end_date)"),
              0);
    EXPECT_EQ(rows_of("ride_hailing_itineraries", "滴滴出行电子行程单"), 1);
    EXPECT_EQ(rows_of("ride_hailing_invoices", "滴滴出行电子行程单"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ride_hailing_trips r JOIN ride_hailing_itineraries i ON "
                    "instr(r.related_itinerary_ids, i.itinerary_id) > 0 JOIN archive_tickets t ON "
                    "t.ticket_record_id = i.ticket_record_id JOIN archive_emails e ON e.email_record_id = "
                    "t.email_record_id WHERE r.deleted_at IS NULL AND e.email_subject = '滴滴出行电子行程单'"),
              1)
        << "the itinerary's ride trip";
    EXPECT_EQ(rows_of("ride_hailing_invoices", "滴滴出行 出租车电子发票", "x.total_amount = '45.00'"), 1);
    EXPECT_EQ(rows_of("ride_hailing_invoices", "滴滴出行 北京出租车发票", "x.total_amount = '38.00'"), 1);
    EXPECT_EQ(rows_of("hotel_invoices", "酒店电子发票通知 机打发票", "x.total_amount = '600.00'"), 1);
    EXPECT_EQ(rows_of("ride_hailing_itineraries", "机票出票成功通知 行程单"), 0);
  };
  month_run(false);
  check();
  later_runs({true, false}, check);
}

// What an earlier version left of a hotel mail whose subject reads as a
// folio's: its invoice stored as a folio, with a folio row and a stay that
// has no check-out. The next full run reads the file as an invoice: the
// ticket takes the type, its folio row and that stay go, and the invoice
// gets its row and money.
TEST_F(DocumentKeysTest, AnInvoiceAnEarlierRunStoredAsAFolioIsReadAgainAsAnInvoice) {
  KVR_NEED_DOVECOT(d);
  const std::vector<std::string> vat = {"电子发票（普通发票）", "发票号码: 26332000000087000401", "开票日期: 2026年11月30日",
                                        "销售方名称: 杭州西溪测试酒店有限公司", "项目名称 *住宿服务*住宿费",
                                        "价税合计（大写） 玖佰陆拾圆整 （小写）¥960.00"};
  const std::vector<std::string> folio = {"酒店名称: 杭州西溪测试酒店", "客人姓名: 李四", "水单号: 88034444",
                                          "入住日期: 2026-11-28", "离店日期: 2026-11-30", "总金额: 960.00"};
  const std::string subject = "杭州西溪测试酒店电子发票及账单";
  ASSERT_TRUE(fill_mailbox("keykindsup",
                           {{subject, kHotel, std::nullopt,
                             {{"dzfp_26332000000087000401.pdf", render(vat, 1)},
                              {"Guest_Folio_88034444.pdf", render(folio, 2)}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "keykindsup")});
  month_run(false);
  ASSERT_EQ(tickets_of(subject), "酒店发票,酒店水单");
  const std::string id = text("SELECT ticket_record_id FROM archive_tickets WHERE ticket_type = '酒店发票'").value_or("");
  ASSERT_FALSE(id.empty());
  read_as_a_folio_by_an_older_version(id, "杭州西溪测试酒店", "2026-11-28", "960.00");

  util::Clock::advance(25h);
  month_run(false);
  EXPECT_EQ(tickets_of(subject), "酒店发票,酒店水单");
  EXPECT_EQ(text("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = '" + id + "'"), "酒店发票");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios WHERE deleted_at IS NULL AND ticket_record_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_invoices WHERE deleted_at IS NULL AND total_amount = '960.00' AND "
                  "ticket_record_id = '" + id + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_end_date IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_start_date = '2026-11-28' AND "
                  "stay_end_date = '2026-11-30'"),
            1);
  EXPECT_EQ(live("hotel_folios"), 1);
}

// What the last version left of folios that speak of their invoice on top:
// each stored as a hotel invoice, with an invoice row, a stay from the
// invoice's day alone and no folio row. The next full run reads each file
// as a folio again: the ticket takes the type, the invoice row and its stay
// go, and the folio gets its row and its stay.
TEST_F(DocumentKeysTest, AFolioTheLastVersionStoredAsAnInvoiceIsReadAgainAsAFolio) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  const auto folio = [](const std::string& hotel, const std::string& number, const std::string& in,
                        const std::string& out) -> std::vector<std::string> {
    return {"酒店名称: " + hotel, "Hilton Test Hotel", "INFORMATION INVOICE 账单/发票", "客人姓名: 李四",
            "水单号: " + number, "入住日期: 2026-11-" + in, "离店日期: 2026-11-" + out, "11-" + in + " 房费 480.00",
            "发票号码：263320000000930" + number.substr(3), "开票日期：2026年11月" + out + "日", "合计: ¥480.00"};
  };
  pages_["hilton/view.pdf"] = folio("上海虹桥希尔顿测试酒店", "93020002", "03", "04");
  ASSERT_TRUE(fill_mailbox(
      "keytitlesup",
      {{"您的希尔顿酒店账单", kHotel, std::nullopt,
        {{"附件1.pdf", render(folio("杭州西湖希尔顿测试酒店", "93020001", "01", "02"), 1)}}},
       {"希尔顿酒店电子发票通知", kHotel, "<p><a href=\"" + b + "/rendered/hilton/view.pdf\">下载PDF</a></p>", {}}},
      util::Clock::now() - 1h));
  use_servers({archive_account(d, "keytitlesup")});
  month_run(false);
  ASSERT_EQ(live("hotel_folios"), 2);
  // The last version's reading of each folio.
  exec("UPDATE archive_tickets SET ticket_type = '酒店发票' WHERE ticket_type = '酒店水单'");
  exec("DELETE FROM hotel_stays");
  exec("DELETE FROM hotel_folios");
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number, invoice_date, total_amount) "
       "SELECT 'misread-' || ticket_record_id, ticket_record_id, 'misread-' || ticket_record_id, '2026年11月02日', "
       "'480.00' FROM archive_tickets WHERE deleted_at IS NULL");
  exec("INSERT INTO hotel_stays (stay_id, hotel_name_cn, stay_start_date, stay_end_date, related_invoice_ids) SELECT "
       "'misread-stay-' || invoice_id, '希尔顿测试酒店', '2026-11-01', '2026-11-02', invoice_id FROM hotel_invoices");

  util::Clock::advance(25h);
  month_run(false);
  expect_tickets({{"您的希尔顿酒店账单", "酒店水单"}, {"希尔顿酒店电子发票通知", "酒店水单"}});
  EXPECT_EQ(live("hotel_invoices"), 0);
  EXPECT_EQ(live("hotel_folios"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND stay_id LIKE 'misread-stay-%'"), 0);
  for (const auto& [in, out] : {std::pair{"2026-11-01", "2026-11-02"}, std::pair{"2026-11-03", "2026-11-04"}})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids <> '' "
                                "AND stay_start_date = '") + in + "' AND stay_end_date = '" + out + "'"),
              1)
        << in;
}

}  // namespace
}  // namespace kvr::test::document_keys
