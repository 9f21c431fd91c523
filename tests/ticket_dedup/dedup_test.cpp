/*
 * Exercises the folio clean-ups, the duplicate query for one stay, invoice number extraction, line
 * similarity and the duplicate check for a single ticket. The folio tests seed rows through the
 * fixture, run a clean-up and compare the rows still live, the id lists kept in the stays and the
 * archive tickets. Which copy survives depends on the clean-up: the earliest created, the first
 * listed in a stay, or the one a stay links to. The ticket check runs a table of cases against one
 * shared set of rows, so a row added there can change several outcomes.
 */
#include "archive_record_service/duplicate_tickets.h"
#include "ticket_dedup/folio_cleanup.h"
#include "ticket_dedup/folio_duplicates.h"
#include "ticket_dedup/ticket_duplicate_check.h"

#include "hotel_stay/stay_test_support.h"
#include "ticket_store/hotel_folio_store.h"

#include <gtest/gtest.h>

namespace kvr::ticket_dedup {
namespace {

using V = std::vector<std::string>;
using hotel_stay::test::OptText;

// The expectations rely on every added folio having an archive ticket named t- plus the folio id,
// for example t-b for b.
class Dedup : public hotel_stay::test::StayTest {
 protected:
  // A folio with all seven identifying fields set (room and amount may vary).
  void folio(const std::string& id, const std::string& created, const OptText& room = "801",
             const OptText& amount = "300.00", const OptText& charges = std::nullopt) {
    add_folio(id, "某酒店", "2024-05-01", "2024-05-03", "N1", amount, created);
    auto g = manager_->connection().lock();
    // Room and charges are not among the values handed to add_folio, so they are written
    // afterwards. A failing ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(g->execute("UPDATE hotel_folios SET room_number = ?1, charges_json = ?2 WHERE folio_id = ?3", room,
                           charges, id));
  }
  V live_folios() { return column("SELECT folio_id FROM hotel_folios WHERE deleted_at IS NULL ORDER BY folio_id"); }
};

TEST_F(Dedup, DetectAndRemoveDuplicateFolioSets) {
  folio("a", "2024-05-02 08:00:00");
  folio("b", "2024-05-01 23:59:59");
  folio("c", "2024-05-03 00:00:00");
  folio("d", "2024-05-01 00:00:00");
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'd'");  // soft-deleted: no member
  // Amount 1 keeps these two out of the group of a, b and c, so only the room, NULL against '',
  // can decide whether they pair up.
  folio("nullroom1", "2024-01-01 00:00:00", std::nullopt, "1");
  folio("emptyroom", "2024-01-01 00:00:00", "", "1");
  // x has no folio row, and the list carries stray blanks and an empty entry; the rewritten list
  // below shows what becomes of each.
  add_stay("s1", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, " a, x ,,c");
  add_stay("s2", "某酒店", std::nullopt, std::nullopt, std::nullopt, "i1", "b");

  auto found = detect_duplicate_folios();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);  // NULL and '' rooms differ in the database grouping
  // Of the live copies b has the smallest created_at. The row d is older still, but it is already
  // soft-deleted.
  EXPECT_EQ(found->front().keep_folio_id, "b");
  EXPECT_EQ(found->front().removed_count, 2u);
  auto j = to_json(*found);
  // The JSON list holds the kept folio as well as the removed ones: 1 + 2 = 3.
  EXPECT_EQ(j[0]["duplicate_folios"].size(), 3u);
  EXPECT_EQ(j[0]["duplicate_folios"][0].begin().key(), "folio_id");

  // Only folios listed in s1 are compared, so b, the earliest overall, plays no part and a (May 2)
  // wins over c (May 3).
  auto in_stay = check_duplicate_folios_in_stay("s1");
  ASSERT_TRUE(in_stay) << in_stay.error();
  ASSERT_EQ(in_stay->size(), 1u);
  EXPECT_EQ(in_stay->front().keep_folio_id, "a");
  EXPECT_EQ(in_stay->front().removed_count, 1u);
  // An unknown stay id gives an empty result, not an error.
  auto nothing = check_duplicate_folios_in_stay("no-stay");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  auto removed = auto_deduplicate_folios();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(live_folios(), (V{"b", "emptyroom", "nullroom1"}));
  // The removed a and c leave the list and their keeper b is appended once. The unknown id x
  // stays, while blanks and the empty entry disappear.
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "x,b");
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), std::nullopt);
  EXPECT_EQ(stay_field("s2", "related_folio_ids"), "b");
  // The removed folios' tickets go with them; d was deleted by hand, not here.
  EXPECT_EQ(column("SELECT ticket_record_id FROM archive_tickets WHERE deleted_at IS NULL ORDER BY 1"),
            (V{"t-b", "t-d", "t-emptyroom", "t-nullroom1"}));
  // Repeating the clean-up must change nothing, since the first run left no group with two live
  // members.
  auto second = auto_deduplicate_folios();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  auto none = detect_duplicate_folios();
  ASSERT_TRUE(none);
  EXPECT_EQ(to_json(*none).dump(), "[]");
}

