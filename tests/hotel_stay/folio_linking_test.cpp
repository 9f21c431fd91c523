#include "hotel_stay/folio_linking.h"

#include "archive_record_service/hotel_stays.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_text.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;

class FolioLinking : public StayTest {
 protected:
  void link(const std::string& folio_id) {
    HotelFolio f = folio(folio_id);
    auto r = in_transaction([&](Connection& c) { return link_folio_to_stay(c, folio_id, f); });
    ASSERT_TRUE(r) << r.error();
  }
  std::string only_stay_of(const std::string& folio_id) {
    auto s = stays_of_folio(folio_id);
    EXPECT_EQ(s.size(), 1u) << folio_id;
    return s.empty() ? "" : s[0];
  }
};

TEST_F(FolioLinking, UnmatchedFolioStartsItsOwnStayAndRelinkingKeepsIt) {
  add_folio("f1", "上海外滩某某酒店", "2024-05-01", "2024-05-03", "N1", "800.00");
  link("f1");
  std::string sid = only_stay_of("f1");
  EXPECT_EQ(stay_field(sid, "hotel_name_cn"), "上海外滩某某酒店");
  EXPECT_EQ(stay_field(sid, "city_name"), "上海");
  EXPECT_EQ(stay_field(sid, "stay_start_date"), "2024-05-01");
  EXPECT_EQ(stay_field(sid, "nights"), "2");
  EXPECT_EQ(stay_field(sid, "related_invoice_ids"), std::nullopt);

  link("f1");
  EXPECT_EQ(only_stay_of("f1"), sid);
  EXPECT_EQ(live_stays(), 1);
}

TEST_F(FolioLinking, ExactNameStayTakesAFolioThatContinuesItsDates) {
  add_folio("f0", "上海外滩某某酒店", "2024-05-01", "2024-05-03");
  add_stay("s1", "上海外滩某某酒店", "上海", "2024-05-01", "2024-05-03", std::nullopt, "f0");
  struct Case {
    const char* folio;
    const char* ci;
    const char* co;
    bool joins;
  } cases[] = {
      {"next", "2024-05-04", "2024-05-06", true},  // the day after the stay ends
      {"gap", "2024-05-08", "2024-05-09", false},  // begins two days after: a new visit
  };
  for (const auto& c : cases) {
    add_folio(c.folio, "上海外滩某某酒店", c.ci, c.co);
    link(c.folio);
    EXPECT_EQ(only_stay_of(c.folio) == "s1", c.joins) << c.folio;
  }
  // The joined stay's dates follow its folios.
  EXPECT_EQ(stay_field("s1", "stay_end_date"), "2024-05-06");
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "f0,next");
}

TEST_F(FolioLinking, ExactNameStayInsideALongerStayIsNoContinuation) {
  add_stay("s1", "上海外滩某某酒店", "上海", "2024-05-01", "2024-05-10", std::nullopt, std::nullopt);
  add_folio("f1", "上海外滩某某酒店", "2024-05-04", "2024-05-06");
  link("f1");
  EXPECT_NE(only_stay_of("f1"), "s1");
  EXPECT_EQ(live_stays(), 2);
}

TEST_F(FolioLinking, FolioNumberFollowsItsStayWhateverTheCityAndDates) {
  add_folio("f0", "北京希尔顿酒店", "2024-01-01", "2024-01-02", "NO-7");
  add_stay("s1", "北京希尔顿酒店", "北京", "2024-01-01", "2024-01-02", std::nullopt, "f0");
  add_folio("f1", "上海外滩某某酒店", "2024-06-01", "2024-06-02", "NO-7");
  link("f1");
  EXPECT_EQ(only_stay_of("f1"), "s1");
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "f0,f1");
}

