/*
 * Each test puts stays, invoices and folios into a database, runs one maintenance operation on
 * them and reads the stored rows or a digest of them back. The operations edit the comma-separated
 * id lists of a stay, purge stays without live members, settle invoices listed twice and relink
 * folios in a batch. Some work on a connection inside a transaction the test opens; others take no
 * connection and use the current database manager, so a test must release its own connection lock
 * before calling them.
 */
#include "hotel_stay/stay_maintenance.h"

#include "hotel_stay/stay_test_support.h"
#include "support/etl_seed.h"
#include "util/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;

class StayMaintenance : public StayTest {};

TEST_F(StayMaintenance, ManualInvoiceListEdits) {
  struct Case {
    const char* what;
    OptText list;
    bool add;
    const char* id;
    // The exact column value expected afterwards; nullopt stands for SQL NULL, which is distinct
    // from an empty text.
    OptText after;
  } cases[] = {
      {"remove from the middle", "a,b,c", false, "b", "a,c"},
      {"remove the only id gives NULL", "a", false, "a", std::nullopt},
      {"remove normalises blanks and empty pieces", ", a,b", false, "a", "b"},
      {"remove of an absent id still normalises", " a , b ", false, "x", "a,b"},
      {"remove from NULL writes nothing", std::nullopt, false, "a", std::nullopt},
      {"add to NULL", std::nullopt, true, "a", "a"},
      {"add a present id keeps one", "a, b", true, "b", "a,b"},
      {"ids compare exactly", "a", true, "A", "a,A"},
  };
  for (const auto& c : cases) {
    // The cases share the stay id "s", so the row of the previous case has to go first.
    exec("DELETE FROM hotel_stays");
    add_stay("s", "某酒店", std::nullopt, std::nullopt, std::nullopt, c.list, std::nullopt);
    auto r = in_transaction([&](Connection& conn) {
      return c.add ? add_invoice_to_stay(conn, c.id, "s") : remove_invoice_from_stay(conn, c.id, "s");
    });
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(stay_field("s", "related_invoice_ids"), c.after) << c.what;
  }
  // The stay left by the last case is now soft-deleted, and adding to it must fail as if it did
  // not exist.
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP");
  auto r = in_transaction([&](Connection& conn) { return add_invoice_to_stay(conn, "z", "s"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("住宿不存在"), std::string::npos);
  EXPECT_NE(invoice_not_found_error().error().find("发票不存在"), std::string::npos);
}

TEST_F(StayMaintenance, OrphanPurgeKeepsStaysWithOneLiveMember) {
  add_invoice("i-live", "某酒店", "2024-05-01", "1");
  add_invoice("i-gone", "某酒店", "2024-05-01", "1");
  add_folio("f-live", "某酒店", "2024-05-01", "2024-05-02");
  add_folio("f-gone", "某酒店", "2024-05-01", "2024-05-02");
  // Deletion here is a timestamp on the row: both rows still exist, so a check for mere existence
  // would wrongly count them as live members.
  exec("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = 'i-gone';"
       "UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'f-gone';");
  add_stay("empty", "甲", std::nullopt, std::nullopt, std::nullopt, " , ", std::nullopt);
  add_stay("null", "甲", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  add_stay("by-folio", "甲", std::nullopt, std::nullopt, std::nullopt, "i-gone", "f-live");
  add_stay("by-invoice", "甲", std::nullopt, std::nullopt, std::nullopt, " i-live ", "f-gone");
  // "missing" has no invoice row at all and counts for as little as the deleted i-gone.
  add_stay("all-gone", "甲", std::nullopt, std::nullopt, std::nullopt, "i-gone,missing", "f-gone");
  auto n = cleanup_orphan_hotel_stays();
  ASSERT_TRUE(n) << n.error();
  // The three are "empty", whose list holds only blanks and a comma, "null" and "all-gone". One
  // live folio or one live invoice is enough to keep the other two.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(column("SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL ORDER BY stay_id"),
            (V{"by-folio", "by-invoice"}));
  EXPECT_EQ(stay_field("all-gone", "related_invoice_ids"), "i-gone,missing");  // lists stay as they were
  // Stays purged by the first run are not counted again.
  auto again = cleanup_orphan_hotel_stays();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(StayMaintenance, OrphanPurgeDeletesNothingWhenAMemberCheckFails) {
  // No invoice i1 exists, so a check that worked would find this stay orphaned; only the failing
  // check keeps it.
  add_stay("s", "甲", std::nullopt, std::nullopt, std::nullopt, "i1", std::nullopt);
  {
    auto g = manager_->connection().lock();
    // SQLite asks the authorizer while compiling a statement, and SQLITE_DENY makes the
    // compilation fail with an error. SQLITE_IGNORE would instead read the columns as NULL, which
    // is no failure.
    sqlite3_set_authorizer(
        g->raw(),
        [](void*, int action, const char* table, const char*, const char*, const char*) {
          return action == SQLITE_READ && table && std::string_view(table) == "hotel_invoices" ? SQLITE_DENY
                                                                                               : SQLITE_OK;
        },
        nullptr);
  }
  auto n = cleanup_orphan_hotel_stays();
  {
    // The authorizer is removed before the assertions, since a failed ASSERT returns at once and
    // would leave it installed.
    auto g = manager_->connection().lock();
    sqlite3_set_authorizer(g->raw(), nullptr, nullptr);
  }
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(live_stays(), 1);
}

TEST_F(StayMaintenance, InvoiceListedByTwoStaysStaysInTheBestOne) {
  add_invoice("i1", "上海外滩某某酒店", "2024-05-01", "300");
  add_invoice("i2", "上海外滩某某酒店", "2024年5月1日", "300");
  add_stay("A", "某甲酒店", std::nullopt, "2024-05-01", "2024-05-03", "i1,i2", "fx");
  add_stay("B", "某乙酒店", std::nullopt, "2024-04-30", "2024-05-02", "i1", std::nullopt);
  // i9 is listed by this stay alone and must survive when i2 leaves, though it has no invoice row.
  add_stay("C", "某丙酒店", std::nullopt, "2024-04-30", "2024-05-02", "i2,i9", std::nullopt);
  auto n = in_transaction([&](Connection& conn) { return dedupe_stay_invoices(conn); });
  ASSERT_TRUE(n) << n.error();
  // i1 leaves B and i2 leaves C. B loses its only id, so its list becomes NULL, while C keeps i9.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(stay_field("A", "related_invoice_ids"), "i1,i2");  // 15 against 10 for i1
  EXPECT_EQ(stay_field("B", "related_invoice_ids"), std::nullopt);
  EXPECT_EQ(stay_field("A", "related_folio_ids"), "fx");
  // 2024-5-1 orders after every padded May date: no stay scores, the first listed keeps it.
  EXPECT_EQ(stay_field("C", "related_invoice_ids"), "i9");
}

TEST_F(StayMaintenance, BatchRelinkCountsEachFolio) {
  auto none = relink_all_hotel_folios();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  add_folio("f1", "上海外滩某某酒店", "2024-05-01", "2024-05-03");
  add_folio("f2", "上海外滩某某酒店", "2024-06-01", "2024-06-03");
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'f2'");
  auto r = relink_all_hotel_folios();
  ASSERT_TRUE(r) << r.error();
  // Only f1 counts, as f2 is deleted. No stay was added beforehand, so the one f1 ends up in comes
  // from the relinking itself.
  EXPECT_EQ(*r, (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(stays_of_folio("f1").size(), 1u);
}

// Relinking a generated mix decides as the linking flow did before the stay
// window was read through its indexes: the digests of stay_links_text were
// taken with that build on the scattered layout. The plain mix was the
// benchmarks' (nothing to move); the relinkable one moves invoices between
// many stays. A changed digest is
// a change of what relinking decides, never a mere speed-up.
TEST_F(StayMaintenance, BatchRelinkOfAGeneratedMixDecidesAsBefore) {
  namespace seed = kvr::test::etl_seed;
  struct Case {
    std::size_t tickets;
    bool relinkable;
    const char* digest;
  } cases[] = {
      {600, false, "1d86c10d3a86e396e0af8929c413eece7c80b3b3111a5ca772c7c4febf551598"},
      {600, true, "114bf4931fc3610aca02a4b8cab3c5e42fbe1abca7ab966bfe4bd7bb6d33c84c"},
      {3000, true, "3f1e270fc3dc03153385df9e48ee4a686570f02f1aa4cccaf5ba5a42bcca6793"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} tickets{}", c.tickets, c.relinkable ? ", relinkable" : "");
    // Ticket count and flag together give each case its own file, such as mix-600-true.db, so no
    // case starts from links another has changed.
    auto mix = seed::open_seed_database(dir_ / fmt::format("mix-{}-{}.db", c.tickets, c.relinkable));
    ASSERT_TRUE(mix) << mix.error();
    {
      auto g = (*mix)->connection().lock();
      // The digests hold for this seed and layout only; changing either changes the rows and so
      // the digest.
      auto made = seed::generate_ticket_mix(*g, seed::TicketMix{c.tickets, 42, seed::MixLayout::scattered});
      ASSERT_TRUE(made) << made.error();
      if (c.relinkable) ASSERT_TRUE(seed::make_stays_relinkable(*g));
    }
    db::testing::replace_database_manager(*mix);
    auto r = relink_all_hotel_folios();
    // The fixture's manager is put back before the result is checked, so a failed ASSERT cannot
    // leave the mix as the current database.
    db::testing::replace_database_manager(manager_);
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_EQ(r->second, 0) << what;
    auto g = (*mix)->connection().lock();
    auto text = seed::stay_links_text(*g);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(util::sha256_hex(*text), c.digest) << what;
  }
}

// A second batch waits for the running one and lists the folios only once
// that one has ended, so it sees what was saved meanwhile.
TEST_F(StayMaintenance, BatchRelinkWaitsForTheRunningOne) {
  // Declared outside the block on purpose: the destructor of a future from std::async waits for
  // its task. If an ASSERT below returns early, the turn is released first and the batch can end;
  // declared after the turn, the future would wait for a batch that waits for the turn.
  std::future<Result<std::pair<std::int64_t, std::int64_t>>> second;
  {
    FolioRelinkTurn running;
    second = std::async(std::launch::async, [] { return relink_all_hotel_folios(); });
    // Bounded: the second batch reaches its wait at once on any machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FolioRelinkTurn::waiting() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // If the loop gave up after ten seconds, the count is still 0 and the test fails here instead
    // of hanging.
    ASSERT_EQ(FolioRelinkTurn::waiting(), 1);
    // Saved while the second batch waits. Had that batch listed the folios before waiting, it
    // would have found none and answered {0, 0} instead of {1, 0}.
    add_folio("f1", "上海外滩某某酒店", "2024-05-01", "2024-05-03");
  }
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(stays_of_folio("f1").size(), 1u);
  EXPECT_EQ(FolioRelinkTurn::waiting(), 0);
}

}  // namespace
}  // namespace kvr::hotel_stay::test