// Unlike the database-wide grouping, this check puts a NULL room and an empty one in the same
// group; n wins because it was created a day before e.
TEST_F(Dedup, InStayCheckTreatsAbsentAndEmptyAlike) {
  folio("n", "2024-01-01 00:00:00", std::nullopt);
  folio("e", "2024-01-02 00:00:00", "");
  add_stay("s", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "n,e");
  auto groups = check_duplicate_folios_in_stay("s");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().keep_folio_id, "n");
}

TEST_F(Dedup, CopiesInsideAStayByTitleChargesAndAmount) {
  // With an invoice total equal to the amount the first listed copy remains.
  add_invoice("i1", "某酒店", "2024-05-01", "1,280.00");
  folio("late", "2024-05-02 00:00:00", "801", "1280");
  folio("early", "2024-05-01 00:00:00", "801", "1,280.00");
  folio("other", "2024-05-01 00:00:00", "801", "1280", "[[\"房费\",\"1280\"]]");
  // Amounts compare by value, so 1280 matches 1,280.00. The invoice total is equal too, so late
  // stays for being listed first although early is older. The charges set other apart, and gone
  // has no row and drops out of the rewritten list.
  add_stay("s1", "某酒店", std::nullopt, std::nullopt, std::nullopt, "i1", "late,early,other,gone");
  // Without invoices the earliest copy remains.
  add_stay("s2", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x2,x1");
  folio("x2", "2024-06-02 00:00:00", "902", "300");
  folio("x1", "2024-06-01 00:00:00", "902", "300.0");
  // The function works on the connection it is given, so the caller has to supply the transaction.
  auto n = in_transaction([&](util::sqlite::Connection& c) { return dedupe_folios_by_stay(c); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "late,other");
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), "i1");
  EXPECT_EQ(stay_field("s2", "related_folio_ids"), "x1");
  EXPECT_EQ(shortest_decimal_text(300.0), "300");
  EXPECT_EQ(shortest_decimal_text(300.5), "300.5");
  // Large values are written out in full digits, never with an exponent.
  EXPECT_EQ(shortest_decimal_text(1e21), "1000000000000000000000");
}

