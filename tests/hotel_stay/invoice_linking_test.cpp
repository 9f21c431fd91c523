/*
 * Exercises how a hotel invoice finds its stay, from plain text helpers up to the whole linking
 * flow. The flow tests store folios, stays and invoices as rows, run the link on an invoice read
 * back from the store, then check which stay lists the invoice and what that stay's columns hold.
 * Table-driven tests cover the text, name, ranking and amount search rules separately. The failure
 * tests break a write midway and expect every earlier step to be undone. One test saves an invoice
 * through the store instead, so that the installed hook does the linking.
 */
#include "hotel_stay/hotel_name_match.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_candidates.h"

#include "city_mapping/hotel_name.h"
#include "hotel_stay/stay_test_support.h"
#include "ticket_store/hotel_invoice_store.h"

#include <gtest/gtest.h>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;

// The seller whose simplified name is the stay name used throughout.
constexpr const char* kSeller = "上海外滩某某酒店";

class InvoiceLinking : public StayTest {
 protected:
  std::string name() { return city_mapping::normalize_hotel_name(kSeller); }

  // The result has two layers: the read may fail, or it may succeed and find no row. Either one is
  // recorded as a test failure and gives an empty invoice, so callers never dereference a missing
  // value.
  HotelInvoice invoice(const std::string& id) {
    auto g = manager_->connection().lock();
    auto inv = get_hotel_invoice_by_id(*g, id);
    EXPECT_TRUE(inv && *inv);
    return inv && *inv ? **inv : HotelInvoice{};
  }
  // The invoice is read afresh on each call, so remarks set by SQL after the insert are seen. The
  // connection guard taken for that read is gone before the linking starts.
  Result<void> link(const std::string& id) { return link_hotel_invoice_to_stay(id, invoice(id)); }
  // A fatal assertion leaves only this helper, not the test that called it, so the checks after a
  // failed link still run.
  void link_ok(const std::string& id) {
    auto r = link(id);
    ASSERT_TRUE(r) << r.error();
  }
  HotelStay stay(const std::string& id) {
    auto g = manager_->connection().lock();
    auto s = archive_record_service::get_hotel_stay_by_id(*g, id);
    EXPECT_TRUE(s && *s) << id;
    return s && *s ? **s : HotelStay{};
  }
};

