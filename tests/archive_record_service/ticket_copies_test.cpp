// A document re-sent in another mail: its own key read from its text, the
// look-up of another mail's ticket by digest or key on a real database, the
// hand-over when the first mail goes, and the digests of older tickets
// filled batch by batch.
#include "archive_record_service/ticket_copies.h"

#include "archive_record_service/archive_soft_delete.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/mail_ticket_files.h"
#include "pdf_extractor/pdf_text.h"
#include "store_test_support.h"
#include "ticket_dedup/folio_cleanup.h"
#include "support/pdf_content_fixture.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <fstream>
#include <thread>

namespace kvr::archive_record_service::test::copies {
namespace {

namespace fs = std::filesystem;

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> invoice(const std::string& number, const std::string& total, const std::string& code = "",
                                 bool with_total = true) {
  std::vector<std::string> lines = {"电子发票（普通发票）"};
  if (!code.empty()) lines.push_back("发票代码: " + code);
  lines.insert(lines.end(), {"发票号码: " + number, "开票日期: 2026年12月03日", "销售方名称: 杭州湖畔餐饮管理有限公司"});
  if (with_total) lines.push_back("价税合计（大写） 叁佰陆拾捌圆整 （小写）¥" + total);
  return lines;
}

// Which texts give a key, and which key: a rule missing or loosened would
// give a key where none is due, or the same key to two documents.
// A text's lines, the type label its ticket would take, and its key.
struct KeyCase {
  const char* what;
  std::vector<std::string> lines;
  const char* kind;
  std::optional<std::string> key;
};

TEST(DocumentKey, AnInvoiceByItsFullNumberOrCodeAndNumberWithItsTotal) {
  const std::vector<KeyCase> cases = {
      {"a 20-digit number", invoice("26332000000082000002", "368.00"), "餐饮发票",
       "invoice:26332000000082000002|368.00|blue"},
      {"an 8-digit number with its code", invoice("12345678", "100.00", "033001900111"), "餐饮发票",
       "invoice:033001900111_12345678|100.00|blue"},
      {"an 8-digit number without a code", invoice("12345678", "100.00"), "餐饮发票", std::nullopt},
      {"a number of another length", invoice("263320000000820", "100.00"), "餐饮发票", std::nullopt},
      {"no total read", invoice("26332000000082000002", "", "", false), "餐饮发票", std::nullopt},
      {"a red reversal, its negative total unread",
       {"电子发票（普通发票）", "被红冲蓝字数电发票号码：26332000000082000002", "发票号码: 26332000000082000009",
        "开票日期: 2026年12月06日", "价税合计（大写） （负数）叁佰陆拾捌圆整 （小写）¥-368.00"},
       "酒店发票", std::nullopt},
      {"the same number and total marked red", [] {
         auto lines = invoice("26332000000082000002", "368.00");
         lines.push_back("红字发票");
         return lines;
       }(),
       "餐饮发票", "invoice:26332000000082000002|368.00|red"},
      {"a folio printing its invoice's number",
       {"酒店名称: 杭州西溪测试酒店", "水单号: 88022222", "入住日期: 2026-11-30", "离店日期: 2026-12-02",
        "发票号码: 26332000000082000001", "总金额: 1280.00"},
       "", std::nullopt},
      {"an invoice typed a folio", invoice("26332000000082000002", "368.00"), "酒店水单", std::nullopt},
      {"no document at all", {"您好，附件是本月的对账单"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(document_key_in_text(lines_text(c.lines), c.kind), c.key);
  }
}

// A ride itinerary is known by its whole text, its spacing aside; one that
// quotes its invoice's number never takes the invoice's key.
TEST(DocumentKey, ARideItineraryByItsText) {
  const std::vector<std::string> itinerary = {"滴滴出行-行程单", "行程起止日期：2026-12-01至2026-12-01",
                                              "关联发票号码：26312000000082000004",
                                              "上车时间 2026-12-01 08:10 起点 西溪湿地 下车 杭州东站", "合计 96.50元"};
  const auto key = document_key_in_text(lines_text(itinerary), "网约车行程单");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("itinerary:")) << *key;
  EXPECT_EQ(document_key_in_text("  " + lines_text(itinerary) + "\n\n", ""), key);
  auto other = itinerary;
  other[3] = "上车时间 2026-12-01 09:10 起点 西溪湿地 下车 杭州东站";
  EXPECT_NE(document_key_in_text(lines_text(other), "网约车行程单"), key);
}

// An itinerary has a key exactly where the program stores rides or money
// from it (a row of its trip table, or its total): a scan whose only text
// is the scanner app's mark, a template or a footer line is the same text
// in every file of its kind, and such files are known by their bytes alone.
// Read from real PDFs, the scans image-only but for the mark.
TEST(DocumentKey, AnItineraryByItsTextOnlyWhereTheTextGivesARide) {
  const auto text_of = [](const std::string& bytes) {
    auto text = pdf_extractor::pdf_plain_text(bytes);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  };
  const std::vector<std::string> table = {
      "滴滴出行-行程单", "行程起止日期：2026-12-05至2026-12-05",
      "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注",
      "1 快车 12-05 08:10 周六 杭州市 西溪湿地 杭州东站 12.3 42.00", "共1笔行程，合计42.00元"};
  struct Case {
    const char* what;
    std::string bytes;
    const char* kind;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"a scan with the app's mark", test_support::make_scan_pdf("ride one 0812 42.00", {"扫描全能王 创建"}),
       "网约车行程单", false},
      {"a scan with the mark, its kind read from its text", test_support::make_scan_pdf("x", {"扫描全能王 创建"}), "",
       false},
      {"a template's lines", test_support::make_text_pdf({"滴滴出行-行程单", "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注"}),
       "网约车行程单", false},
      {"a footer line", test_support::make_text_pdf({"本行程单仅供报销参考，如有疑问请联系客服"}), "网约车行程单", false},
      {"a ride without its amount", test_support::make_text_pdf({"滴滴出行-行程单", "上车时间 2026-12-01 08:10 起点 西溪湿地 下车 杭州东站"}),
       "网约车行程单", false},
      {"a row of the trip table", test_support::make_text_pdf(table), "网约车行程单", true},
      {"a 高德 table, its rows with full dates, and its total",
       test_support::make_text_pdf({"高德地图-打车行程单", "序号 服务商 车型 上车时间 城市 起点 终点 金额[元]",
                                    "1 曹操出行 经济型 2026-04-10 08:15 上海市 虹桥站 陆家嘴 45.60",
                                    "共1笔行程，合计45.60元"}),
       "网约车行程单", true},
      {"a ride line printing no time",
       test_support::make_text_pdf({"滴滴出行-行程单", "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注",
                                    "1 快车 上海市 静安寺 徐家汇 9.8 61.20"}),
       "网约车行程单", true},
      {"a ride in the header", test_support::make_text_pdf({"滴滴出行-行程单", "上车时间 2026-12-01 08:10 起点 西溪湿地 下车 杭州东站",
                                                         "合计 96.50元"}),
       "网约车行程单", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = document_key_in_text(text_of(c.bytes), c.kind);
    EXPECT_EQ(key.has_value(), c.keyed) << key.value_or("");
    if (key) EXPECT_TRUE(key->starts_with("itinerary:")) << *key;
  }
  // Two scans of other rides by one app: no key for either, whatever their bytes.
  EXPECT_EQ(document_key_in_text(text_of(test_support::make_scan_pdf("ride two 1930 18.60", {"扫描全能王 创建"})),
                                 "网约车行程单"),
            std::nullopt);
}

// A railway e-invoice is keyed by its own number and its 票价, an air
// itinerary by its own number (or, older and printing none, its e-ticket
// number and its flights, each by its number, day and month) and its 合计
// as the flight parser reads it; a reissue by its own number. Beside each,
// the neighbours that must keep another key.
TEST(DocumentKey, EachKindByItsOwnNumberAndTheTotalItPrints) {
  const auto railway = [](const std::string& number, const std::string& fare) {
    return std::vector<std::string>{"电子发票（铁路电子客票）", "发票号码: " + number, "开票日期: 2026年12月03日",
                                    "杭州东站 G20 北京南站", "2026年12月03日 07:00开 06车12F号 二等座",
                                    fare.empty() ? "票价:" : "票价: ￥" + fare, "电子客票号: 1234567890123456789012"};
  };
  const auto air = [](const std::string& number, const std::string& eticket) {
    return std::vector<std::string>{"电子发票（航空运输电子客票行程单）", "发票号码: " + number,
                                    "开票日期: 2026年12月01日", "旅客姓名: 王五", "自 杭州萧山 至 北京首都 CA1701",
                                    "电子客票号码: " + eticket, "合计：1330.00"};
  };
  const auto older = [](const std::string& eticket, const std::string& total, const std::string& number = "",
                        const std::string& leg = "自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00") {
    std::vector<std::string> lines = {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234"};
    if (!number.empty()) lines.push_back("发票号码: " + number);
    lines.insert(lines.end(), {leg, "票价: CNY 1,360.00 民航发展基金: 50.00", "合计: CNY " + total,
                               "电子客票号码: " + eticket, "填开单位: 上海测试航空服务有限公司", "填开日期: 2026-12-01"});
    return lines;
  };
  const std::string n = "26332000000087000001";
  const std::string m = "26332000000087000002";
  const auto dining = [](const std::vector<std::string>& head) {
    std::vector<std::string> lines = {"电子发票（普通发票）"};
    lines.insert(lines.end(), head.begin(), head.end());
    lines.insert(lines.end(), {"开票日期: 2026年12月08日", "销售方名称: 杭州湖畔餐饮管理有限公司",
                               "价税合计（大写） 肆佰陆拾圆整 （小写）¥460.00"});
    return lines;
  };
  const std::vector<KeyCase> cases = {
      {"a railway e-invoice by its fare", railway("26339000000087000011", "553.00"), "火车票",
       "invoice:26339000000087000011|553.00|blue"},
      {"another of one day and one fare", railway("26339000000087000012", "553.00"), "火车票",
       "invoice:26339000000087000012|553.00|blue"},
      {"a railway e-invoice whose fare is unread", railway("26339000000087000011", ""), "火车票", std::nullopt},
      {"an electronic air itinerary", air("26312000000087000021", "7812345678901"), "飞机行程单",
       "air:26312000000087000021|1330.00"},
      {"an older one printing no 发票号码", older("7812345678901", "1,410.00"), "飞机行程单",
       "air-ticket:7812345678901|MU5101/12-01|1410.00"},
      {"an older one of the same e-ticket number, another total", older("7812345678901", "1,510.00"), "飞机行程单",
       "air-ticket:7812345678901|MU5101/12-01|1510.00"},
      {"the itinerary of its change to another flight, the same e-ticket number and total",
       older("7812345678901", "1,410.00", "", "（改签） 自 上海虹桥 SHA 至 北京首都 PEK MU5107 Y 03DEC 0800"),
       "飞机行程单", "air-ticket:7812345678901|MU5107/12-03|1410.00"},
      {"its change to another class on the same flight and day",
       older("7812345678901", "1,410.00", "", "自 上海虹桥 SHA 至 北京首都 PEK MU5101 C 01DEC 0800"), "飞机行程单",
       "air-ticket:7812345678901|MU5101/12-01|1410.00"},
      {"a round trip", older("7812345678901", "1,410.00", "", "MU5101 Y 01DEC 0800 MU5102 Y 05DEC 1900"),
       "飞机行程单", "air-ticket:7812345678901|MU5101/12-01,MU5102/12-05|1410.00"},
      {"an older one whose flight does not read", older("7812345678901", "1,410.00", "", "自 上海虹桥 至 北京首都"),
       "飞机行程单", std::nullopt},
      {"an older one printing its own number", older("7812345678901", "1,410.00", "2633100012"), "飞机行程单",
       "air:2633100012|1410.00"},
      {"an air itinerary typed by its mail as an invoice", air("26312000000087000021", "7812345678901"), "",
       "air:26312000000087000021|1330.00"},
      {"an older one with its total unread", older("7812345678901", ""), "飞机行程单", std::nullopt},
      {"the original invoice", dining({"发票号码: " + n}), "餐饮发票", "invoice:" + n + "|460.00|blue"},
      {"a reissue quoting the invoice it replaces", dining({"旧发票号码：" + n, "发票号码: " + m}), "餐饮发票",
       "invoice:" + m + "|460.00|blue"},
      {"a reissue with its label spaced and a remark on the void one",
       dining({"发 票 号 码：" + m, "备注：作废发票号码：" + n}), "餐饮发票", "invoice:" + m + "|460.00|blue"},
      {"the remark before the spaced label", dining({"备注：作废发票号码：" + n, "发 票 号 码：" + m}), "餐饮发票",
       "invoice:" + m + "|460.00|blue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = pdf_extractor::pdf_plain_text(test_support::make_text_pdf(c.lines));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(document_key_in_text(*text, c.kind), c.key);
  }
}

class TicketCopiesTest : public StoreTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes) { return write_file(name, bytes); }
  // A new ticket of `mail` for the file, with its keys.
  std::string ticket(const std::string& mail, const std::string& path, const std::string& type = "餐饮发票") {
    auto id = save_archive_ticket(mail, fs::path(path).filename().string(), type, path, FileRules::All, false,
                                  ticket_file_keys(path, type));
    EXPECT_TRUE(id && *id) << (id ? "no row" : id.error());
    return id && *id ? **id : "";
  }
  std::int64_t live_count() { return count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"); }
  std::optional<CopiedTicket> copy_of(const std::string& mail, const std::string& path,
                                      const std::string& type = "餐饮发票") {
    auto r = record_copy_of_another_mails_ticket(mail, path, fs::path(path).filename().string(), type,
                                                 ticket_file_keys(path, type));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
};

// The look-up on a real database: by the same bytes (whatever kind the
// file's name gives), by the invoice rendered anew, live tickets before
// deleted ones, never the mail's own ticket, and a file already a ticket
// stays that ticket. A ticket the user deleted stands for its document
// wherever its mail is; one deleted otherwise (a duplicate check, its run)
// never; one deleted before deletes were told apart while its mail stays.
TEST_F(TicketCopiesTest, AnotherLiveMailsTicketByItsBytesOrItsKey) {
  const std::string first = seed_mail("uid-1");
  const std::string later = seed_mail("uid-2");
  const auto pdf = test_support::make_text_pdf(invoice("26332000000084000001", "368.00"), "20261218000001");
  const std::string original = ticket(first, file("a/first.pdf", pdf));

  auto same_bytes = copy_of(later, file("b/same.pdf", pdf));
  ASSERT_TRUE(same_bytes);
  EXPECT_EQ(same_bytes->ticket_record_id, original);
  EXPECT_FALSE(same_bytes->deleted);
  auto rendered_anew = copy_of(
      later, file("b/anew.pdf", test_support::make_text_pdf(invoice("26332000000084000001", "368.00"), "20261218000002")));
  ASSERT_TRUE(rendered_anew);
  EXPECT_EQ(rendered_anew->ticket_record_id, original);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies WHERE email_record_id = '" + later +
                  "' AND ticket_record_id = '" + original + "'"),
            2);

  // The mail's own file again, a file already a ticket: no copy. The same
  // bytes under a folio's name: a copy all the same.
  EXPECT_FALSE(copy_of(first, file("a/again.pdf", pdf)));
  const std::string own = ticket(later, file("b/own.pdf", test_support::make_text_pdf(
                                                              invoice("26332000000084000009", "12.00"), "20261218000003")));
  EXPECT_FALSE(copy_of(later, text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + own + "'")
                                  .value_or("")));
  auto as_folio = copy_of(later, file("b/folio.pdf", pdf), "酒店水单");
  ASSERT_TRUE(as_folio);
  EXPECT_EQ(as_folio->ticket_record_id, original);
  EXPECT_TRUE(as_folio->same_bytes);

  const auto deleted_by = [&](const std::string& who) {
    exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP, deleted_by = " + who +
         " WHERE ticket_record_id = '" + original + "'");
  };
  // Removed by a duplicate check or its run: it stands for nothing.
  deleted_by("NULL");
  EXPECT_FALSE(copy_of(later, dir_ / "b/same.pdf"));
  // Deleted by the user, or before deletes were told apart: the copy is of
  // a deleted ticket.
  for (const char* who : {"'user'", "'unknown'"}) {
    SCOPED_TRACE(who);
    deleted_by(who);
    auto of_deleted = copy_of(later, dir_ / "b/same.pdf");
    ASSERT_TRUE(of_deleted);
    EXPECT_TRUE(of_deleted->deleted);
  }
  // Its mail gone: the user's delete still holds; an unknown one no longer.
  exec("UPDATE archive_emails SET deleted_at = CURRENT_TIMESTAMP WHERE email_record_id = '" + first + "'");
  EXPECT_FALSE(copy_of(later, dir_ / "b/same.pdf"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies WHERE local_path LIKE '%same.pdf'"), 0);
  deleted_by("'user'");
  auto of_users = copy_of(later, dir_ / "b/same.pdf");
  ASSERT_TRUE(of_users);
  EXPECT_TRUE(of_users->deleted);
}

// Live tickets before deleted ones, then the earliest; a folio of another
// mail is the first ticket of a file of the same bytes, whatever kind the
// file's name gives, but never of a file by its key alone; a folio deleted
// before deletes were told apart stands for nothing, as before.
TEST_F(TicketCopiesTest, TheLiveTicketBeforeADeletedOneAndAFolioByItsBytesOnly) {
  const auto pdf = test_support::make_text_pdf(invoice("26332000000086000001", "368.00"), "20261218000001");
  const std::string deleted = ticket(seed_mail("uid-1"), file("a/1.pdf", pdf));
  const std::string live = ticket(seed_mail("uid-2"), file("b/2.pdf", pdf));
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP, deleted_by = 'user' WHERE ticket_record_id = '" +
       deleted + "'");
  auto copy = copy_of(seed_mail("uid-3"), file("c/3.pdf", pdf));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ticket_record_id, live);