TEST_F(Dedup, UnlinkedCopiesGoLinkedOnesStay) {
  // Sets the hash directly, so the groups below do not depend on how a real hash is computed. The
  // folio number is cleared for every row, so this test covers only folios without one.
  auto set_hash = [&](const char* id, const char* hash) {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(g->execute("UPDATE hotel_folios SET content_hash = ?1, folio_number = NULL WHERE folio_id = ?2", hash, id));
  };
  folio("old", "2024-01-01 00:00:00");
  folio("linked", "2024-01-02 00:00:00");
  folio("solo1", "2024-01-01 00:00:00", "1", "1");
  folio("solo2", "2024-01-03 00:00:00", "1", "1");
  folio("case", "2024-01-03 00:00:00", "1", "1");
  set_hash("old", "h1");
  set_hash("linked", "h1");
  set_hash("solo1", "h2");
  set_hash("solo2", "h2");
  set_hash("case", "H2");
  add_stay("s", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "linked");
  // In group h1 the link outranks age: linked stays though old is a day older. In h2 nothing is
  // linked, so the earlier solo1 stays. Hashes compare case-sensitively, which leaves H2 alone in
  // its group.
  auto n = cleanup_redundant_folios();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(live_folios(), (V{"case", "linked", "solo1"}));
}

