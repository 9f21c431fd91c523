// A document re-sent in another mail: its own key read from its text, the
// look-up of another mail's ticket by digest or key on a real database, the
// hand-over when the first mail goes, and the digests of older tickets
// filled batch by batch.
#include "archive_record_service/ticket_copies.h"

#include "archive_record_service/archive_soft_delete.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/mail_ticket_files.h"
#include "store_test_support.h"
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
TEST(DocumentKey, AnInvoiceByItsFullNumberOrCodeAndNumberWithItsTotal) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* kind;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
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

// The look-up on a real database: by the same bytes, by the invoice
// rendered anew, live tickets before deleted ones, tickets of live mails
// only, never the mail's own ticket or a folio, and a file already a ticket
// stays that ticket.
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

  // The mail's own file again, a file already a ticket, a folio: no copy.
  EXPECT_FALSE(copy_of(first, file("a/again.pdf", pdf)));
  const std::string own = ticket(later, file("b/own.pdf", test_support::make_text_pdf(
                                                              invoice("26332000000084000009", "12.00"), "20261218000003")));
  EXPECT_FALSE(copy_of(later, text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = '" + own + "'")
                                  .value_or("")));
  EXPECT_FALSE(copy_of(later, file("b/folio.pdf", pdf), "酒店水单"));

  // The first deleted by the user: the copy is of a deleted ticket. Gone
  // with its mail: no copy, and the old record goes.
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + original + "'");
  auto of_deleted = copy_of(later, dir_ / "b/same.pdf");
  ASSERT_TRUE(of_deleted);
  EXPECT_TRUE(of_deleted->deleted);
  exec("UPDATE archive_emails SET deleted_at = CURRENT_TIMESTAMP WHERE email_record_id = '" + first + "'");
  EXPECT_FALSE(copy_of(later, dir_ / "b/same.pdf"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_ticket_copies WHERE local_path LIKE '%same.pdf'"), 0);
}

// Live tickets before deleted ones, then the earliest; a folio of another
// mail is never the first ticket of a file, even of the same bytes.
TEST_F(TicketCopiesTest, TheLiveTicketBeforeADeletedOneAndNeverAFolio) {
  const auto pdf = test_support::make_text_pdf(invoice("26332000000086000001", "368.00"), "20261218000001");
  const std::string deleted = ticket(seed_mail("uid-1"), file("a/1.pdf", pdf));
  const std::string live = ticket(seed_mail("uid-2"), file("b/2.pdf", pdf));
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + deleted + "'");
  auto copy = copy_of(seed_mail("uid-3"), file("c/3.pdf", pdf));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ticket_record_id, live);

  const auto folio_bytes = std::string("%PDF-1.4 folio bytes");
  ticket(seed_mail("uid-4"), file("d/folio.pdf", folio_bytes), "酒店水单");
  EXPECT_FALSE(copy_of(seed_mail("uid-5"), file("e/same.pdf", folio_bytes), "酒店发票"));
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
  exec("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + deleted + "'");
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