  const auto folio_bytes = std::string("%PDF-1.4 folio bytes");
  const std::string folio = ticket(seed_mail("uid-4"), file("d/folio.pdf", folio_bytes), "酒店水单");
  auto of_folio = copy_of(seed_mail("uid-5"), file("e/same.pdf", folio_bytes), "酒店发票");
  ASSERT_TRUE(of_folio);
  EXPECT_EQ(of_folio->ticket_record_id, folio);
  EXPECT_EQ(of_folio->ticket_type, "酒店水单");
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP, deleted_by = 'unknown' WHERE ticket_record_id = '" +
       folio + "'");
  EXPECT_FALSE(copy_of(seed_mail("uid-6"), file("f/same.pdf", folio_bytes), "酒店水单"));

  // An invoice stored as a folio keeps no key: a rendering anew is no copy.
  const auto invoice_as_folio =
      ticket(seed_mail("uid-7"), file("g/folio.pdf", test_support::make_text_pdf(
                                                         invoice("26332000000086000002", "99.00"), "20261218000002")),
             "酒店水单");
  EXPECT_FALSE(copy_of(seed_mail("uid-8"), file("h/anew.pdf", test_support::make_text_pdf(
                                                                  invoice("26332000000086000002", "99.00"),
                                                                  "20261218000003"))));
  (void)invoice_as_folio;
}