TEST_F(FolioLinking, WidenedSearchUsesSameAmountInvoiceThenAmountAndDatesThenFuzzyName) {
  // Same-amount invoice: its stay takes the folio, no city or date test.
  add_invoice("i1", "南京金陵饭店有限公司", "2024-03-01", "1,280.00");
  add_stay("s-amount", "南京金陵饭店", "南京", "2024-03-01", "2024-03-02", "i1", std::nullopt);
  add_folio("f-amount", "金陵饭店·南京", "2024-09-01", "2024-09-02", std::nullopt, "¥1280");
  link("f-amount");
  EXPECT_EQ(only_stay_of("f-amount"), "s-amount");

  // Amount within 1.0 and continuing dates in the folio's city.
  add_invoice("i2", "南京某某宾馆", "2024-05-01", "999.50");
  add_stay("s-date", "南京某某宾馆", "南京", "2024-05-01", "2024-05-03", "i2", std::nullopt);
  add_folio("f-date", "南京金陵大酒店", "2024-05-04", "2024-05-05", std::nullopt, "1000.00");
  link("f-date");
  EXPECT_EQ(only_stay_of("f-date"), "s-date");

  // A shared name token.
  add_stay("s-fuzzy", "上海外滩茂悦大酒店", "上海", "2024-07-01", "2024-07-03", std::nullopt, std::nullopt);
  add_folio("f-fuzzy", "上海 外滩茂悦", "2024-07-04", "2024-07-05");
  link("f-fuzzy");
  EXPECT_EQ(only_stay_of("f-fuzzy"), "s-fuzzy");
}

// The stays with invoices come in the order of the full scan sorted by
// creation, ties (the same second) included, whatever their number: every
// stay "q…" qualifies (its city, an invoice of the amount, continuing dates);
// the others have no list, an empty one, are deleted or of another city.
TEST_F(FolioLinking, StaysOfAmountAndDatesKeepTheOrderOfTheFullScan) {
  add_invoice("i", "南京某某宾馆", "2024-05-01", "999.50");
  const char* created[] = {"2024-01-01 10:00:00", "2024-01-01 10:00:00", "2024-01-02 10:00:00"};
  for (int k = 0; k < 30; ++k) {
    const std::string n = std::to_string(k);
    const OptText when = created[k % 3];
    switch (k % 5) {
      case 0: add_stay("x-null" + n, "南京某某宾馆", "南京", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt, when); break;
      case 1: add_stay("x-empty" + n, "南京某某宾馆", "南京", "2024-05-01", "2024-05-03", "", std::nullopt, when); break;
      case 2: add_stay("x-city" + n, "上海某某宾馆", "上海", "2024-05-01", "2024-05-03", "i", std::nullopt, when); break;
      default: add_stay("q" + n, "南京某某宾馆", "南京", "2024-05-01", "2024-05-03", "i", std::nullopt, when);
    }
    if (k % 7 == 3) exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 'q" + n + "'");
  }
  V expected, found;
  in_transaction([&](Connection& c) -> Result<void> {
    auto st = c.prepare(
        "SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL "
        "AND related_invoice_ids != '' ORDER BY created_at DESC");
    EXPECT_TRUE(st) << st.error();
    while (st && *st->step())
      if (auto id = st->column_text_or_empty(0); id[0] == 'q') expected.push_back(id);
    auto r = find_stays_by_amount_and_date_for_folio(c, "1000.00", "南京", "2024-05-04", "2024-05-05");
    EXPECT_TRUE(r) << r.error();
    if (r)
      for (const auto& s : *r) found.push_back(s.stay_id.value_or("?"));
    return {};
  });
  EXPECT_GT(expected.size(), 5u);
  EXPECT_EQ(found, expected);
}

TEST_F(FolioLinking, GenericFolioNameIsTakenFromTheSameAmountInvoice) {
  add_invoice("i1", "杭州西湖国宾馆有限公司", "2024-04-02", "500.00");
  add_folio("f1", "酒店", "2024-04-01", "2024-04-02", std::nullopt, "500");
  link("f1");
  EXPECT_EQ(text("SELECT hotel_name FROM hotel_folios WHERE folio_id = 'f1'"), "杭州西湖国宾馆有限公司");
  std::string sid = only_stay_of("f1");
  EXPECT_EQ(stay_field(sid, "hotel_name_cn"), "杭州西湖国宾馆");
  EXPECT_EQ(stay_field(sid, "city_name"), "杭州");
  // The invoice of the visit was held by no stay, so it stays where it was.
  EXPECT_EQ(stays_of_invoice("i1"), V{});
}

