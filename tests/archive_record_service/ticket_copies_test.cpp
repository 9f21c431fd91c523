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

#include <atomic>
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

// An itinerary has a key only where its text gives a ride (its pick-up
// time and amount, in the header or a row of the trip table): a scan whose
// only text is the scanner app's mark, a template or a footer line is the
// same text in every file of its kind, and such files are known by their
// bytes alone. Read from real PDFs, the scans image-only but for the mark.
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
// number) and its 合计 as the flight parser reads it; a reissue by its own
// number. Beside each, the neighbours that must keep another key.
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
  const auto older = [](const std::string& eticket, const std::string& total, const std::string& number = "") {
    std::vector<std::string> lines = {"航空运输电子客票行程单", "旅客姓名: 赵六 有效身份证件号码: 110101199001011234"};
    if (!number.empty()) lines.push_back("发票号码: " + number);
    lines.insert(lines.end(), {"自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00",
                               "票价: CNY 1,360.00 民航发展基金: 50.00", "合计: CNY " + total,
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
       "air-ticket:7812345678901|1410.00"},
      {"an older one of the same e-ticket number, another total", older("7812345678901", "1,510.00"), "飞机行程单",
       "air-ticket:7812345678901|1510.00"},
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

// An older ticket takes its invoice's key from its typed row, through the
// composer its text's reading uses (so a re-rendered invoice finds it),
// never by opening its file; what its text would give no invoice key gets
// none from its row either, and an itinerary is left to its bytes.
TEST_F(TicketCopiesTest, OlderInvoicesTakeTheKeyOfTheirTextFromTheirTypedRows) {
  struct Case {
    const char* what;
    const char* table;  // the typed row's table, or none
    const char* type;
    std::string code, number, total;
    bool keyed;                   // whether the same document's text gives it a key
    std::string read_total = "";  // the total its stored reading prints, if any
  };
  const std::vector<Case> cases = {
      {"a hotel invoice of 20 digits", "hotel_invoices", "酒店发票", "", "26332000000089000001", "1280.00", true},
      {"a dining invoice with code and 8 digits", "dining_invoices", "餐饮发票", "033001900111", "12345678", "100",
       true},
      {"a ride invoice, its total written short", "ride_hailing_invoices", "网约车发票", "", "26312000000089000002",
       "96.5", true},
      {"another invoice in a dining row", "dining_invoices", "其他票据", "", "26332000000089000003", "45.00", true},
      {"a dining row without its total, read where the reading prints it", "dining_invoices", "餐饮发票", "",
       "26332000000089000008", "", true, "368.00"},
      {"8 digits without a code", "dining_invoices", "餐饮发票", "", "12345679", "100.00", false},
      {"no total", "hotel_invoices", "酒店发票", "", "26332000000089000004", "", false},
      {"a total that is no number", "hotel_invoices", "酒店发票", "", "26332000000089000005", "¥12", false},
      {"a folio's invoice row", "hotel_invoices", "酒店水单", "", "26332000000089000006", "600.00", false},
      {"a ride itinerary", nullptr, "网约车行程单", "", "26312000000089000007", "38.20", false},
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
      if (!c.read_total.empty())
        ASSERT_TRUE(g->execute("UPDATE archive_tickets SET ocr_content = ?1 WHERE ticket_record_id = ?2",
                               lines_text(invoice(c.number, c.read_total, c.code)), **id));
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
    if (!c.keyed) {
      EXPECT_EQ(stored, std::nullopt);
      continue;
    }
    const std::string total = c.total.empty() ? c.read_total : ticket_classifier::format_amount_text(c.total);
    const auto read = document_key_in_text(lines_text(invoice(c.number, total, c.code)), c.type);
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
  // Once filled, nothing is left to fill.
  auto lacking = tickets_lacking_file_keys();
  ASSERT_TRUE(lacking) << lacking.error();
  EXPECT_FALSE(*lacking);
}

// A copy check waits for the fill that the start handed to a worker, from
// the moment it was handed over until it has run, or was dropped unrun.
TEST_F(TicketCopiesTest, ACopyCheckWaitsForTheFillHandedOverAtTheStart) {
  int told = 0;
  wait_for_ticket_file_digest_fill([&] { ++told; });
  EXPECT_EQ(told, 0) << "no fill under way";

  std::vector<std::function<void()>> handed;
  start_filling_missing_ticket_file_digests([&](std::function<void()> job) { handed.push_back(std::move(job)); });
  ASSERT_EQ(handed.size(), 1u);
  std::atomic<bool> waited{false};
  std::thread check([&] {
    wait_for_ticket_file_digest_fill([&] { ++told; });
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waited) << "the fill has not run yet";
  handed.front()();
  check.join();
  EXPECT_EQ(told, 1);

  start_filling_missing_ticket_file_digests([](std::function<void()>) {});  // dropped unrun
  told = 0;
  wait_for_ticket_file_digest_fill([&] { ++told; });
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace kvr::archive_record_service::test::copies