// An empty file (a send or a write cut short) is no document: its digest
// would make every other mail's empty file a copy of it, never a ticket.
TEST_F(TicketCopiesTest, AnEmptyFileIsNoCopyOfAnotherMailsEmptyFile) {
  const std::string first = seed_mail("uid-1");
  ticket(first, file("a/invoice.pdf", ""));
  EXPECT_FALSE(ticket_file_keys(dir_ / "a/invoice.pdf", "餐饮发票").file_digest);
  EXPECT_FALSE(copy_of(seed_mail("uid-2"), file("b/invoice.pdf", "")));

  // An older ticket's empty file gets no digest from the background either.
  exec("UPDATE archive_tickets SET file_digest = NULL");
  ASSERT_TRUE(fill_ticket_file_digests_after(0, 10));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NOT NULL"), 0);
}

// A file this run queued for the mail stands for a new file by its path,
// bytes or content, never by a name alone: two documents offered under one
// name stay two.
TEST_F(TicketCopiesTest, AFileQueuedInTheRunIsNeverKnownByItsNameAlone) {
  const auto invoice_pdf = file("a/电子发票.pdf", test_support::make_text_pdf(
                                                      invoice("26332000000087000001", "368.00"), "20261218000001"));
  const auto other_pdf = file("b/电子发票.pdf", test_support::make_text_pdf(
                                                    invoice("26332000000087000002", "99.00"), "20261218000002"));
  MailTicketFile queued;
  queued.ticket_name = "电子发票.pdf";
  queued.ticket_type = "餐饮发票";
  queued.local_path = invoice_pdf;
  queued.known_by_name = false;
  EXPECT_EQ(judge_mail_file({queued}, other_pdf, "", "餐饮发票").verdict, FileTicket::New);
  const auto again = file("c/重开.pdf", test_support::make_text_pdf(invoice("26332000000087000001", "368.00"),
                                                                     "20261218000003"));
  EXPECT_EQ(judge_mail_file({queued}, again, "", "餐饮发票").verdict, FileTicket::Live) << "by its content";
  queued.known_by_name = true;
  EXPECT_EQ(judge_mail_file({queued}, other_pdf, "", "餐饮发票").found, TicketFound::Name) << "a stored ticket's name";
}

