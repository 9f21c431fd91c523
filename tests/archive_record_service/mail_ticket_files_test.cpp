// Whether a file of a mail is already one of the mail's tickets: real PDFs
// rendered anew (other creation date and identifier, the same invoice) in
// the printed layouts, files that cannot be read, and the save's own check
// on a real database.
#include "archive_record_service/mail_ticket_files.h"

#include "store_test_support.h"
#include "support/pdf_content_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kvr::archive_record_service::test {
namespace {

namespace fs = std::filesystem;

// An invoice's lines as the platforms print it: full-width brackets, the
// pre-tax row before the total.
std::vector<std::string> invoice_lines(const std::string& number, const std::string& total,
                                       const std::string& pre_tax = "1207.55") {
  return {"电子发票（普通发票）", "发票号码: " + number, "开票日期: 2026年11月02日", "销售方名称: 杭州湖滨测试酒店有限公司",
          "合计 ¥" + pre_tax + " ¥72.45", "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥" + total};
}

class MailTicketFilesTest : public StoreTest {
 protected:
  // A file in the test's folder; answers its path.
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // A rendered invoice: every render at another moment gives other bytes.
  static std::string rendered(const std::vector<std::string>& lines, int render) {
    return test_support::make_text_pdf(lines, fmt::format("20261217{:06}", render));
  }
};

// The mail's tickets: a live hotel invoice, a deleted one, a live file with
// no text, and a live invoice whose file is gone (its typed row empty).
// Each candidate, a new file beside them, is told by the first rule that
// meets it; a rule missing would answer another verdict.
TEST_F(MailTicketFilesTest, EachRuleTellsTheFileOfATicket) {
  const std::string live_pdf = rendered(invoice_lines("26332000000077101", "1280.00"), 1);
  const std::string gone_bytes = "%PDF-1.4\n%no text\n%%EOF\n";
  std::vector<MailTicketFile> tickets = {
      {"live", "a", "酒店发票", 0, file("mail/A.pdf", live_pdf), false, {}},
      {"deleted", "b", "酒店发票", 1, file("mail/B.pdf", rendered(invoice_lines("26332000000077102", "660.00"), 1)),
       true, {}},
      {"plain", "c", "其他票据", 2, file("mail/C.pdf", gone_bytes), false, {}},
  };
  struct Case {
    const char* name;
    std::string path;
    FileTicket verdict;
    const char* ticket;  // the ticket found
    TicketFound found;
  };
  const std::vector<Case> cases = {
      {"its own path", tickets[0].local_path, FileTicket::Live, "live", TicketFound::Path},
      {"the deleted ticket's path", tickets[1].local_path, FileTicket::Deleted, "deleted", TicketFound::Path},
      {"the same name in another case", file("moved/a.PDF", "other"), FileTicket::Live, "live", TicketFound::Name},
      {"the same bytes", file("new/1.pdf", gone_bytes), FileTicket::Live, "plain", TicketFound::Bytes},
      {"the live invoice rendered anew", file("new/2.pdf", rendered(invoice_lines("26332000000077101", "1280.00"), 2)),
       FileTicket::Live, "live", TicketFound::Invoice},
      {"the deleted invoice rendered anew",
       file("new/3.pdf", rendered(invoice_lines("26332000000077102", "660.00"), 3)), FileTicket::Deleted, "deleted",
       TicketFound::Invoice},
      {"the live invoice in ASCII brackets",
       file("new/4.pdf", test_support::make_text_pdf({"发票号码: 26332000000077101", "价税合计(大写) 壹仟贰佰捌拾圆整 (小写)¥1280.00"})),
       FileTicket::Live, "live", TicketFound::Invoice},
      {"another number", file("new/5.pdf", rendered(invoice_lines("26332000000077109", "1280.00"), 4)),
       FileTicket::New, "", TicketFound::Path},
      {"the same number with another total",
       file("new/6.pdf", rendered(invoice_lines("26332000000077101", "1290.00"), 5)), FileTicket::New, "",
       TicketFound::Path},
      {"no text, other bytes", file("new/7.pdf", "%PDF-1.4\n%other\n%%EOF\n"), FileTicket::New, "", TicketFound::Path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = judge_mail_file(tickets, c.path, "", "酒店发票");
    EXPECT_EQ(r.verdict, c.verdict);
    if (c.verdict == FileTicket::New) continue;
    EXPECT_EQ(r.ticket_record_id, c.ticket);
    EXPECT_EQ(r.found, c.found);
  }
  // A live ticket stands before a deleted one of the same invoice.
  tickets.push_back({"deleted-twin", "d", "酒店发票", 3, file("mail/D.pdf", live_pdf + " "), true, {}});
  EXPECT_EQ(judge_mail_file(tickets, cases[4].path, "", "酒店发票").ticket_record_id, "live");
}

// Documents that print another invoice's number, rendered anew beside the
// mail's ticket: only an invoice by its own marks matches an invoice, only a
// folio of the same folio number, hotel and dates matches a folio; every
// other pair is two documents.
TEST_F(MailTicketFilesTest, ADocumentQuotingAnInvoicesNumberIsNotThatInvoice) {
  const std::string n = "26332000000077101";
  const auto hotel_invoice = [&](const std::string& remark) {
    auto lines = invoice_lines(n, "1280.00");
    if (!remark.empty()) lines.push_back("备注: " + remark);
    return lines;
  };
  const std::vector<std::string> folio = {"酒店名称: 杭州湖滨测试酒店", "水单号: 88015555", "入住日期: 2026-10-31",
                                          "离店日期: 2026-11-02", "发票号码: " + n, "房费 640.00", "合计: 1280.00"};
  const std::vector<std::string> folio_related = {"杭州湖滨测试酒店 宾客账单", "水单号: 88015555", "入住日期: 2026-10-31",
                                                  "离店日期: 2026-11-02", "关联发票号码: " + n, "合计: 1280.00"};
  const std::vector<std::string> folio_dated = {"杭州湖滨测试酒店 宾客账单", "水单号: 88015555", "入住日期: 2026-10-31",
                                                "离店日期: 2026-11-02", "发票号码：" + n, "开票日期：2026年11月02日",
                                                "合计: 1280.00"};
  const std::vector<std::string> ride_invoice = {"电子发票（普通发票）", "发票号码: " + n, "开票日期: 2026年11月02日",
                                                 "项目名称 *运输服务*客运服务费", "价税合计（大写） 伍拾圆整 （小写）¥50.00"};
  const std::vector<std::string> itinerary = {"滴滴出行-行程单", "行程起止日期：2026-11-01至2026-11-02", "关联发票号码：" + n,
                                              "上车时间 2026-11-01 08:00 下车 虹桥站", "合计 50.00元"};
  const std::vector<std::string> reversal = {"电子发票（普通发票）", "被红冲蓝字数电发票号码：" + n,
                                             "发票号码: 26332000000077999", "开票日期: 2026年11月05日",
                                             "价税合计（大写） （负数）壹仟贰佰捌拾圆整 （小写）¥-1280.00"};
  const std::vector<std::string> air = {"电子发票（航空运输电子客票行程单）", "发票号码: 26312000000055501",
                                        "开票日期: 2026年11月01日", "旅客姓名: 王五", "合计: CNY 1180.00"};
  // The Crowne Plaza layout: folio number and dates on one coded line.
  const auto folio_of = [&](const std::string& number, const std::string& day) {
    return std::vector<std::string>{"深圳皇冠假日酒店", "Crowne Plaza Shenzhen",
                                    "F#:" + number + " NL:1203 FA:" + day + " FC:2026-11-02", "Mr. Wang Wei",
                                    "10/31/26 房费 640.00 CNY", "TOTAL CNY 1280.00"};
  };
  const auto no_number = std::vector<std::string>{"杭州湖滨测试酒店 宾客账单", "入住日期: 2026-10-31",
                                                  "离店日期: 2026-11-02", "房费 640.00"};
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::string stored_type;
    std::vector<std::string> candidate;
    std::string kind;
    FileTicket verdict;
  };
  const std::vector<Case> cases = {
      {"a folio printing its invoice's number", hotel_invoice(""), "酒店发票", folio, "酒店水单", FileTicket::New},
      {"the same folio, its kind unknown", hotel_invoice(""), "酒店发票", folio, "", FileTicket::New},
      {"an invoice after its folio", folio, "酒店水单", hotel_invoice(""), "酒店发票", FileTicket::New},
      {"a folio quoting the related invoice", hotel_invoice(""), "酒店发票", folio_related, "", FileTicket::New},
      {"a folio printing its invoice's number and date", hotel_invoice(""), "酒店发票", folio_dated, "",
       FileTicket::New},
      {"an invoice after its folio printing them", folio_dated, "酒店发票", hotel_invoice(""), "", FileTicket::New},
      {"a ride itinerary quoting its invoice", ride_invoice, "网约车发票", itinerary, "网约车发票", FileTicket::New},
      {"an invoice after its itinerary", itinerary, "网约车行程单", ride_invoice, "网约车发票", FileTicket::New},
      {"a red reversal after its invoice", hotel_invoice(""), "酒店发票", reversal, "酒店发票", FileTicket::New},
      {"an invoice after its reversal", reversal, "酒店发票", hotel_invoice(""), "酒店发票", FileTicket::New},
      {"the reversal rendered anew", reversal, "酒店发票", reversal, "酒店发票", FileTicket::Live},
      {"an invoice whose remarks print a folio number, anew", hotel_invoice("水单号 88015555 入住 2026-10-31 离店 2026-11-02"),
       "酒店发票", hotel_invoice("水单号 88015555 入住 2026-10-31 离店 2026-11-02"), "酒店发票", FileTicket::Live},
      {"an electronic air itinerary rendered anew", air, "飞机行程单", air, "飞机行程单", FileTicket::Live},
      {"a folio rendered anew", folio_of("88015555", "2026-10-31"), "酒店水单", folio_of("88015555", "2026-10-31"),
       "酒店水单", FileTicket::Live},
      {"a folio stored as an invoice, rendered anew", folio_of("88015555", "2026-10-31"), "酒店发票",
       folio_of("88015555", "2026-10-31"), "", FileTicket::Live},
      {"another folio number", folio_of("88015555", "2026-10-31"), "酒店水单", folio_of("88015556", "2026-10-31"),
       "酒店水单", FileTicket::New},
      {"the same folio number, other dates", folio_of("88015555", "2026-10-31"), "酒店水单",
       folio_of("88015555", "2026-10-30"), "酒店水单", FileTicket::New},
      {"folios without a folio number", no_number, "酒店水单", no_number, "酒店水单", FileTicket::New},
  };
  int render = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++render;
    const std::vector<MailTicketFile> tickets = {
        {"t", "a", c.stored_type, 0, file(fmt::format("mail/{}.pdf", render), rendered(c.stored, 2 * render)), false, {}}};
    const auto r = judge_mail_file(tickets, file(fmt::format("new/c{}.pdf", render), rendered(c.candidate, 2 * render + 1)),
                                   "", c.kind);
    EXPECT_EQ(r.verdict, c.verdict);
  }
  // A stored reversal read by the recogniser (no text, its typed row's total
  // negative) is not the invoice either.
  const std::string scan = file("mail/scan.pdf", "%PDF-1.4\n%scan\n%%EOF\n");
  const std::vector<MailTicketFile> typed = {{"t", "a", "酒店发票", 0, scan, false, {std::nullopt, n, "-1280.00"}}};
  EXPECT_EQ(judge_mail_file(typed, file("new/blue.pdf", rendered(hotel_invoice(""), 99)), "", "酒店发票").verdict,
            FileTicket::New);
}