TEST_F(FolioLinking, FolioOfNoDerivableCityStartsACitylessStay) {
  add_stay("s1", "某某宾馆", std::nullopt, "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);
  add_folio("f1", "某某宾馆", "2024-05-01", "2024-05-03");
  link("f1");
  std::string sid = only_stay_of("f1");
  EXPECT_NE(sid, "s1");
  EXPECT_EQ(stay_field(sid, "city_name"), "");
}

// A folio made by retyping an invoice carries nothing yet: it must not found
// a stay without city, name or dates. Once it has a check-in date it does.
TEST_F(FolioLinking, FolioWithoutCheckInFoundsNoStayUntilItHasOne) {
  add_folio("empty", std::nullopt, std::nullopt, std::nullopt);
  add_folio("named", "上海外滩某某酒店", std::nullopt, "2024-05-03", "N7", "800.00");
  for (const char* id : {"empty", "named"}) {
    link(id);
    EXPECT_TRUE(stays_of_folio(id).empty()) << id;
  }
  EXPECT_EQ(live_stays(), 0);
  exec("UPDATE hotel_folios SET check_in_date = '2024-05-01' WHERE folio_id = 'named'");
  link("named");
  EXPECT_EQ(stay_field(only_stay_of("named"), "stay_start_date"), "2024-05-01");
  EXPECT_EQ(live_stays(), 1);
}

TEST_F(FolioLinking, StaysListingTheSameFolioMergeIntoTheEarliest) {
  add_folio("f1", "上海外滩某某酒店", "2024-05-01", "2024-05-03");
  add_folio("f2", "上海外滩某某酒店", "2024-05-03", "2024-05-04");
  add_invoice("i1", "上海外滩某某酒店", "2024-05-03", "100");
  add_invoice("i2", "上海外滩某某酒店", "2024-05-04", "200");
  add_stay("s-a", "酒店", std::nullopt, std::nullopt, std::nullopt, "i1", "f1", "2024-01-01 00:00:00");
  add_stay("s-b", "上海外滩某某酒店", "上海", "2024-05-01", "2024-05-04", "i2", "f2,f1", "2024-01-02 00:00:00");
  add_stay("s-c", "上海外滩某某酒店", "上海", "2024-05-01", "2024-05-03", std::nullopt, "f1", "2024-01-03 00:00:00");
  link("f1");
  EXPECT_EQ(column("SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL"), V{"s-a"});
  // Nothing of the removed stays loses its stay.
  EXPECT_EQ(stay_field("s-a", "related_invoice_ids"), "i1,i2");
  EXPECT_EQ(stay_field("s-a", "related_folio_ids"), "f1,f2");
  EXPECT_EQ(stay_field("s-a", "hotel_name_cn"), "上海外滩某某酒店");
  EXPECT_EQ(stay_field("s-a", "city_name"), "上海");
  EXPECT_EQ(stay_field("s-a", "stay_start_date"), "2024-05-01");
  EXPECT_EQ(stay_field("s-a", "stay_end_date"), "2024-05-04");
}

TEST_F(FolioLinking, AttachingToAStayThatCannotBeReadFailsTheRun) {
  add_folio("f1", "上海外滩某某酒店", "2024-05-01", "2024-05-03");
  add_stay("gone", "上海外滩某某酒店", "上海", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);
  exec("UPDATE hotel_stays SET deleted_at = '2024-06-01' WHERE stay_id = 'gone'");
  auto r = in_transaction([&](Connection& c) {
    return attach_folio_to_stay(c, "f1", "gone", "上海外滩某某酒店", "2024-05-01", "2024-05-03", false);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法找到住宿记录: gone");
}

TEST_F(FolioLinking, FuzzyNamesAreSubstringsNotPatterns) {
  add_stay("pct", "上海外滩酒店", "上海", "2024-05-01", "2024-05-02", std::nullopt, std::nullopt);
  add_stay("underscore", "上_酒店", "上海", "2024-05-01", "2024-05-02", std::nullopt, std::nullopt);
  add_stay("nameless", "", "上海", "2024-05-01", "2024-05-02", std::nullopt, std::nullopt);
  add_stay("ascii", "Grand HYATT", "上海", "2024-05-01", "2024-05-02", std::nullopt, std::nullopt);
  auto ids = [&](const char* name) {
    V out;
    in_transaction([&](Connection& c) -> Result<void> {
      auto r = find_stays_by_fuzzy_hotel_name(c, name);
      EXPECT_TRUE(r) << r.error();
      if (r)
        for (auto& s : *r) out.push_back(*s.stay_id);
      return {};
    });
    return out;
  };
  EXPECT_EQ(ids("上%"), V{});
  EXPECT_EQ(ids("上海酒店"), V{});
  EXPECT_EQ(ids("外滩"), V{"pct"});
  EXPECT_EQ(ids("grand-hyatt"), V{"ascii"});  // ASCII letters without case
  EXPECT_EQ(ids("a-b"), V{});                  // single-character pieces: no query
}


// Folio lists where substring, case, wildcards, blanks (inside, at an end,
// Unicode ones), NULL, an embedded NUL byte and deleted stays make the tests
// of a folio's stays differ, and the ids to read them for.
class FolioLists : public FolioLinking {
 protected:
  void SetUp() override {
    FolioLinking::SetUp();
    const std::vector<std::pair<std::string, std::optional<std::string>>> lists = {
        {"exact", "f1"},        {"upper", "F1"},       {"inside", "xf1y"},      {"first", "f1,f2"},
        {"blanks", " f1 , f2"}, {"longer", "f10"},     {"null", std::nullopt}, {"empty", ""},
        {"pattern", "f%1,f_"},  {"second", "f2,f1"},   {"again", "f1"},        {"deleted", "f1"},
        {"dashed", "A-1.5,b"},  {"dashed2", "xa-1.5"}, {"spaced", "f 1, f2"},
        // Ids listed once, each by one kind of list: only the index of the
        // lists that are not a single id holds the first five.
        {"led", " g1"},         {"tabbed", "h1\t"},    {"ideographic", "k1\u3000"}, {"comma", "m1,"},
        {"pair", "n1,n2"},      {"lone", "p1"},
    };
    for (const auto& [id, list] : lists) add_stay(id, "某酒店", "上海", "2024-05-01", "2024-05-02", std::nullopt, list);
    exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 'deleted'");
    // Listing stays come oldest first, not in table order.
    exec("UPDATE hotel_stays SET created_at = '2020-01-01 00:00:00' WHERE stay_id = 'second'");
    exec("UPDATE hotel_stays SET related_folio_ids = 'a' || char(0) || 'f1' WHERE stay_id = 'again'");
  }

  static std::vector<std::string> folio_ids() {
    return {"f1", "F1", "f2", "f10", "xf1y", "f%", "f_", "%", "", "f1,f2", " f1", "1", "a-1.5",
            "A-1.5,b", "-1.", "f 1", "1, f", "f1,", std::string("a\0f1", 4), "g1", "h1", "k1", "m1", "n1",
            "n2", "p1", "P1", "p1 ", "p", "n"};
  }

  static V ids(const Result<std::vector<HotelStay>>& r) {
    V out;
    if (!r) return V{"error: " + r.error()};
    for (const auto& s : *r) out.push_back(s.stay_id.value_or("?"));
    return out;
  }

  // The live stays listing the folio as a whole element, oldest first, read
  // plainly from every live list.
  Result<std::vector<HotelStay>> plain_listing(Connection& c, const std::string& folio_id) {
    auto listing = c.prepare(
        "SELECT * FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL "
        "AND instr(related_folio_ids, ?1) > 0 ORDER BY created_at ASC");
    if (!listing) return std::unexpected(listing.error());
    if (auto b = listing->bind(1, folio_id); !b) return std::unexpected(b.error());
    auto listed = collect_stays(*listing);
    if (listed)
      std::erase_if(*listed, [&](const HotelStay& s) { return !id_list_contains(s.related_folio_ids, folio_id); });
    return listed;
  }
};

// The read of the stays listing a folio, through the indexes of single-id
// lists and of the other lists, against the plain read of every live list.
TEST_F(FolioLists, StaysListingAFolioAreThoseOfThePlainRead) {
  for (const std::string& folio_id : folio_ids()) {
    auto g = manager_->connection().lock();
    auto listed = plain_listing(*g, folio_id);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(read_stays_listing_folio(*g, folio_id)), ids(listed)) << folio_id;
  }
}

// The link's one read of a folio's stays gives the listing stays, and where
// none lists the folio the stays holding its id as a substring, as the two
// plain reads give them: the substring stays from the lists that are not a
// single id (scanned for the listing anyway) and from the single-id lists,
// merged in table order, a single-id list equal to the id taken once.
TEST_F(FolioLists, TheLinksReadOfAFoliosStaysAnswersAsTheTwoPlainReads) {
  int substring_answers = 0;
  for (const std::string& folio_id : folio_ids()) {
    auto g = manager_->connection().lock();
    auto listed = plain_listing(*g, folio_id);
    ASSERT_TRUE(listed) << listed.error();
    for (bool by_substring : {false, true}) {
      auto read = read_stays_of_folio(*g, folio_id, by_substring);
      EXPECT_EQ(ids(read.listing), ids(listed)) << folio_id;
      if (!by_substring || !listed->empty()) {
        EXPECT_FALSE(read.holding) << folio_id;
        continue;
      }
      ASSERT_TRUE(read.holding) << folio_id;
      auto plain = archive_record_service::find_hotel_stays_by_folio_id(*g, folio_id);
      EXPECT_EQ(ids(*read.holding), ids(plain)) << folio_id;
      if (plain && !plain->empty()) ++substring_answers;
    }
  }
  // The table reaches the substring read with answers to compare.
  EXPECT_GE(substring_answers, 8);
}

// The folio number's stay for a folio that no stay lists is the earliest
// created live stay holding the id of one of that number's folios as a
// substring (without ASCII case): the link, which takes the linked folio's
// part from its own read of the folio's stays, follows the plain rule.
TEST_F(FolioLinking, FolioNumberFollowsTheEarliestStayHoldingItsFoliosAsASubstring) {
  struct StaySeed {
    const char* id;
    std::optional<std::string> list;
    const char* created;
  };
  struct Case {
    const char* name;
    std::vector<StaySeed> stays;
    std::vector<std::string> other_folios;  // also of number "N"
    const char* expect;                     // "" when no stay holds any of them
  } cases[] = {
      {"longer single id", {{"s-10", "f10", "2024-01-02"}}, {}, "s-10"},
      {"other case in a longer list", {{"s-up", "g, F1 ", "2024-01-02"}}, {}, "s-up"},
      {"earliest of several",
       {{"s-late", "xf1y", "2024-01-03"}, {"s-early", "a,F1x", "2024-01-01"}, {"s-mid", "f1 0", "2024-01-02"}},
       {},
       "s-early"},
      {"another folio of the number lists earlier",
       {{"s-sub", "f10", "2024-01-02"}, {"s-other", "f2", "2024-01-01"}},
       {"f2"},
       "s-other"},
      {"blank, NULL and deleted lists hold nothing",
       {{"s-null", std::nullopt, "2024-01-01"}, {"s-blank", " , ", "2024-01-01"}, {"s-gone", "f10", "2024-01-01"}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM hotel_stays; DELETE FROM hotel_folios; DELETE FROM archive_tickets");
    for (const auto& s : c.stays)
      add_stay(s.id, "北京饭店", "北京", "2024-01-01", "2024-01-02", std::nullopt, s.list, s.created);
    exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 's-gone'");
    for (const auto& f : c.other_folios) add_folio(f, "北京饭店", "2024-01-01", "2024-01-02", "N");
    add_folio("f1", "上海外滩某某酒店", "2024-06-01", "2024-06-02", "N");
    std::optional<std::string> plain;
    in_transaction([&](Connection& conn) -> Result<void> {
      auto r = find_stay_id_by_folio_number(conn, "N");
      EXPECT_TRUE(r) << r.error();
      if (r) plain = *r;
      return {};
    });
    EXPECT_EQ(plain.value_or(""), c.expect) << c.name;
    link("f1");
    if (plain) {
      EXPECT_EQ(only_stay_of("f1"), *plain) << c.name;
    } else {
      for (const auto& s : c.stays) EXPECT_NE(only_stay_of("f1"), s.id) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvr::hotel_stay::test