// When a mail goes, its tickets pass to the earliest copy in a mail that
// stays (a deleted one staying deleted), with their rows; a copy in a mail
// that goes too takes nothing.
TEST_F(TicketCopiesTest, AMailsTicketsPassToTheirCopiesWhenItGoes) {
  const std::string run = seed_run();
  const std::string first = seed_mail("uid-1");
  const std::string same_run = seed_mail("uid-2");
  const auto kept_pdf = test_support::make_text_pdf(invoice("26332000000085000001", "368.00"), "20261218000001");
  const auto deleted_pdf = test_support::make_text_pdf(invoice("26332000000085000002", "99.00"), "20261218000002");
  const std::string kept = ticket(first, file("a/kept.pdf", kept_pdf));
  const std::string deleted = ticket(first, file("a/deleted.pdf", deleted_pdf));
  exec("INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_number, total_amount) VALUES ('d1', '" + kept +
       "', '26332000000085000001', '368.00')");
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP, deleted_by = 'user' WHERE ticket_record_id = '" +
       deleted + "'");
  ASSERT_TRUE(copy_of(same_run, file("c/kept.pdf", kept_pdf)));
  seed_run();
  const std::string later = seed_mail("uid-3");
  const std::string latest = seed_mail("uid-4");
  ASSERT_TRUE(copy_of(later, file("b/kept.pdf", kept_pdf)));
  ASSERT_TRUE(copy_of(later, file("b/deleted.pdf", deleted_pdf)));
  ASSERT_TRUE(copy_of(latest, file("d/kept.pdf", kept_pdf)));

  auto removed = in_transaction([&](Connection& conn) { return soft_delete_archive_record_cascade(conn, run); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(text("SELECT email_record_id FROM archive_tickets WHERE ticket_record_id = '" + kept + "'"), later);
  EXPECT_EQ(text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + kept + "'"),
            (dir_ / "b/kept.pdf").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = '" + kept + "' AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dining_invoices WHERE ticket_record_id = '" + kept + "' AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(text("SELECT email_record_id FROM archive_tickets WHERE ticket_record_id = '" + deleted + "'"), later);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = '" + deleted +
                  "' AND deleted_at IS NOT NULL"),
            1);
  // The other copy stays a copy of the ticket, now in the later mail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies WHERE email_record_id = '" + latest +
                  "' AND ticket_record_id = '" + kept + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies WHERE email_record_id = '" + later + "'"), 0);
}