// Air itineraries beside the mail's itinerary, in the older form (填开日期,
// the total as 合计 CNY) and the electronic one (开票日期): one rendered anew
// is the same document by its own 发票号码 (its code beside an 8-digit one)
// and its total read on both, or, for older ones printing no number, their
// e-ticket number, flights (each by its number and day) and total; otherwise
// the e-ticket number, a total unread or another document with that number
// tell nothing.
TEST_F(MailTicketFilesTest, AnAirItineraryIsKnownByItsOwnNumberAndTotal) {
  const auto older = [](const std::string& number, const std::string& total, const std::string& eticket,
                        const std::string& code = "",
                        const std::string& leg = "自 杭州萧山 HGH 至 北京首都 PEK CA1701 Y 2026-11-01 08:00") {
    std::vector<std::string> lines = {"航空运输电子客票行程单", "旅客姓名: 王五 有效身份证件号码: 110101199001011234"};
    if (!code.empty()) lines.push_back("发票代码: " + code);
    if (!number.empty()) lines.push_back("发票号码: " + number);
    lines.insert(lines.end(), {leg,
                               "票价: CNY 1130.00 民航发展基金: 50.00", total.empty() ? "合计:" : "合计: CNY " + total,
                               "电子客票号码: " + eticket, "填开单位: 杭州测试航空服务有限公司", "填开日期: 2026-11-01"});
    return lines;
  };
  const std::vector<std::string> electronic = {"电子发票（航空运输电子客票行程单）", "发票号码: 26312000000055501",
                                               "开票日期: 2026年11月01日", "旅客姓名: 王五", "合计: CNY 1180.00"};
  const auto electronic_of = [&](const std::string& eticket) {
    auto lines = electronic;
    lines.push_back("电子客票号码: " + eticket);
    return lines;
  };
  const std::vector<std::string> hotel = invoice_lines("2633100012", "1180.00");
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> candidate;
    FileTicket verdict;
  };
  const std::vector<Case> cases = {
      {"the older form rendered anew", older("2633100012", "1180.00", "9991234567890"),
       older("2633100012", "1180.00", "9991234567890"), FileTicket::Live},
      {"the electronic form rendered anew", electronic, electronic, FileTicket::Live},
      {"another number, the same total and e-ticket number", older("2633100012", "1180.00", "9991234567890"),
       older("2633100013", "1180.00", "9991234567890"), FileTicket::New},
      {"the same number, another total", older("2633100012", "1180.00", "9991234567890"),
       older("2633100012", "1380.00", "9991234567890"), FileTicket::New},
      {"no total read on one side", older("2633100012", "1180.00", "9991234567890"),
       older("2633100012", "", "9991234567890"), FileTicket::New},
      {"an 8-digit number with the same code", older("07331529", "1180.00", "9991234567890", "033002100611"),
       older("07331529", "1180.00", "9991234567890", "033002100611"), FileTicket::Live},
      {"an 8-digit number with another code", older("07331529", "1180.00", "9991234567890", "033002100611"),
       older("07331529", "1180.00", "9991234567890", "033002100612"), FileTicket::New},
      {"an 8-digit number with no code on one side", older("07331529", "1180.00", "9991234567890", "033002100611"),
       older("07331529", "1180.00", "9991234567890"), FileTicket::New},
      {"an 8-digit number with no code on either side", older("07331529", "1180.00", "9991234567890"),
       older("07331529", "1180.00", "9991234567890"), FileTicket::New},
      {"a longer number, a code printed on one side only", older("2633100012", "1180.00", "9991234567890", "033002100611"),
       older("2633100012", "1180.00", "9991234567890"), FileTicket::Live},
      {"an older one printing no number, rendered anew", older("", "1180.00", "9991234567890"),
       older("", "1180.00", "9991234567890"), FileTicket::Live},
      {"printing no number, another e-ticket number", older("", "1180.00", "9991234567890"),
       older("", "1180.00", "9991234567891"), FileTicket::New},
      {"printing no number, another total", older("", "1180.00", "9991234567890"), older("", "1380.00", "9991234567890"),
       FileTicket::New},
      {"printing no number, its change to another flight", older("", "1180.00", "9991234567890"),
       older("", "1180.00", "9991234567890", "", "（改签） 自 杭州萧山 HGH 至 北京首都 PEK CA1705 Y 03NOV 1400"),
       FileTicket::New},
      {"printing no number, its change to another class on the flight and day", older("", "1180.00", "9991234567890"),
       older("", "1180.00", "9991234567890", "", "自 杭州萧山 HGH 至 北京首都 PEK CA1701 F 01NOV 0800"),
       FileTicket::Live},
      {"printing no number, no flight read on either side",
       older("", "1180.00", "9991234567890", "", "自 杭州萧山 至 北京首都"),
       older("", "1180.00", "9991234567890", "", "自 杭州萧山 至 北京首都"), FileTicket::New},
      {"printing no number against one printing its number", older("2633100012", "1180.00", "9991234567890"),
       older("", "1180.00", "9991234567890"), FileTicket::New},
      {"an older one against an electronic one of its e-ticket", older("", "1180.00", "9991234567890"),
       electronic_of("9991234567890"), FileTicket::New},
      {"an invoice of the itinerary's number", hotel, older("2633100012", "1180.00", "9991234567890"),
       FileTicket::New},
      {"an itinerary after an invoice of its number", older("2633100012", "1180.00", "9991234567890"), hotel,
       FileTicket::New},
  };
  int render = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++render;
    const std::vector<MailTicketFile> tickets = {
        {"t", "a", "飞机行程单", 0, file(fmt::format("mail/air{}.pdf", render), rendered(c.stored, 2 * render)), false, {}}};
    const auto r = judge_mail_file(
        tickets, file(fmt::format("new/c-air{}.pdf", render), rendered(c.candidate, 2 * render + 1)), "", "飞机行程单");
    EXPECT_EQ(r.verdict, c.verdict);
  }
}