TEST(InvoiceText, FolioNumbersAndInvoiceDates) {
  // Six digits are enough for a folio number (654321) and five are not. The number stays text, so
  // leading zeros survive.
  struct {
    const char* remarks;
    std::optional<std::string> number;
  } numbers[] = {
      {"水单号 123456789", "123456789"},
      {"12345", std::nullopt},                 // five digits
      {"  0012345678  ", "0012345678"},        // all digits, blanks around
      {"房间8888888号", std::nullopt},          // digits glued to CJK text: no word boundary
      {"No. 654321, 谢谢", "654321"},
      {"", std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(folio_number_from_remarks(c.remarks), c.number) << c.remarks;
  // The conversion works on text only: the year and month marks become hyphens and the day mark is
  // dropped. Nothing is padded, and a date without a day keeps its trailing hyphen, as in
  // "2024-5-".
  struct {
    const char* raw;
    const char* parsed;
  } dates[] = {{"2024年5月3日", "2024-5-3"}, {"2024年05月03日", "2024-05-03"}, {"2024-05-03", "2024-05-03"},
               {"2024年5月", "2024-5-"}};
  for (const auto& c : dates) EXPECT_EQ(parse_invoice_date_text(c.raw), c.parsed) << c.raw;
}

TEST(HotelNames, BrandWordsAndCityCheck) {
  // Letter case and blanks do not count, but a brand is not matched across languages. Plain 假日
  // hotels of two cities differ, while 智选假日 and 皇冠假日 match whatever the city. "ji" opens
  // "jinjiang" and sits inside "beijing", so that pair matches too. An empty name matches nothing,
  // not even another empty one.
  struct {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"Hilton Garden Inn", "hiltongardeninn", true},
      {"喜来登酒店", "北京喜来登大酒店", true},
      {"Sheraton Hotel", "喜来登酒店", false},
      {"北京假日酒店", "上海假日酒店", false},
      {"北京智选假日酒店", "上海智选假日酒店", true},
      {"北京皇冠假日酒店", "上海皇冠假日酒店", true},
      {"Jinjiang Inn", "Beijing Hotel", true},  // the brand word "ji"
      {"", "如家", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hotel_names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST_F(InvoiceLinking, FolioNumberInRemarksWinsOverNames) {
  add_folio("f1", "北京某某宾馆", "2024-05-01", "2024-05-03", "123456789", "500.00");
  add_stay("s1", "北京某某宾馆", "北京", "2024-05-01", "2024-05-03", std::nullopt, "f1");
  // Seller, date and amount all disagree with f1, which leaves the number in the remarks as the
  // only tie to s1.
  add_invoice("i1", kSeller, "2024-08-01", "999.00");
  exec("UPDATE hotel_invoices SET remarks = '水单号 123456789' WHERE invoice_id = 'i1'");
  link_ok("i1");
  EXPECT_EQ(stays_of_invoice("i1"), V{"s1"});
  // Still one stay: the invoice joined s1 and no new stay was opened for it.
  EXPECT_EQ(live_stays(), 1);
}

TEST_F(InvoiceLinking, ExactNameStayWithLiveFolioAndDateInside) {
  add_folio("f1", name(), "2024-05-01", "2024-05-03", std::nullopt, "800.00");
  add_stay("s1", name(), "上海", "2024-05-01", "2024-05-03", std::nullopt, "f1");
  // Has the same exact name as s1, so the name cannot decide between them; only the dates rule
  // this one out.
  add_stay("s2", name(), "上海", "2024-06-01", "2024-06-03", std::nullopt, std::nullopt);
  add_invoice("i1", kSeller, "2024-05-05", "800.00");  // end + 2 days: still inside
  link_ok("i1");
  EXPECT_EQ(stays_of_invoice("i1"), V{"s1"});
  // The folio's dates stand: a stay with a live folio keeps them.
  EXPECT_EQ(stay_field("s1", "stay_start_date"), "2024-05-01");
  EXPECT_EQ(stay_field("s1", "stay_end_date"), "2024-05-03");
}

TEST_F(InvoiceLinking, GenericNameGoesByAmountAndDate) {
  add_folio("f1", "某某宾馆", "2024-05-01", "2024-05-03", std::nullopt, "1,280.00");
  add_stay("s1", "某某宾馆", std::nullopt, "2024-05-01", "2024-05-03", std::nullopt, "f1");
  // The seller is a bare generic word and ties to no hotel. "¥1280" and "1,280.00" are equal once
  // sign, comma and decimals are normalized, and May 4 is within two days of the stay's end.
  add_invoice("i1", "酒店", "2024-05-04", "¥1280");
  link_ok("i1");
  EXPECT_EQ(stays_of_invoice("i1"), V{"s1"});
}

TEST_F(InvoiceLinking, NoCandidateOpensAOneNightStay) {
  add_invoice("i1", kSeller, "2024-05-03", "300.00");
  // No day can be read from this date text, so no previous night can be worked out from it.
  add_invoice("i2", "杭州西湖某某酒店", "20240503x", "300.00");
  link_ok("i1");
  auto s = stays_of_invoice("i1");
  ASSERT_EQ(s.size(), 1u);
  // The invoice date counts as the checkout day: May 3 gives the night of May 2 to May 3.
  EXPECT_EQ(stay_field(s[0], "stay_start_date"), "2024-05-02");
  EXPECT_EQ(stay_field(s[0], "stay_end_date"), "2024-05-03");
  EXPECT_EQ(stay_field(s[0], "related_invoice_ids"), "i1");
  EXPECT_EQ(stay_field(s[0], "related_folio_ids"), std::nullopt);
  EXPECT_EQ(stay_field(s[0], "city_name"), "上海");
  link_ok("i2");
  auto t = stays_of_invoice("i2");
  ASSERT_EQ(t.size(), 1u);
  // An unreadable date is kept as it is for both start and end.
  EXPECT_EQ(stay_field(t[0], "stay_start_date"), "20240503x");
  EXPECT_EQ(stay_field(t[0], "stay_end_date"), "20240503x");
}

TEST_F(InvoiceLinking, NewStayTakesTheDatesOfAFolioOfTheHotel) {
  add_folio("f1", name(), "2024-05-01", "2024-05-03");  // not linked to any stay
  add_invoice("i1", kSeller, "2024-05-05", "300.00");
  link_ok("i1");
  auto s = stays_of_invoice("i1");
  ASSERT_EQ(s.size(), 1u);
  // Without the folio, the invoice's May 5 would have given May 4 to May 5. It is two days after
  // the folio's end, which still lets the folio supply the dates.
  EXPECT_EQ(stay_field(s[0], "stay_start_date"), "2024-05-01");
  EXPECT_EQ(stay_field(s[0], "stay_end_date"), "2024-05-03");
}

TEST_F(InvoiceLinking, JoiningMovesTheInvoiceOutOfItsOldStayAndFixesCityAndDates) {
  add_stay("old", "别的酒店", "上海", "2024-01-01", "2024-01-02", "i1,i9", std::nullopt);
  add_stay("s1", name(), "北京", "2024-05-02", "2024-05-03", "i0", std::nullopt);
  add_invoice("i1", kSeller, "2024-05-03", "300.00");
  link_ok("i1");
  EXPECT_EQ(stays_of_invoice("i1"), V{"s1"});
  // Only the moved id leaves the list; i9 stays where it was.
  EXPECT_EQ(stay_field("old", "related_invoice_ids"), "i9");
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), "i0,i1");
  EXPECT_EQ(stay_field("s1", "city_name"), "上海");  // no live folio: the invoice's city wins
  EXPECT_EQ(stay_field("s1", "stay_start_date"), "2024-05-02");
}

TEST_F(InvoiceLinking, InvoiceOfAFolioLessStayMovesToTheStayWithItsFolio) {
  // The amount equals the invoice's total. That is what leads to this folio's stay, whose name is
  // not the seller's.
  add_folio("f1", "某某宾馆", "2024-05-01", "2024-05-03", std::nullopt, "300.00");
  add_stay("withfolio", "某某宾馆", "上海", "2024-05-01", "2024-05-03", std::nullopt, "f1");
  // Found by the fuzzy name search (its name contains the invoice's), chosen
  // by its dates, already holding the invoice but no folio.
  add_stay("bare", name() + "分店", "上海", "2024-05-02", "2024-05-03", "i1", std::nullopt);
  add_invoice("i1", kSeller, "2024-05-03", "300.00");
  link_ok("i1");
  EXPECT_EQ(stays_of_invoice("i1"), V{"withfolio"});
  // Removing the last id leaves no value at all, not an empty string.
  EXPECT_EQ(stay_field("bare", "related_invoice_ids"), std::nullopt);
}

TEST_F(InvoiceLinking, ConfidenceTiers) {
  add_folio("fa", "甲", "2024-05-01", "2024-05-03", std::nullopt, "100.00");
  add_folio("fb", "乙", "2024-05-01", "2024-05-03", std::nullopt, "300.00");
  // Builds candidates in memory only. Their folio ids point to the stored fa and fb, where the
  // amounts are looked up.
  auto mk = [](const char* id, const char* name, const char* start, const char* end, OptText folios) {
    HotelStay s;
    s.stay_id = id;
    s.hotel_name_cn = name;
    s.stay_start_date = start;
    s.stay_end_date = end;
    s.related_folio_ids = folios;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<HotelStay> candidates;
    // An unpadded date is read by its day: 2024-5-4 falls on the last day of a stay ending
    // 2024-05-04. An invoice of May 6 stands for the night of May 5 to 6, so a stay of May 5 alone
    // fits in it.
    const char* date;
    std::optional<std::string> chosen;
    // Equals fb's amount and not fa's. The end + 2 days case uses 1.00 because with 300.00 the
    // fallback would find "real", whose window also takes in May 5.
    std::string amount = "300.00";
  } cases[] = {
      {"tier 1: the amount-equal first folio beats list order",
       {mk("a", "某酒店", "2024-05-01", "2024-05-03", "fa"), mk("b", "某酒店", "2024-05-01", "2024-05-03", "fb")},
       "2024-05-02", "b"},
      {"tier 2 passes over company names",
       {mk("a", "某某管理有限公司", "2024-05-01", "2024-05-03", "fa"), mk("b", "某酒店", "2024-05-01", "2024-05-03", "fa")},
       "2024-05-02", "b"},
      {"tier 3: folios but only company names",
       {mk("a", "某某管理公司", "2024-05-01", "2024-05-03", "fa"), mk("b", "某有限公司", "2024-05-01", "2024-05-03", "fa")},
       "2024-05-02", "a"},
      {"tier 4: no folios",
       {mk("a", "某酒店", "2024-05-01", "2024-05-04", std::nullopt)}, "2024-5-4", "a"},
      {"end + 2 days only with folio pieces",
       {mk("a", "某酒店", "2024-05-01", "2024-05-03", std::nullopt)}, "2024-05-05", std::nullopt, "1.00"},
      {"a lone comma is folio text: loose overlap",
       {mk("a", "某酒店", "2024-05-06", "2024-05-08", ",")}, "2024-05-05", "a"},
      {"inclusion: the stay lies inside the invoice's night",
       {mk("a", "某酒店", "2024-05-05", "2024-05-05", std::nullopt)}, "2024-05-06", "a"},
      {"fallback: amount and date over all stays",
       {}, "2024-05-02", "real"},
  };
  // Stored during every case but never among the candidates, so it can be chosen only by the
  // fallback over all stays.
  add_stay("real", "乙", std::nullopt, "2024-05-01", "2024-05-03", std::nullopt, "fb");
  for (const auto& c : cases) {
    auto r = in_transaction([&](Connection& conn) {
      return choose_stay_for_invoice(conn, c.candidates, c.date, c.amount, "");
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.chosen) << c.what;
  }
}

TEST_F(InvoiceLinking, AmountAndDateCandidates) {
  add_folio("f1", "甲", "2024-05-01", "2024-05-03", std::nullopt, "1280.00");
  add_folio("f2", "甲", "2024-05-01", "2024-05-03", std::nullopt, "1280.01");
  // The first folio is a cent off and the second piece is blank, so s1 is found only if the search
  // goes on to f1.
  add_stay("s1", "北京甲酒店", "北京", "2024-05-01", "2024-05-03", std::nullopt, "f2, ,f1", "2024-01-01 00:00:00");
  // Has no city, so a seller from another city does not rule it out. Its later creation time puts
  // it ahead of s1.
  add_stay("s2", "甲", std::nullopt, "2024-05-01", "2024-05-03", std::nullopt, "f1", "2024-01-02 00:00:00");
  struct Case {
    // A missing or empty amount finds nothing; it does not act as a wildcard.
    std::optional<std::string> amount;
    // The window runs from the start day to two days after the end: for May 1 to 3, May 5 is in,
    // while May 6 and April 30 are out.
    const char* date;
    const char* seller;
    V stays;
  } cases[] = {
      {"¥1,280", "2024-05-04", "", V{"s2", "s1"}},  // newest stay first
      {"1280.00", "2024-05-05", "", V{"s2", "s1"}},
      {"1280.00", "2024-05-06", "", V{}},
      {"1280.00", "2024-04-30", "", V{}},
      {"1280.00", "2024-05-02", "上海某某酒店", V{"s2"}},  // s1 is in 北京
      {std::nullopt, "2024-05-02", "", V{}},
      {"", "2024-05-02", "", V{}},
  };
  for (const auto& c : cases) {
    auto r = in_transaction([&](Connection& conn) { return find_stays_by_amount_and_date(conn, c.amount, c.date, c.seller); });
    ASSERT_TRUE(r) << r.error();
    V ids;
    for (const auto& s : *r) ids.push_back(*s.stay_id);
    EXPECT_EQ(ids, c.stays) << c.amount.value_or("<none>") << " " << c.date << " " << c.seller;
  }
}

TEST_F(InvoiceLinking, AFailingWriteRollsTheWholeFlowBack) {
  add_stay("old", "别的酒店", "上海", "2024-01-01", "2024-01-02", "i1", std::nullopt);
  // The city differs from the seller's 上海, so the flow has to attempt the city correction that is
  // denied below.
  add_stay("s1", name(), "北京", "2024-05-02", "2024-05-03", std::nullopt, std::nullopt);
  add_invoice("i1", kSeller, "2024-05-03", "300.00");
  {
    // The guard is limited to this block because link() takes the connection lock itself.
    auto g = manager_->connection().lock();
    // Denies the city correction, the flow's last write before the dates.
    sqlite3_set_authorizer(
        g->raw(),
        [](void*, int action, const char* table, const char* column, const char*, const char*) {
          // SQLite passes null names for some actions, so both pointers are tested before they are
          // compared as strings.
          bool deny = action == SQLITE_UPDATE && table && std::string_view(table) == "hotel_stays" && column &&
                      std::string_view(column) == "city_name";
          return deny ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
  }
  auto r = link("i1");
  {
    // Lifted before the assertions, since a fatal one would end the test with the denial still on
    // the connection.
    auto g = manager_->connection().lock();
    sqlite3_set_authorizer(g->raw(), nullptr, nullptr);
  }
  ASSERT_FALSE(r);
  // Checks the start of the message only; what follows the prefix is the database's own error
  // text.
  EXPECT_EQ(r.error().rfind("关联住宿记录事务失败: 更新住宿城市失败: ", 0), 0u) << r.error();
  // The invoice had already left "old" and joined s1 when the city write failed, so both moves
  // must have been rolled back.
  EXPECT_EQ(stays_of_invoice("i1"), V{"old"});
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), std::nullopt);
}

TEST_F(InvoiceLinking, AMissingTargetFailsInsteadOfLeavingTheInvoiceInNoStay) {
  add_folio("f1", "北京某某宾馆", "2024-05-01", "2024-05-03", "123456789");
  add_stay("s1", "北京某某宾馆", "北京", "2024-05-01", "2024-05-03", std::nullopt, "f1");
  add_stay("old", "别的酒店", "上海", "2024-01-01", "2024-01-02", "i1", std::nullopt);
  add_invoice("i1", kSeller, "2024-05-03", "300.00");
  // The folio number makes s1 the target, although its name and city do not fit the seller.
  exec("UPDATE hotel_invoices SET remarks = '123456789' WHERE invoice_id = 'i1'");
  // The target vanishes as soon as the invoice leaves its old stay.
  exec("CREATE TRIGGER hide_s1 AFTER UPDATE OF related_invoice_ids ON hotel_stays WHEN NEW.stay_id = 'old' "
       "BEGIN UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 's1'; END;");
  auto r = link("i1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "关联住宿记录事务失败: 无法找到住宿记录: s1");
  // The removal from "old" is undone together with the failed add; otherwise no stay would list
  // the invoice.
  EXPECT_EQ(stays_of_invoice("i1"), V{"old"});
}

TEST_F(InvoiceLinking, SavedInvoicesAreLinkedThroughTheStoreHook) {
  // Registers the linker with the store, where it stays in force until it is replaced, hence the
  // reset at the end of the test.
  install_hotel_invoice_linker();
  add_ticket("t-new");
  HotelInvoice inv;
  inv.ticket_record_id = "t-new";
  inv.invoice_code = "C";
  inv.invoice_number = "N1";
  inv.seller_name = kSeller;
  inv.invoice_date = "2024年5月3日";
  inv.total_amount = "300.00";
  // The test never calls the linker itself, so any stay found below was made by the hook during
  // this save.
  auto saved = ticket_store::save_hotel_invoice(inv);
  ASSERT_TRUE(saved) << saved.error();
  auto s = stays_of_invoice(saved->invoice_id);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(stay_field(s[0], "stay_start_date"), "2024-05-02");
  ticket_store::set_hotel_invoice_linker(nullptr);
}

}  // namespace
}  // namespace kvr::hotel_stay::test
