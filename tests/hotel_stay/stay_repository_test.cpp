/*
 * Runs the stay repository's functions against a real database and reads the stored rows back to
 * see what they wrote. A test seeds stays and folios through the fixture's helpers, calls the
 * function under test through run(), which supplies a connection inside a transaction, and then
 * checks columns with stay_field(). The invoice search is held against a plain LIKE scan of the
 * table, so its results must agree with that query in content and in order. The remaining tests
 * cover the rewriting of comma-separated id lists, the choice of hotel name and the exact error
 * texts.
 */
#include "hotel_stay/stay_repository.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;

class StayRepository : public StayTest {
 protected:
  // Passes on whatever in_transaction returns, so a test can check both the value and the error of
  // the repository call.
  template <class Body>
  auto run(Body&& body) {
    return in_transaction([&](Connection& c) { return body(c); });
  }
};

// The id set on the input is not used: the returned one has 36 characters, while "ignored" has 7.
// Nights are the days between the two dates, so March 1 to March 4 gives 3, and a stay without
// dates stores NULL.
TEST_F(StayRepository, CreatedStayGetsANewIdAndComputedNights) {
  HotelStay s;
  s.stay_id = std::string("ignored");
  s.hotel_name_cn = std::string("南京金陵饭店");
  s.stay_start_date = std::string("2024-03-01");
  s.stay_end_date = std::string("2024-03-04");
  auto id = run([&](Connection& c) { return create_hotel_stay(c, s); });
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(stay_field(*id, "nights"), "3");
  auto undated = run([&](Connection& c) { return create_hotel_stay(c, HotelStay{}); });
  ASSERT_TRUE(undated);
  EXPECT_EQ(stay_field(*undated, "nights"), std::nullopt);
}

// The holders of an invoice as the full scan of every stay found them, in
// table order, on lists where case and LIKE wildcards (the test is a LIKE),
// ids inside other ids, blanks, a NUL byte, numbers, NULL, empty lists and
// deleted stays make a difference.
TEST_F(StayRepository, HoldersOfAnInvoiceAreThoseOfTheFullScan) {
  // Rows listed here with a null value and a telling name (nul, number, invalid, nulled) get their
  // real content from the UPDATE statements below, because those values are written as SQL
  // expressions.
  const std::vector<std::pair<std::string, OptText>> lists = {
      {"exact", "abc"},      {"upper", "ABC"},   {"first", "abc,x"},      {"last", "x,abc"},
      {"inside", "xabcx,y"}, {"blank", " abc"},  {"pattern", "a_c,%"},    {"null", std::nullopt},
      {"empty", ""},         {"comma", ","},     {"deleted", "abc"},      {"nul", std::nullopt},
      {"number", std::nullopt}, {"again", "y,abc,z"}, {"invalid", std::nullopt}, {"nulled", std::nullopt},
  };
  for (const auto& [id, list] : lists) add_stay(id, "某酒店", "上海", std::nullopt, std::nullopt, list, std::nullopt);
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 'deleted'");
  exec("UPDATE hotel_stays SET related_invoice_ids = 'q' || char(0) || ',abc' WHERE stay_id = 'nul'");
  exec("UPDATE hotel_stays SET related_invoice_ids = 123 WHERE stay_id = 'number'");
  // LIKE reads an invalid UTF-8 byte as U+FFFD, and ends the pattern and
  // the text at a NUL byte: lists that are not the id, yet pass for it.
  exec("UPDATE hotel_stays SET related_invoice_ids = CAST(x'C0' AS TEXT) WHERE stay_id = 'invalid'");
  exec("UPDATE hotel_stays SET related_invoice_ids = 'abc' || char(0) || 'zz' WHERE stay_id = 'nulled'");
  // The last id is built with an explicit length of 5, which keeps the NUL byte and the z after
  // it; a plain literal would end at "abc".
  for (const std::string& invoice : std::vector<std::string>{"abc", "ABC", "a_c", "%", "", " abc", "123", "x", "q", "abc,x", "\uFFFD",
                                    std::string("abc\0z", 5)}) {
    V expected;
    // The reference query and the function run in the same transaction, so both see the same rows.
    // The id is bound into the pattern, where % and _ still act as wildcards: "a_c" also finds the
    // list "abc", and an empty id gives '%,,%', which finds the empty list and the lone comma.
    auto found = run([&](Connection& c) -> Result<std::vector<std::string>> {
      auto st = c.prepare(
          "SELECT stay_id FROM hotel_stays WHERE ',' || related_invoice_ids || ',' LIKE '%,' || ?1 || ',%' "
          "AND deleted_at IS NULL");
      EXPECT_TRUE(st && st->bind(1, invoice));
      while (st && *st->step()) expected.push_back(st->column_text_or_empty(0));
      return find_stay_ids_by_invoice_id(c, invoice);
    });
    ASSERT_TRUE(found) << found.error();
    // Compared without sorting, so the function must also return the ids in the order of the scan.
    EXPECT_EQ(*found, expected) << "invoice '" << invoice << "'";
  }
}

