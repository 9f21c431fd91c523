// The hotel folio store: charge sums, the total back-fill, the content hash
// and the insert-or-restore save on a migrated database.
#include "ticket_store/hotel_folio_store.h"

#include "archive_record_service/store_test_support.h"
#include "lib/test_support.h"
#include "logger/logger.h"

#include "support/numeric_locale.h"

#include <gtest/gtest.h>

namespace kvr::ticket_store {
namespace {

TEST(FolioCharges, SumCountsConsumptionLinesOnly) {
  struct Case {
    const char* json;
    double sum;
  };
  // In the first case 688.00 + 1,031.50 = 1719.5, as the payment line is left out. In the second
  // the deposit, card and ALIPAY lines are skipped, and the line without a description still
  // counts, giving 12. A malformed list yields 0 as a whole, whereas an unusable amount string
  // such as inf costs only its own line.
  const Case cases[] = {
      {R"([{"date":"03-05","description":"房费","amount":"688.00"},
          {"date":"03-05","description":"服务费","amount":"1,031.50"},
          {"date":"03-06","description":"微信支付","amount":"-1719.50"}])",
       1719.5},
      {R"([{"description":"Bank Card Deposit","amount":"100"},{"description":"会员卡","amount":"5"},
          {"description":"ALIPAY","amount":"7"},{"amount":"¥12"}])",
       12.0},
      {R"([["房费","300"]])", 300.0},
      {R"([["房费"]])", 0.0},                                          // a one-element array spoils the list
      {R"([{"description":"房费","amount":688}])", 0.0},               // amounts must be strings
      {R"([{"description":"房费","amount":"1","amount":"2"}])", 0.0},  // a key given twice
      {R"([{"description":"房费","amount":"inf"},{"description":"x","amount":"nan"},{"amount":"2"}])", 2.0},
      {R"([{"description":"房费","amount":"￥1e2"}] trailing)", 0.0},
      {R"([{"description":"房费","amount":"1e999"},{"amount":"3.5"}])", 3.5},  // out of range: no amount
      {"   ", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(sum_folio_charges(std::string(c.json)), c.sum) << c.json;
  EXPECT_EQ(sum_folio_charges(std::nullopt), 0.0);
}

// A total counts as missing when it is blank, not a finite number, or nearly zero in either
// direction: -0.001 needs the back-fill, but 0.01 and -5 do not. Currency signs, grouping commas
// and outer blanks do not make it non-numeric.
TEST(FolioCharges, BackfillIsNeededForMissingZeroOrNonNumericTotals) {
  struct Case {
    std::optional<std::string> total;
    bool needed;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true},     {" ", true},       {"0", true},   {"0.00", true},
                        {"-0.001", true},     {"待定", true}, {"inf", true},     {"NaN", true}, {"¥1,234.50", false},
                        {"0.01", false},      {"-5", false},  {" ￥ 88 ", false}, {"1e999", true}};
  for (const Case& c : cases) EXPECT_EQ(total_amount_needs_backfill(c.total), c.needed) << c.total.value_or("<none>");
}

// Parsing must not follow the process locale. A locale-aware parser would stop at the point, read
// 1234.50 as 1234 and take 0.50 for zero, which would trigger a needless back-fill.
TEST(FolioCharges, AmountsReadTheSameUnderACommaDecimalLocale) {
  test::CommaDecimalLocale de;
  ASSERT_TRUE(de.active()) << "the de_DE.UTF-8 locale is missing (tools/install-deps.sh creates it)";
  EXPECT_EQ(parse_amount_number("1234.50"), 1234.5);
  EXPECT_DOUBLE_EQ(sum_folio_charges(std::string(R"([{"description":"房费","amount":"1,031.50"}])")), 1031.5);
  EXPECT_FALSE(total_amount_needs_backfill(std::string("0.50")));
}