// A folio removed by any of the three clean-ups takes its folio ticket with it
// (no live ticket without its folio), unless the ticket is not a folio ticket.
TEST_F(Dedup, RedundantFoliosTakeOnlyTheirOwnFolioTickets) {
  folio("x2", "2024-06-02 00:00:00", "902", "300");
  folio("x1", "2024-06-01 00:00:00", "902", "300.0");
  add_stay("s2", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x2,x1");
  auto n = in_transaction([&](util::sqlite::Connection& c) { return dedupe_folios_by_stay(c); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);

  for (const char* id : {"linked", "dup", "typed"}) folio(id, "2024-01-01 00:00:00", "1", "1");
  for (const char* sql : {"UPDATE hotel_folios SET folio_number = NULL",
                          "UPDATE hotel_folios SET content_hash = 'h1' WHERE folio_id IN ('linked', 'dup', 'typed')",
                          "UPDATE archive_tickets SET ticket_type = '酒店发票' WHERE ticket_record_id = 't-typed'"})
    exec(sql);
  add_stay("s", "某酒店", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "linked");
  // dup and typed both go because linked is in a stay. Only t-dup is removed with its folio;
  // t-typed was turned into an invoice ticket and stays live.
  auto m = cleanup_redundant_folios();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, 2u);
  EXPECT_EQ(live_folios(), (V{"linked", "x1"}));
  EXPECT_EQ(column("SELECT ticket_record_id FROM archive_tickets WHERE deleted_at IS NULL ORDER BY 1"),
            (V{"t-linked", "t-typed", "t-x1"}));

  folio("p1", "2024-07-01 00:00:00", "703", "5");
  folio("p2", "2024-07-02 00:00:00", "703", "5");
  folio("p3", "2024-07-03 00:00:00", "703", "5");
  exec("UPDATE archive_tickets SET ticket_type = '酒店发票' WHERE ticket_record_id = 't-p3'");
  // Of the three equal copies p1 is the earliest. p2 takes its ticket with it, while t-p3 outlives
  // p3 because of its changed type.
  auto identical = auto_deduplicate_folios();
  ASSERT_TRUE(identical) << identical.error();
  EXPECT_EQ(identical->first, 2u);
  EXPECT_EQ(live_folios(), (V{"linked", "p1", "x1"}));
  EXPECT_EQ(column("SELECT ticket_record_id FROM archive_tickets WHERE deleted_at IS NULL ORDER BY 1"),
            (V{"t-linked", "t-p1", "t-p3", "t-typed", "t-x1"}));
}

TEST(InvoiceNumbers, LabelsThenTheUnlabelledRun) {
  // A label without a usable number is passed over: 1234567 has only 7 digits, so the standalone
  // 8-digit run 20240501 is taken instead. A labelled number may have 25 digits, but an unlabelled
  // run of 21 is refused.
  struct {
    const char* text;
    std::optional<std::string> number;
  } cases[] = {
      {"发票号码：12345678", "12345678"},
      {"发票代码: 011001900111\n发票号码: 87654321", "87654321"},
      {"发票号码 金额\n发票号码：24110000000012345678", "24110000000012345678"},
      {"发票号码: 1234567 开票 20240501 日期", "20240501"},
      {"票号:1234567890123456789012345", "1234567890123456789012345"},
      {"金额 123456789012345678901 元", std::nullopt},   // 21 digits
      {"中文12345678901234567890", std::nullopt},          // glued to CJK text
      {"号 １２３４５６７８ 号", "１２３４５６７８"},         // full-width digits
      {"发票号码：\u3000 23456789", "23456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_record_service::extract_invoice_number(c.text), c.number) << c.text;
  // Lines are trimmed and compared as sets, shared over total: A to D are shared and E and F are
  // not, so 4 / 6.
  EXPECT_DOUBLE_EQ(archive_record_service::line_set_similarity("A\nB\nC\nD\nE", "A\r\nB\n C\nD\nF"), 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(archive_record_service::line_set_similarity("A\nB\nC\nD", "A\nB\nC\nD\nE"), 0.8);
  // Blank lines do not count, which leaves one side empty; the result is then 0 rather than a
  // division by zero.
  EXPECT_DOUBLE_EQ(archive_record_service::line_set_similarity(" \n\n", "A"), 0.0);
}

TEST_F(Dedup, TicketDuplicateRules) {
  const std::string ocr = "电子发票\n发票号码：24110000000012345678\n北京南-上海虹桥\n二等座\n张三";
  add_ticket("train-old", "e1", "火车票");
  exec("UPDATE archive_tickets SET ocr_content = '" + ocr + "' WHERE ticket_record_id = 'train-old'");
  add_invoice("hotel-inv", "某酒店", "2024-05-01", "1");  // invoice number = its id, ticket t-hotel-inv
  folio("f1", "2024-01-01 00:00:00");
  // The digest covers only the four fields set here, although the row also has a room and a folio
  // number. The folio case below can therefore match only through the stored hash, not through the
  // columns.
  exec("UPDATE hotel_folios SET content_hash = '" +
       ticket_store::saved_folio_content_hash([&] {
         db::HotelFolioRow f;
         f.hotel_name = "某酒店";
         f.check_in_date = "2024-05-01";
         f.check_out_date = "2024-05-03";
         f.total_amount = "300.00";
         return f;
       }()) +
       "' WHERE folio_id = 'f1'");
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'f1'");
  // One 8-digit number under a ride-hailing and a dining invoice's codes.
  add_ticket("t-ride", "e1", "网约车发票");
  // Shares its number with the ride-hailing invoice, so a lookup that mixed up the two tables
  // would report the wrong ticket.
  add_ticket("t-dining", "e1", "餐饮发票");
  add_ticket("t-dining-gone", "e1", "餐饮发票");
  exec("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number) "
       "VALUES ('r1', 't-ride', 'R1', '00012345');"
       "INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, deleted_at) "
       "VALUES ('d1', 't-dining', 'D1', '00012345', NULL), ('d2', 't-dining-gone', NULL, '00067890', '2024-01-01')");

  using F = std::map<std::string, std::string>;
  struct Case {
    // The ticket being checked, which must not match itself; new stands for an id that has no row.
    const char* self;
    const char* type;
    // A missing key and an empty value differ: a hotel invoice without invoice_code is an error,
    // while an empty code is accepted and matches only as a code of its own.
    F fields;
    std::optional<std::string> error;
    std::optional<std::string> duplicate_of;
    // Can be set without a duplicate, as for an unsupported type. It quotes the number as entered:
    // " 00012345 " is matched trimmed, but its blanks remain in the text.
    std::optional<std::string> message;
  } cases[] = {
      {"new", "火车票", F{}, "缺少 ocr_content 字段", {}, {}},
      {"new", "火车票", F{{"ocr_content", ocr + "\n"}}, {}, "train-old", "相同发票号码的火车票已存在"},
      {"train-old", "火车票", F{{"ocr_content", ocr}}, {}, {}, {}},
      {"new", "酒店发票", F{{"invoice_number", "x"}}, "缺少 invoice_code 字段", {}, {}},
      {"new", "酒店发票", F{{"invoice_code", "C"}, {"invoice_number", "hotel-inv"}}, {}, "t-hotel-inv",
       "发票号码 hotel-inv 已存在"},
      {"t-hotel-inv", "酒店发票", F{{"invoice_code", "C"}, {"invoice_number", "hotel-inv"}}, {}, {}, {}},
      // The same number under another code, or under none, is another invoice.
      {"new", "酒店发票", F{{"invoice_code", "D"}, {"invoice_number", "hotel-inv"}}, {}, {}, {}},
      {"new", "酒店发票", F{{"invoice_code", ""}, {"invoice_number", "hotel-inv"}}, {}, {}, {}},
      {"new", "网约车发票", F{{"invoice_code", "1"}, {"invoice_number", "hotel-inv"}}, {}, {}, {}},
      {"new", "网约车发票", F{{"invoice_code", "R1"}, {"invoice_number", "00012345"}}, {}, "t-ride",
       "发票号码 00012345 已存在"},
      {"new", "网约车发票", F{{"invoice_code", "R2"}, {"invoice_number", "00012345"}}, {}, {}, {}},
      {"new", "餐饮发票", F{{"invoice_code", "D1"}, {"invoice_number", "00012345"}}, {}, "t-dining",
       "发票号码 00012345 已存在"},
      {"new", "餐饮发票", F{{"invoice_code", "D2"}, {"invoice_number", "00012345"}}, {}, {}, {}},
      // Without a code (what the page sends) the number alone finds the
      // invoice, whatever its stored code; the ticket itself and a
      // soft-deleted invoice are no duplicates.
      {"new", "餐饮发票", F{{"invoice_number", "00012345"}}, {}, "t-dining", "发票号码 00012345 已存在"},
      {"new", "餐饮发票", F{{"invoice_number", " 00012345 "}}, {}, "t-dining", "发票号码  00012345  已存在"},
      {"t-dining", "餐饮发票", F{{"invoice_number", "00012345"}}, {}, {}, {}},
      {"new", "餐饮发票", F{{"invoice_number", "00067890"}}, {}, {}, {}},
      {"new", "机票", F{}, "缺少 ticket_number 字段", {}, {}},
      {"new", "飞机行程单", F{{"ticket_number", "999"}}, {}, {}, {}},
      {"new", "餐饮发票", F{{"invoice_number", "1"}}, {}, {}, {}},
      {"new", "酒店水单", F{{"hotel_name", "某酒店"}, {"check_in_date", "2024/05/01"}}, "缺少 check_out_date 字段", {}, {}},
      // A soft-deleted folio with the stored digest of the same fields is found.
      {"new", "酒店水单",
       F{{"hotel_name", "某酒店"}, {"check_in_date", "2024/05/01"}, {"check_out_date", "2024-05-03"},
         {"total_amount", "300.00"}},
       {}, "t-f1", "相同内容的水单已存在"},
      {"new", "网约车行程单", F{{"platform", "滴滴"}}, "缺少 passenger_name 字段", {}, {}},
      {"new", "train_ticket", F{}, {}, {}, "该票据类型暂不支持重复检查"},
  };
  for (const auto& c : cases) {
    auto r = check_ticket_duplicate(c.self, c.type, c.fields);
    std::string what = std::string(c.type) + " " + c.self;
    // A failed check holds no result to inspect, so these cases end after the error text is
    // compared.
    if (c.error) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), *c.error) << what;
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_EQ(r->is_duplicate, c.duplicate_of.has_value()) << what;
    EXPECT_EQ(r->duplicate_ticket_id, c.duplicate_of) << what;
    EXPECT_EQ(r->message, c.message) << what;
  }
}

}  // namespace
}  // namespace kvr::ticket_dedup