// A ticket whose file cannot be read: a candidate naming an invoice cannot
// be told from it where it is of the same kind (or the kind is unknown) and
// its typed row holds no invoice; its typed row decides where it holds one;
// a candidate whose text names no invoice is new by its bytes.
TEST_F(MailTicketFilesTest, AnUnreadableTicketFileLeavesAnInvoiceUndecided) {
  const std::string candidate = file("new/x.pdf", rendered(invoice_lines("26332000000077101", "1280.00"), 7));
  const std::string no_key = file("new/y.pdf", "%PDF-1.4\n%no key\n%%EOF\n");
  const std::string gone = (dir_ / "mail" / "gone.pdf").string();
  const InvoiceKey same_typed{std::nullopt, "26332000000077101", "1280.00"};
  const InvoiceKey other_typed{std::nullopt, "26332000000077105", "880.00"};
  struct Case {
    const char* name;
    std::string type;
    InvoiceKey typed;
    std::string path;
    std::string kind;
    FileTicket verdict;
  };
  const std::vector<Case> cases = {
      {"same kind", "酒店发票", {}, candidate, "酒店发票", FileTicket::Undecided},
      {"kind unknown", "酒店发票", {}, candidate, "", FileTicket::Undecided},
      {"the stored kind unknown", "其他票据", {}, candidate, "酒店发票", FileTicket::Undecided},
      {"another invoice kind (a type corrected)", "餐饮发票", {}, candidate, "酒店发票", FileTicket::Undecided},
      {"a folio", "酒店水单", {}, candidate, "酒店发票", FileTicket::New},
      {"an itinerary", "网约车行程单", {}, candidate, "网约车发票", FileTicket::New},
      {"its typed row holds the invoice", "酒店发票", same_typed, candidate, "酒店发票", FileTicket::Live},
      {"its typed row holds another", "酒店发票", other_typed, candidate, "酒店发票", FileTicket::New},
      {"the candidate names no invoice", "酒店发票", {}, no_key, "酒店发票", FileTicket::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MailTicketFile> tickets = {{"t", "a", c.type, 0, gone, false, c.typed}};
    const auto r = judge_mail_file(tickets, c.path, "", c.kind);
    EXPECT_EQ(r.verdict, c.verdict);
    if (r.verdict == FileTicket::Undecided) EXPECT_EQ(r.local_path, gone);
  }
}

// Through the database: the reader before a new ticket sees the mail's live
// and deleted tickets (and the typed row of one), the save's own check only
// the deleted ones: a deleted invoice rendered anew is not saved again, and
// a file that cannot be told from a deleted ticket's unreadable file fails
// the save.
TEST_F(MailTicketFilesTest, TheSaveAndTheReaderBeforeItMeetTheMailsTickets) {
  const std::string mail = seed_mail();
  const std::string other_mail = seed_mail("uid-2");
  const auto a = file("mail/A.pdf", rendered(invoice_lines("26332000000077101", "1280.00"), 1));
  const auto b = file("mail/B.pdf", rendered(invoice_lines("26332000000077102", "660.00"), 1));
  auto ta = save_archive_ticket(mail, "A.pdf", "酒店发票", a);
  auto tb = save_archive_ticket(mail, "B.pdf", "酒店发票", b);
  ASSERT_TRUE(ta && *ta && tb && *tb);
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + **tb + "'");

  const auto a_again = file("new/A-1.pdf", rendered(invoice_lines("26332000000077101", "1280.00"), 2));
  const auto b_again = file("new/B-1.pdf", rendered(invoice_lines("26332000000077102", "660.00"), 2));
  auto before_a = ticket_of_new_mail_file(mail, a_again, "酒店发票");
  auto before_b = ticket_of_new_mail_file(mail, b_again, "酒店发票");
  ASSERT_TRUE(before_a && before_b);
  EXPECT_EQ(before_a->verdict, FileTicket::Live);
  EXPECT_EQ(before_a->local_path, a);
  EXPECT_EQ(before_b->verdict, FileTicket::Deleted);
  EXPECT_EQ(before_b->ticket_record_id, **tb);
  // Another mail's tickets are none of this one's.
  auto elsewhere = ticket_of_new_mail_file(other_mail, b_again, "酒店发票");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->verdict, FileTicket::New);

  auto saved_b = save_archive_ticket(mail, "B-1.pdf", "酒店发票", b_again);
  ASSERT_TRUE(saved_b) << saved_b.error();
  EXPECT_FALSE(*saved_b) << "the deleted invoice stays deleted";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);

  // The deleted ticket's file gone, its typed row empty: a new invoice of
  // the mail cannot be told from it, and the save fails with the cause.
  fs::remove(b);
  const auto c = file("new/C.pdf", rendered(invoice_lines("26332000000077103", "880.00"), 3));
  auto saved_c = save_archive_ticket(mail, "C.pdf", "酒店发票", c);
  ASSERT_FALSE(saved_c);
  EXPECT_NE(saved_c.error().find(b), std::string::npos) << saved_c.error();
  // Its typed row holding its invoice decides instead.
  exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number, total_amount) VALUES ('h', '" + **tb +
       "', '26332000000077102', '660.00')");
  auto saved_c_now = save_archive_ticket(mail, "C.pdf", "酒店发票", c);
  ASSERT_TRUE(saved_c_now) << saved_c_now.error();
  EXPECT_TRUE(*saved_c_now);
  auto b_by_row = ticket_of_new_mail_file(mail, b_again, "酒店发票");
  ASSERT_TRUE(b_by_row);
  EXPECT_EQ(b_by_row->verdict, FileTicket::Deleted) << "read from the typed row";
}

}  // namespace
}  // namespace kvr::archive_record_service::test