TEST(FolioCharges, ContentHashIgnoresCurrencyAndTicketAndDoesNotEscapeBars) {
  HotelFolio a;
  a.ticket_record_id = "t1";
  a.currency = "CNY";
  HotelFolio b = a;
  b.ticket_record_id = "t2";
  b.currency = "USD";
  EXPECT_EQ(compute_folio_content_hash(a), compute_folio_content_hash(b));
  // All eight values absent: the hash of "|||||||".
  EXPECT_EQ(compute_folio_content_hash(a), util::sha256_hex("|||||||"));

  HotelFolio c = a, d = a;
  // The hotel name comes directly before the folio number in the joined text, so A|B with an empty
  // number and A with B| both give A|B| at that place. Escaping the bars or reordering the fields
  // would change the digests, and stored ones would no longer match.
  c.hotel_name = "A|B";
  c.folio_number = "";
  d.hotel_name = "A";
  d.folio_number = "B|";
  EXPECT_EQ(compute_folio_content_hash(c), compute_folio_content_hash(d));

  // The hash covers the back-filled total.
  HotelFolio e = a, f = a;
  // The charges sum to 300 and are formatted as 300.00, the same text f carries as its total.
  e.charges_json = R"([["房费","300"]])";
  f.charges_json = e.charges_json;
  f.total_amount = "300.00";
  EXPECT_EQ(compute_folio_content_hash(e), compute_folio_content_hash(f));
}

class HotelFolioStoreTest : public archive_record_service::test::StoreTest {
 protected:
  // Reads soft-deleted rows too, so a test can inspect deleted_at itself. If the row is missing
  // the test is marked failed and an empty folio returned, which avoids dereferencing an empty
  // optional.
  HotelFolio read_folio(const std::string& ticket) {
    auto g = manager_->connection().lock();
    auto r = get_hotel_folio_by_ticket_record_id_including_deleted(*g, ticket);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : HotelFolio{};
  }
};

TEST_F(HotelFolioStoreTest, SaveNormalisesBackfillsAndThenOverwritesTheSameRow) {
  // The row needs a real ticket, because a foreign key ties folios to archive tickets.
  std::string ticket = seed_ticket("酒店水单");
  HotelFolio folio;
  folio.ticket_record_id = ticket;
  folio.hotel_name = "如家";
  folio.check_in_date = "2024/03/05";
  folio.total_amount = "";
  folio.charges_json =
      R"([{"date":"1","description":"房费","amount":"688.00"},{"date":"1","description":"服务费","amount":"1,031.50"},)"
      R"({"date":"2","description":"微信支付","amount":"-1719.50"}])";

  auto first = save_hotel_folio(folio);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_new);
  HotelFolio stored = read_folio(ticket);
  EXPECT_EQ(stored.folio_id, first->folio_id);
  EXPECT_EQ(stored.check_in_date, "2024-03-05");
  EXPECT_FALSE(stored.check_out_date);
  EXPECT_EQ(stored.total_amount, "1719.50");
  EXPECT_FALSE(stored.currency);  // never the column default
  // Only the date has to be normalised by hand: the hash function back-fills the blank total
  // itself, just as the save does.
  HotelFolio expected_hash_input = folio;
  expected_hash_input.check_in_date = "2024-03-05";
  EXPECT_EQ(stored.content_hash, compute_folio_content_hash(expected_hash_input));
  EXPECT_FALSE(text("SELECT updated_at FROM hotel_folios WHERE folio_id = ?1", first->folio_id));

  // A usable total is stored exactly as given, with its sign and comma, and is not replaced by the
  // sum of the charges.
  folio.total_amount = "¥1,234.50";
  folio.hotel_name = std::nullopt;
  auto second = save_hotel_folio(folio);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->is_new);
  EXPECT_EQ(second->folio_id, first->folio_id);
  stored = read_folio(ticket);
  EXPECT_EQ(stored.total_amount, "¥1,234.50");
  EXPECT_FALSE(stored.hotel_name);  // absent fields overwrite with NULL
  EXPECT_TRUE(text("SELECT updated_at FROM hotel_folios WHERE folio_id = ?1", first->folio_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios"), 1);
}

// A ticket keeps its one folio row for good: saving again finds the deleted row, clears deleted_at
// and writes the new fields under the old folio_id. That is why is_new is false here.
TEST_F(HotelFolioStoreTest, SaveRestoresASoftDeletedRow) {
  std::string ticket = seed_ticket("酒店水单");
  HotelFolio folio;
  folio.ticket_record_id = ticket;
  folio.total_amount = "100";
  auto first = save_hotel_folio(folio);
  ASSERT_TRUE(first);
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP");
  folio.guest_name = "张三";
  auto again = save_hotel_folio(folio);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->folio_id, first->folio_id);
  EXPECT_FALSE(again->is_new);
  HotelFolio stored = read_folio(ticket);
  EXPECT_FALSE(stored.deleted_at);
  EXPECT_EQ(stored.guest_name, "张三");
}