// A folio the unification removed as a repeat of another mail's folio is
// that mail's copy of the kept folio: when the kept one's run goes, the
// repeat is the live folio in its stay (the stay's invoice kept), and the
// later repeats are its own; when that run goes too, the next repeat takes
// over. A repeat within one mail is no copy; a folio whose repeat's file
// is gone goes with its mail.
TEST_F(TicketCopiesTest, AFolioPassesFromRepeatToRepeatAsTheirMailsGo) {
  const auto pdf = std::string("%PDF-1.4 folio 88077001 ");
  const auto folio = [&](const std::string& mail, const std::string& path, const std::string& id) {
    const std::string t = ticket(mail, file(path, pdf + id), "酒店水单");
    exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, "
         "folio_number, total_amount) VALUES ('" + id + "', '" + t +
         "', '杭州西溪测试酒店', '2026-04-02', '2026-04-04', '88077001', '1280.00')");
    return t;
  };
  const std::string first_run = seed_run();
  const std::string first = seed_mail("uid-1");
  const std::string kept = folio(first, "a/folio.pdf", "f1");
  folio(first, "a/folio-again.pdf", "f1b");
  const std::string second_run = seed_run();
  const std::string second = seed_mail("uid-2");
  const std::string repeat = folio(second, "b/folio.pdf", "f2");
  seed_run();
  const std::string third = seed_mail("uid-3");
  const std::string last = folio(third, "c/folio.pdf", "f3");
  const std::string invoice_ticket = ticket(third, file("c/invoice.pdf", "%PDF-1.4 invoice"), "酒店发票");
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, total_amount) VALUES ('i1', '" + invoice_ticket +
       "', '1280.00')");
  exec("INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date, related_invoice_ids, related_folio_ids) "
       "VALUES ('s1', '2026-04-02', '2026-04-04', 'i1', 'f1,f1b,f2,f3')");
  for (const char* removed : {"f1b", "f2", "f3"})
    ASSERT_TRUE(in_transaction([&](Connection& conn) { return ticket_dedup::soft_delete_redundant_folio(conn, removed, "f1"); }));
  exec("UPDATE hotel_stays SET related_folio_ids = 'f1'");
  EXPECT_EQ(column("SELECT email_record_id || '>' || ticket_record_id FROM archive_ticket_copies ORDER BY rowid"),
            (std::vector<std::string>{second + ">" + kept, third + ">" + kept}))
      << "a repeat within one mail is no copy";
  const auto live_folios = [&] {
    return column("SELECT folio_id FROM hotel_folios f JOIN archive_tickets t USING (ticket_record_id) WHERE "
                  "f.deleted_at IS NULL AND t.deleted_at IS NULL ORDER BY folio_id");
  };
  const auto stay = [&] {
    return text("SELECT IFNULL(related_folio_ids, '') || ' ' || IFNULL(related_invoice_ids, '') FROM hotel_stays "
                "WHERE stay_id = 's1' AND deleted_at IS NULL")
        .value_or("gone");
  };

  auto removed = in_transaction([&](Connection& conn) { return soft_delete_archive_record_cascade(conn, first_run); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(live_folios(), std::vector<std::string>{"f2"});
  EXPECT_EQ(stay(), "f2 i1");
  EXPECT_EQ(text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + repeat + "'"),
            (dir_ / "b/folio.pdf").string()) << "its own file";
  EXPECT_EQ(column("SELECT email_record_id || '>' || ticket_record_id FROM archive_ticket_copies c WHERE EXISTS "
                   "(SELECT 1 FROM archive_emails e WHERE e.email_record_id = c.email_record_id AND e.deleted_at IS NULL)"),
            std::vector<std::string>{third + ">" + repeat});

  // The last repeat's file is gone: the folio goes with its mail.
  fs::remove(dir_ / "c/folio.pdf");
  removed = in_transaction([&](Connection& conn) { return soft_delete_archive_record_cascade(conn, second_run); });
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(live_folios(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = '" + last + "' AND deleted_at IS NULL"),
            0);
  EXPECT_EQ(stay(), " i1") << "the stay keeps its invoice";
}

// Tickets saved before digests were kept get theirs batch by batch; a file
// that cannot be read keeps none, a digest already kept stays.
TEST_F(TicketCopiesTest, OlderTicketsGetTheirDigestsBatchByBatch) {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const std::string mail = seed_mail("uid-" + std::to_string(i));
    paths.push_back(file(fmt::format("old/{}.pdf", i), fmt::format("%PDF-1.4 old {}", i)));
    auto id = save_archive_ticket(mail, fmt::format("{}.pdf", i), "餐饮发票", paths.back());
    ASSERT_TRUE(id && *id);
    ids.push_back(**id);
  }
  fs::remove(paths[1]);
  exec("UPDATE archive_tickets SET file_digest = 'kept' WHERE ticket_record_id = '" + ids[3] + "'");
  std::int64_t after = 0;
  int batches = 0;
  std::size_t files_left = 0;
  while (true) {
    auto next = fill_ticket_file_digests_after(after, 2);
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    ASSERT_GT((*next)->last_rowid, after);
    after = (*next)->last_rowid;
    files_left += (*next)->files_left;
    ASSERT_LE(++batches, 3);
  }
  EXPECT_EQ(files_left, 1u) << "the file that cannot be read, left for the next start";
  for (int i : {0, 2, 4})
    EXPECT_EQ(text("SELECT file_digest FROM archive_tickets WHERE ticket_record_id = '" + ids[i] + "'"),
              util::sha256_hex(fmt::format("%PDF-1.4 old {}", i)));
  EXPECT_EQ(text("SELECT file_digest FROM archive_tickets WHERE ticket_record_id = '" + ids[1] + "'"), std::nullopt);
  EXPECT_EQ(text("SELECT file_digest FROM archive_tickets WHERE ticket_record_id = '" + ids[3] + "'"), "kept");

  // Two tickets of one file stored before stay two; a file re-sent from now
  // on is found by the filled digest.
  const std::string twin = seed_mail("uid-twin");
  auto stored_twin = save_archive_ticket(twin, "twin.pdf", "餐饮发票", file("old/twin.pdf", "%PDF-1.4 old 0"));
  ASSERT_TRUE(stored_twin && *stored_twin);
  ASSERT_TRUE(fill_ticket_file_digests_after(0, 10));
  EXPECT_FALSE(copy_of(twin, (dir_ / "old/twin.pdf").string()));
  EXPECT_FALSE(copy_of(seed_mail("uid-0"), paths[0])) << "the ticket's own file";
  auto resent = copy_of(seed_mail("uid-new"), file("new/0.pdf", "%PDF-1.4 old 0"));
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->ticket_record_id, ids[0]);
  EXPECT_EQ(live_count(), 6);
}