// s1 lists "abcd", which contains "abc" as text but not as an element, so the search must leave it
// out.
TEST_F(StayRepository, MemberListsAreRewrittenAndSearchedAsWholeElements) {
  add_stay("s1", "甲", "南京", std::nullopt, std::nullopt, "abcd,xyz", " a , b,, c ");
  add_stay("s2", "乙", "南京", std::nullopt, std::nullopt, "xyz,abc", "a");
  add_stay("s3", "丙", "南京", std::nullopt, std::nullopt, "abc", std::nullopt);
  auto found = run([&](Connection& c) { return find_stay_ids_by_invoice_id(c, "abc"); });
  ASSERT_TRUE(found);
  // Sorted first, so this check does not depend on row order.
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (V{"s2", "s3"}));

  // Removing one id rewrites the whole list: " a , b,, c " loses b, its spaces and its blank
  // entry, and is stored as "a,c".
  ASSERT_TRUE(run([&](Connection& c) { return remove_folio_from_stay(c, "b", "s1"); }));
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "a,c");
  // Taking out the last id leaves NULL, not an empty string.
  ASSERT_TRUE(run([&](Connection& c) { return remove_folio_from_stay(c, "a", "s2"); }));
  EXPECT_EQ(stay_field("s2", "related_folio_ids"), std::nullopt);
  // Adding an id that is already listed succeeds and changes nothing.
  ASSERT_TRUE(run([&](Connection& c) { return add_folio_to_stay(c, "c", "s1"); }));
  EXPECT_EQ(stay_field("s1", "related_folio_ids"), "a,c");
  ASSERT_TRUE(run([&](Connection& c) { return add_folio_to_stay(c, "n", "s3"); }));
  EXPECT_EQ(stay_field("s3", "related_folio_ids"), "n");

  auto missing = run([&](Connection& c) { return add_folio_to_stay(c, "n", "none"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid parameter name: 住宿不存在");
  // An unknown stay fails here with a different text than in add_folio_to_stay; both texts are
  // part of what is checked.
  auto rel = run([&](Connection& c) { return update_relations(c, "none", std::nullopt, std::nullopt); });
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), "Query returned no rows");
  // Passing no value for both lists clears them instead of keeping the old ones, and the result is
  // the number of stays changed.
  auto cleared = run([&](Connection& c) { return update_relations(c, "s1", std::nullopt, std::nullopt); });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1);
  EXPECT_EQ(stay_field("s1", "related_invoice_ids"), std::nullopt);
}

// f-blank has no hotel name and comes first in the list of s1, so the backfill has to pass over it
// to reach f-named. The name of s1 is just the city and the word for hotel and gets replaced,
// while s2 keeps its own name although its folio carries another.
TEST_F(StayRepository, RenamingAndBackfillKeepSpecificNames) {
  add_folio("f-blank", std::nullopt, std::nullopt, std::nullopt);
  add_folio("f-named", "上海外滩某某酒店", std::nullopt, std::nullopt);
  add_stay("s1", "上海酒店", "上海", std::nullopt, std::nullopt, std::nullopt, "f-blank,f-named");
  add_stay("s2", "某某大酒店", "上海", std::nullopt, std::nullopt, std::nullopt, "f-named");
  ASSERT_TRUE(run([&](Connection& c) { return backfill_stay_hotel_name_from_folios(c, "s1"); }));
  ASSERT_TRUE(run([&](Connection& c) { return backfill_stay_hotel_name_from_folios(c, "s2"); }));
  EXPECT_EQ(stay_field("s1", "hotel_name_cn"), "上海外滩某某酒店");
  EXPECT_EQ(stay_field("s2", "hotel_name_cn"), "某某大酒店");

  // A blank name makes the call succeed without writing anything, so the city given with it is
  // dropped too.
  ASSERT_TRUE(run([&](Connection& c) { return set_stay_hotel_name_and_city(c, "s2", "  ", "北京"); }));
  EXPECT_EQ(stay_field("s2", "city_name"), "上海");
  // An empty city leaves the stored one in place while the name is still updated.
  ASSERT_TRUE(run([&](Connection& c) { return set_stay_hotel_name_and_city(c, "s2", "北京饭店", ""); }));
  EXPECT_EQ(stay_field("s2", "hotel_name_cn"), "北京饭店");
  EXPECT_EQ(stay_field("s2", "city_name"), "上海");
  auto gone = run([&](Connection& c) { return backfill_stay_hotel_name_from_folios(c, "none"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "住宿不存在: none");
}

}  // namespace
}  // namespace kvr::hotel_stay::test