TEST_F(HotelFolioStoreTest, SaveFailuresRollBackAndCarryThePrefix) {
  HotelFolio orphan;
  orphan.ticket_record_id = "no-such-ticket";
  auto r = save_hotel_folio(orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存酒店水单失败: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hotel_folios"), 0);

  // With no database manager the save stops early, and its message comes without the prefix seen
  // above.
  db::testing::replace_database_manager(nullptr);
  auto none = save_hotel_folio(orphan);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "数据库未初始化");
}

// An update that matches no row still reports success, so callers cannot use the result to learn
// whether the id exists.
TEST_F(HotelFolioStoreTest, UpdateAndRestoreOfAnUnknownIdSucceedWithoutChange) {
  auto g = manager_->connection().lock();
  HotelFolio f;
  f.ticket_record_id = "x";
  EXPECT_TRUE(update_hotel_folio(*g, "", f));
  EXPECT_TRUE(restore_hotel_folio(*g, "nope"));
}

TEST_F(HotelFolioStoreTest, BackfillIsLoggedInDebugForm) {
  kvr::test::TempDir tmp;
  // Set before the logger starts, so that a data directory taken from the environment lies inside
  // the temporary one.
  kvr::test::EnvOverride xdg{"XDG_DATA_HOME", tmp.path().string()};
  auto owned = std::make_unique<logger::Logger>();
  ASSERT_TRUE(owned->init());
  // The path has to be read now, since the next line gives the logger away.
  auto file = owned->file_path();
  logger::testing::replace_logger(std::move(owned));

  std::string ticket = seed_ticket("酒店水单");
  HotelFolio folio;
  folio.ticket_record_id = ticket;
  folio.total_amount = "";
  folio.charges_json = R"([{"description":"房费","amount":"1,719.5"}])";
  ASSERT_TRUE(save_hotel_folio(folio));
  // Same ticket, so this save overwrites the first row. A total of 0.00 asks for a back-fill, but
  // the charges sum to just 0.01, which is too little to replace it.
  HotelFolio unchanged = folio;
  unchanged.total_amount = "0.00";
  unchanged.charges_json = R"([{"description":"房费","amount":"0.01"}])";
  ASSERT_TRUE(save_hotel_folio(unchanged));  // a sum of 0.01 is no back-fill, no line
  // Detached before the file is read, so nothing more is logged through it.
  logger::testing::replace_logger(nullptr);

  std::string log = kvr::test::read_text(file);
  EXPECT_NE(log.find("[INFO] [酒店水单-总价回填] ticket_record_id=" + ticket +
                     " 原价=Some(\"\") 明细加总回填为 Some(\"1719.50\")"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("原价=Some(\"0.00\")"), std::string::npos);
  EXPECT_EQ(read_folio(ticket).total_amount, "0.00");
}

}  // namespace
}  // namespace kvr::ticket_store