// An older ticket takes its invoice's key from what is stored, through the
// composer its text's reading uses (so a re-rendered invoice finds it),
// never by opening its file: the 价税合计 its stored reading prints (an OCR
// reading beside the pre-tax 合计金额), else a hotel or ride row's total
// (the recogniser's 价税合计), never a dining row's alone, which may be the
// pre-tax 合计金额; what its text would give no invoice key gets none from
// its row either, and an itinerary is left to its own phase.
TEST_F(TicketCopiesTest, OlderInvoicesTakeTheKeyOfTheirTextFromTheirTypedRows) {
  struct Case {
    const char* what;
    const char* table;  // the typed row's table, or none
    const char* type;
    std::string code, number, total;
    std::optional<std::string> key_total;  // the total of the key due, none: no key from the rows
    std::string read_total = "";           // the 价税合计 its stored reading prints, if any
    bool ocr_reading = false;              // the reading is the recogniser's, with the pre-tax 合计金额
  };
  const std::vector<Case> cases = {
      {"a hotel invoice of 20 digits", "hotel_invoices", "酒店发票", "", "26332000000089000001", "1280.00", "1280.00"},
      {"a dining invoice with code and 8 digits, its reading printing its total", "dining_invoices", "餐饮发票",
       "033001900111", "12345678", "100", "100.00", "100.00"},
      {"a ride invoice, its total written short", "ride_hailing_invoices", "网约车发票", "", "26312000000089000002",
       "96.5", "96.50"},
      {"a dining row's total alone, which may be the pre-tax 合计金额", "dining_invoices", "其他票据", "",
       "26332000000089000003", "45.00", std::nullopt},
      {"a dining row without its total, read where the reading prints it", "dining_invoices", "餐饮发票", "",
       "26332000000089000008", "", "368.00", "368.00"},
      {"a dining row of the pre-tax total, its OCR reading printing the 价税合计", "dining_invoices", "餐饮发票", "",
       "26332000000089000009", "433.96", "460.00", "460.00", true},
      {"8 digits without a code", "dining_invoices", "餐饮发票", "", "12345679", "100.00", std::nullopt},
      {"no total", "hotel_invoices", "酒店发票", "", "26332000000089000004", "", std::nullopt},
      {"a total that is no number", "hotel_invoices", "酒店发票", "", "26332000000089000005", "¥12", std::nullopt},
      {"a folio's invoice row", "hotel_invoices", "酒店水单", "", "26332000000089000006", "600.00", std::nullopt},
      {"a ride itinerary", nullptr, "网约车行程单", "", "26312000000089000007", "38.20", std::nullopt},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = file(fmt::format("old/{}.pdf", i), fmt::format("%PDF-1.4 scanned {}", i));
    auto id =
        save_archive_ticket(seed_mail(fmt::format("uid-{}", i)), fs::path(path).filename().string(), c.type, path);
    ASSERT_TRUE(id && *id);
    ids.push_back(**id);
    if (c.table) {
      auto g = manager_->connection().lock();
      ASSERT_TRUE(g->execute(fmt::format("INSERT INTO {} (invoice_id, ticket_record_id, invoice_code, invoice_number, "
                                         "total_amount) VALUES (?1, ?2, NULLIF(?3, ''), ?4, NULLIF(?5, ''))",
                                         c.table),
                             "inv-" + **id, **id, c.code, c.number, c.total));
      const std::string reading =
          c.ocr_reading ? lines_text({"发票类型: 电子发票(普通发票)", "发票号码: " + c.number,
                                      "价税合计(小写): " + c.read_total, "合计金额: " + c.total})
                        : lines_text(invoice(c.number, c.read_total, c.code));
      if (!c.read_total.empty())
        ASSERT_TRUE(g->execute("UPDATE archive_tickets SET ocr_content = ?1 WHERE ticket_record_id = ?2", reading, **id));
    }
  }
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");
  std::int64_t after = 0;
  for (int batches = 0;; ++batches) {
    ASSERT_LE(batches, 10);
    auto next = fill_ticket_file_digests_after(after, 4);
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    after = (*next)->last_rowid;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto stored = text("SELECT document_key FROM archive_tickets WHERE ticket_record_id = ?1", ids[i]);
    EXPECT_EQ(text("SELECT file_digest FROM archive_tickets WHERE ticket_record_id = ?1", ids[i]),
              util::sha256_hex(fmt::format("%PDF-1.4 scanned {}", i)));
    if (!c.key_total) {
      EXPECT_EQ(stored, std::nullopt);
      continue;
    }
    const auto read = document_key_in_text(lines_text(invoice(c.number, *c.key_total, c.code)), c.type);
    ASSERT_TRUE(read);
    EXPECT_EQ(stored, read) << "the key the text reader gives the same document";
  }

  // The dining invoice re-sent rendered again is a copy of the older ticket;
  // another code with the same 8 digits is not.
  const auto anew = test_support::make_text_pdf(invoice("12345678", "100.00", "033001900111"), "20261218000009");
  auto copy = copy_of(seed_mail("uid-anew"), file("new/anew.pdf", anew));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ticket_record_id, ids[1]);
  EXPECT_FALSE(copy_of(seed_mail("uid-other"),
                       file("new/other.pdf", test_support::make_text_pdf(invoice("12345678", "100.00", "033001900222"),
                                                                         "20261218000010"))));
  // What the rows could not give is read from the files (scans here, which
  // give no text): marked so, nothing is left to fill.
  fill_keys_from_ticket_texts();
  for (auto lacking : {&tickets_lacking_file_keys, &tickets_lacking_document_keys}) {
    auto r = lacking();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
}

