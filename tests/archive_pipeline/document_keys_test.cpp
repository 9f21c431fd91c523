// What tells one document from another across mails, and what kind a file
// is, through whole archive runs: scans whose only text is the scanner
// app's mark are known by their bytes, a ride itinerary by its text; a
// railway e-invoice and an air itinerary rendered again are copies by their
// own number and printed total; a reissue is its own invoice; an invoice
// whose title is an invoice's is one whatever items it lists, and a file's
// own text types it over its mail's subject. Real Dovecot, the link fake,
// real PDFs (the scans image-only but for the mark), the recogniser fake
// reading each invoice the file holds.
#include "archive_run_fixture.h"

#include "pdf_extractor/pdf_text.h"
#include "support/mail_link_fake.h"
#include "support/pdf_content_fixture.h"
#include "ticket_classifier/document_text.h"
#include "util/codec.h"
#include "util/regex.h"

#include <gtest/gtest.h>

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

std::vector<std::string> older_air(const std::string& eticket, const std::string& total) {
  return {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234",
          "自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00", "票价: CNY 1,360.00 民航发展基金: 50.00",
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
  for (const auto& mail : again) {
    ASSERT_TRUE(deliver_to_mailbox("keyrailair", mail, util::Clock::now() - 1h));
    expected[mail.subject] = "";
  }
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    expect_tickets(expected);
    EXPECT_EQ(live("archive_tickets"), tickets);
    EXPECT_EQ(live("dining_invoices"), dinings) << "the money counts once";
    EXPECT_EQ(copies(), 4);
  }
  // The reissue's copy is the reissue's, never the invoice it replaces.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies c JOIN archive_tickets t ON t.ticket_record_id = "
                  "c.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id WHERE "
                  "e.email_subject = '餐饮发票 湖畔 重开'"),
            1);
}

// A file's kind from its own text: a taxi invoice and a machine-printed
// hotel invoice behind links that offer view.pdf are invoices with their
// money, whatever items they list; an invoice attached to a hotel mail
// whose subject reads as a folio's is an invoice beside its folio; a folio
// printing its invoice's number and date stays a folio with its stay.
TEST_F(DocumentKeysTest, AFilesOwnTextTellsItsKindOverItsItemsAndItsMailsSubject) {
  KVR_NEED_DOVECOT(d);
  const std::string b = links_.base();
  pages_["taxi/view.pdf"] = {"上海市出租汽车统一发票", "发票代码: 131002400111", "发票号码: 08726451",
                             "开票日期: 2026年12月05日", "车号: 沪B12345", "上车 08:12 下车 08:41",
                             "单价 3.50 里程 11.2", "金额: ¥45.00"};
  pages_["machine/view.pdf"] = {"浙江省通用机打发票", "发票代码: 133002400222", "发票号码: 01452678",
                                "开票日期: 2026-12-12", "付款方: 杭州云栖科技有限公司",
                                "项目 房费 入住 2026-12-10 离店 2026-12-12", "合计金额（小写）: ¥600.00"};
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
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    util::Clock::advance(25h);
    month_run(skip);
    check();
  }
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

}  // namespace
}  // namespace kvr::test::document_keys