// Older railway tickets, air and ride itineraries, and invoices whose stored
// reading lacks their total, each a real PDF as the older version stored it
// (its typed row, no key, or a key of the older air form): the fill gives
// each the key the same file gets on arrival today, from its row where the
// row gives it, else from the file's own text; what gives no key is marked
// so and never read again, a file that cannot be read is left for the next
// start; two documents never share a key.
TEST_F(TicketCopiesTest, OlderTravelDocumentsTakeTheKeyTheirFileGetsOnArrival) {
  const auto railway = [](const std::string& number, const std::string& fare) {
    return std::vector<std::string>{"电子发票（铁路电子客票）", "发票号码: " + number, "开票日期: 2026年04月02日",
                                    "上海虹桥站 G124 北京南站", "2026年04月03日 09:00开 05车08A号 二等座",
                                    "票价: ￥" + fare, "电子客票号: 5432167890123456789012"};
  };
  const auto older = [](const std::string& eticket, const std::vector<std::string>& legs) {
    std::vector<std::string> lines = {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234"};
    lines.insert(lines.end(), legs.begin(), legs.end());
    lines.insert(lines.end(), {"票价: CNY 1,360.00 民航发展基金: 50.00", "合计: CNY 1,410.00",
                               "电子客票号码: " + eticket, "填开单位: 上海测试航空服务有限公司",
                               "填开日期: 2026-04-01"});
    return lines;
  };
  const std::string leg = "自 上海虹桥 SHA 至 北京首都 PEK MU5331 Y 08APR 0800";
  const std::vector<std::string> amap = {"高德地图-打车行程单", "申请日期：2026-04-11",
                                         "序号 服务商 车型 上车时间 城市 起点 终点 金额[元]",
                                         "1 曹操出行 经济型 2026-04-10 08:15 上海市 虹桥站 陆家嘴 45.60",
                                         "2 T3出行 经济型 2026-04-10 19:40 上海市 陆家嘴 虹桥站 50.90",
                                         "共2笔行程，合计96.50元"};
  struct Case {
    const char* what;
    const char* type;
    std::vector<std::string> lines;  // the file's text, none: a scan with the app's mark only
    std::string row;                 // the stored row, as SQL values after the ticket id
    bool keyed;                      // whether the file gets a key on arrival
    std::optional<std::string> kept_key = std::nullopt;  // a key kept before
    bool file_gone = false;
  };
  const std::vector<Case> cases = {
      {"a railway e-invoice, its fare stored with a mark", "火车票", railway("26319000000092000101", "626.00"),
       "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, invoice_number, total_amount) "
       "VALUES ('r-' || ?1, ?1, 'G124', '26319000000092000101', '¥626.00')",
       true},
      {"a paper railway ticket", "火车票", {"G124 上海虹桥站-北京南站 ¥626.00"},
       "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, invoice_number, total_amount) "
       "VALUES ('r-' || ?1, ?1, 'G124', 'E071234', '626.00')",
       false},
      {"an electronic air itinerary", "飞机行程单",
       {"电子发票（航空运输电子客票行程单）", "发票号码: 26319000000092000201", "开票日期: 2026年04月08日",
        "旅客姓名: 王五", "自 上海虹桥 SHA 至 北京首都 PEK MU5331 Y 2026-04-08 08:00", "电子客票号码: 7842345678900",
        "合计：1410.00"},
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, invoice_number, ticket_number, flight_number, "
       "departure_date, total_amount) VALUES ('f-' || ?1, ?1, '26319000000092000201', '7842345678900', 'MU5331', "
       "'2026-04-08', '1410.00')",
       true},
      {"an older itinerary by its flight row", "飞机行程单", older("7842345678981", {leg}),
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number, flight_number, departure_date, "
       "total_amount) VALUES ('f-' || ?1, ?1, '7842345678981', 'MU5331', '2026-04-08', '1410.00')",
       true},
      {"another, its key kept in the older form", "飞机行程单",
       older("7842345678985", {"自 上海虹桥 SHA 至 北京首都 PEK MU5337 Y 10APR 1400", "（改签）"}),
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number, flight_number, departure_date, "
       "total_amount) VALUES ('f-' || ?1, ?1, '7842345678985', 'MU5337', '2026-04-10', 'CNY 1,410.00')",
       true, "air-ticket:7842345678985|1410.00"},
      {"an older itinerary without a flight row", "飞机行程单", older("7842345678982", {leg}), "", true,
       "air-ticket:7842345678982|1410.00"},
      {"an older itinerary whose row took the serial number", "飞机行程单", older("7842345678983", {leg}),
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, invoice_number, ticket_number, flight_number, "
       "departure_date, total_amount) VALUES ('f-' || ?1, ?1, '5800123456', '7842345678983', 'MU5331', "
       "'2026-04-08', '1410.00')",
       true},
      {"an older round trip, its row of the first leg", "飞机行程单",
       older("7842345678984", {leg, "北京首都 PEK 至 上海虹桥 SHA MU5332 Y 12APR 1900"}),
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number, flight_number, departure_date, "
       "total_amount, description) VALUES ('f-' || ?1, ?1, '7842345678984', 'MU5331', '2026-04-08', '1410.00', "
       "'段2: 上海虹桥 SHA')",
       true},
      {"a ride itinerary with its rides stored", "网约车行程单", amap,
       "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json, total_amount) VALUES "
       "('i-' || ?1, ?1, '[{\"amount\":\"45.60\"}]', '¥96.50')",
       true},
      {"a ride itinerary with its rides stored, its file gone", "网约车行程单", amap,
       "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json, total_amount) VALUES "
       "('i-' || ?1, ?1, NULL, '¥96.50')",
       true, std::nullopt, true},
      {"a scan with the app's mark", "网约车行程单", {},
       "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id) VALUES ('i-' || ?1, ?1)", false},
      {"a dining invoice stored with its pre-tax total", "餐饮发票",
       {"电子发票（普通发票）", "发票号码: 26332000000092000301", "开票日期: 2026年04月09日",
        "销售方名称: 上海外滩测试餐饮有限公司", "合计 ¥433.96 ¥26.04", "价税合计（大写） 肆佰陆拾圆整 （小写）¥460.00"},
       "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_number, total_amount) VALUES "
       "('d-' || ?1, ?1, '26332000000092000301', '433.96')",
       true},
  };
  std::vector<std::string> ids, paths, arrival;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string bytes = c.lines.empty() ? test_support::make_scan_pdf("ride 0408 42.00", {"扫描全能王 创建"})
                                              : test_support::make_text_pdf(c.lines, fmt::format("202604120000{:02}", i));
    paths.push_back(file(fmt::format("travel/{}.pdf", i), bytes));
    // The key the same file gets on arrival today.
    arrival.push_back(ticket_file_keys(paths.back(), c.type).document_key.value_or(""));
    EXPECT_EQ(!arrival.back().empty(), c.keyed) << arrival.back();
    auto id = save_archive_ticket(seed_mail(fmt::format("uid-t{}", i)), fmt::format("{}.pdf", i), c.type, paths.back());
    ASSERT_TRUE(id && *id);
    ids.push_back(**id);
    auto g = manager_->connection().lock();
    if (!c.row.empty()) {
      auto r = g->execute(c.row, **id);
      ASSERT_TRUE(r) << r.error();
    }
    ASSERT_TRUE(g->execute("UPDATE archive_tickets SET document_key = ?1 WHERE ticket_record_id = ?2", c.kept_key, **id));
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].file_gone) fs::rename(paths[i], paths[i] + ".aside");
  auto lacking = tickets_lacking_document_keys();
  ASSERT_TRUE(lacking && *lacking);
  fill_missing_document_keys();
  std::set<std::string> keys;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto stored = text("SELECT document_key FROM archive_tickets WHERE ticket_record_id = ?1", ids[i]);
    if (c.file_gone) {
      EXPECT_EQ(stored, std::nullopt) << "left for the next start";
      continue;
    }
    EXPECT_EQ(stored.value_or("(none)"), arrival[i]) << "the key the file gets on arrival; \"\" for none";
    if (!arrival[i].empty()) EXPECT_TRUE(keys.insert(arrival[i]).second) << "two documents never share a key";
  }
  // The next start reads only the file that could not be read, and keys it.
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].file_gone) fs::rename(paths[i] + ".aside", paths[i]);
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (!cases[i].file_gone) fs::remove(paths[i]);
  fill_missing_document_keys();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(text("SELECT document_key FROM archive_tickets WHERE ticket_record_id = ?1", ids[i]).value_or("(none)"),
              arrival[i])
        << cases[i].what;
  lacking = tickets_lacking_document_keys();
  ASSERT_TRUE(lacking);
  EXPECT_FALSE(*lacking);
}

// A copy check waits for the fill that the start handed to a worker, from
// the moment it was handed over until it has run, or was dropped unrun.
TEST_F(TicketCopiesTest, ACopyCheckWaitsForTheFillHandedOverAtTheStart) {
  int told = 0;
  wait_for_ticket_file_digest_fill([&](const std::string&) { ++told; });
  EXPECT_EQ(told, 0) << "no fill under way";

  std::vector<std::function<void()>> handed;
  start_filling_missing_ticket_file_digests([&](std::function<void()> job) { handed.push_back(std::move(job)); });
  ASSERT_EQ(handed.size(), 1u);
  std::atomic<bool> waited{false};
  std::thread check([&] {
    wait_for_ticket_file_digest_fill([&](const std::string&) { ++told; });
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waited) << "the fill has not run yet";
  handed.front()();
  check.join();
  EXPECT_EQ(told, 1);

  start_filling_missing_ticket_file_digests([](std::function<void()>) {});  // dropped unrun
  told = 0;
  wait_for_ticket_file_digest_fill([&](const std::string&) { ++told; });
  EXPECT_EQ(told, 0);
}

// The waiting run's line: the count once the fill knows it, in thousands.
TEST(TicketFileFillLine, TellsHowFarTheFillHasCome) {
  const std::string waiting = "等待早先票据文件的摘要补全…";
  EXPECT_EQ(ticket_file_fill_wait_line({}), waiting) << "still counting";
  EXPECT_EQ(ticket_file_fill_wait_line({31200, 100018}), waiting + " 31,200/100,018");
  EXPECT_EQ(ticket_file_fill_wait_line({0, 999}), waiting + " 0/999");
  EXPECT_EQ(ticket_file_fill_wait_line({1000, 1000}), waiting + " 1,000/1,000");
  EXPECT_EQ(ticket_file_fill_wait_line({1200, 1000}), waiting + " 1,000/1,000") << "never past the total";
}

// A command holding the shared connection does not hold the fill up: while
// it holds it, the fill counts, reads the rows and the files, and a run
// waiting for it is told how far it has come, again and again; it writes
// once the command lets go, and then every digest is its file's.
TEST_F(TicketCopiesTest, TheFillReadsBesideACommandAndHoldsTheStoreOnlyToWrite) {
  constexpr int kTickets = 2500;
  const std::string mail = seed_mail("uid-many");
  const std::string first = file("many/0.pdf", "%PDF-1.4 many 0");
  ASSERT_TRUE(save_archive_ticket(mail, "0.pdf", "餐饮发票", first));
  for (int i = 1; i < kTickets; ++i) file(fmt::format("many/{}.pdf", i), fmt::format("%PDF-1.4 many {}", i));
  // The other tickets as the first, each with its own file, stored before
  // keys were kept.
  const auto columns = column("SELECT name FROM pragma_table_info('archive_tickets')");
  std::string names, values;
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + c;
    if (c == "ticket_record_id")
      values += (values.empty() ? "" : ", ") + std::string("'many-' || n");
    else if (c == "local_path")
      values += (values.empty() ? "" : ", ") + std::string("replace(local_path, '/0.pdf', '/' || n || '.pdf')");
    else if (c == "ticket_name")
      values += (values.empty() ? "" : ", ") + std::string("n || '.pdf'");
    else
      values += (values.empty() ? "" : ", ") + c;
  }
  exec(fmt::format("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < {}) "
                   "INSERT INTO archive_tickets ({}) SELECT {} FROM archive_tickets, k",
                   kTickets - 1, names, values));
  exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL");
  ASSERT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NULL"), kTickets);

  std::optional<db::SharedConnection::Guard> command(manager_->connection().lock());
  std::thread filler;
  start_filling_missing_ticket_file_digests([&](std::function<void()> job) { filler = std::thread(std::move(job)); });
  std::mutex m;
  std::vector<std::string> lines;
  std::thread waiter([&] {
    wait_for_ticket_file_digest_fill(
        [&](const std::string& line) {
          std::lock_guard<std::mutex> g(m);
          lines.push_back(line);
        },
        std::chrono::milliseconds(20));
  });
  const std::string counted = "等待早先票据文件的摘要补全… 0/2,500";
  const auto told = [&] {
    std::lock_guard<std::mutex> g(m);
    return std::count(lines.begin(), lines.end(), counted);
  };
  for (int i = 0; i < 1500 && told() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(told(), 3) << "counted and told again while the command holds the store";
  auto written = (*command)->query_int64("SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NOT NULL");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->value_or(-1), 0) << "nothing written while the command holds the store";
  command.reset();
  filler.join();
  waiter.join();

  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NULL"), 0);
  for (int i : {0, 1, 1999, 2000, kTickets - 1})
    EXPECT_EQ(text("SELECT file_digest FROM archive_tickets WHERE local_path = ?1",
                   (dir_ / fmt::format("many/{}.pdf", i)).string()),
              util::sha256_hex(fmt::format("%PDF-1.4 many {}", i)))
        << i;
  std::lock_guard<std::mutex> g(m);
  ASSERT_FALSE(lines.empty());
  std::uint64_t before = 0;
  for (const auto& line : lines) {
    if (line == "等待早先票据文件的摘要补全…") continue;  // before the count
    ASSERT_TRUE(line.starts_with("等待早先票据文件的摘要补全… ") && line.ends_with("/2,500")) << line;
    std::string done = line.substr(std::string("等待早先票据文件的摘要补全… ").size());
    done = done.substr(0, done.find('/'));
    std::erase(done, ',');
    const std::uint64_t n = std::stoull(done);
    EXPECT_GE(n, before) << line;
    before = n;
  }
}

}  // namespace
}  // namespace kvr::archive_record_service::test::copies
