// The hotel name a cluster's stay takes from the folios its stay lists: only
// whole items of the comma list count, so one id inside another, a "%" or
// "_" in an id, or another case never lends a folio's name to a stay.
#include "ai/plan/dw_cluster_details.h"
#include "city_mapping/hotel_name.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::ai::plan {
namespace {

using kvr::test::etl_seed::add_ticket;
using kvr::test::etl_seed::insert_row;

// One row of hotel_folios. The deleted flag becomes a deleted_at date, so the row still exists but
// has to be ignored.
struct Folio {
  const char* id;
  const char* hotel_name;
  bool deleted = false;
};

struct Case {
  const char* name;
  const char* folio_list;  // the stay's related_folio_ids
  // The folios that exist in the database, whether the stay lists them or not; the unlisted ones
  // are bait.
  std::vector<Folio> folios;
  const char* want;  // before the shared hotel-name normalisation
};

// The name a stay falls back to when no listed folio supplies one.
constexpr const char* kEndLocation = "杭州西湖大道1号";
// Longer than the names that should win. As the longest name is preferred, a folio matched by
// mistake would show up in the result.
constexpr const char* kLongName = "北京长安街国际大酒店";

TEST(ClusterHotelNames, AStayTakesTheNameOfTheFoliosItListsAsWholeItems) {
  const std::vector<Case> cases = {
      {"a shorter id inside a listed one", "F12", {{"F1", kLongName}, {"F12", "如家酒店"}}, "如家酒店"},
      {"only a shorter id exists", "F12", {{"F1", kLongName}}, kEndLocation},
      {"wildcards are plain characters", "FX", {{"F_", kLongName}, {"%", "上海外滩华尔道夫酒店"}, {"FX", "如家酒店"}},
       "如家酒店"},
      {"case counts", "F9", {{"f9", kLongName}, {"F9", "如家酒店"}}, "如家酒店"},
      {"blanks around items, the longest listed name wins",
       " F3 , F4 ,",
       {{"F3", "如家酒店"}, {"F4", "汉庭快捷酒店"}, {"F5", kLongName}},
       "汉庭快捷酒店"},
      {"a deleted folio lends nothing", "F6,F7", {{"F6", kLongName, true}, {"F7", "如家酒店"}}, "如家酒店"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database file, so the ids S1, C1 and a1 can be reused without
    // clashing.
    kvr::test::TempDir dir;
    auto manager = kvr::test::etl_seed::open_seed_database(dir.path() / "kvr.db");
    ASSERT_TRUE(manager) << manager.error();
    // The guard has to live as long as conn, which only refers to the connection it locks.
    auto guard = (*manager)->connection().lock();
    auto& conn = *guard;
    // The assertion returns from the lambda, not from the test, so a failed insert is reported and
    // the case runs on.
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    for (const auto& f : c.folios) {
      const std::string ticket = std::string("t-") + f.id;
      ok(add_ticket(conn, ticket, "酒店水单"));
      ok(insert_row(conn, "hotel_folios",
                    {{"folio_id", f.id},
                     {"ticket_record_id", ticket},
                     {"hotel_name", f.hotel_name},
                     {"deleted_at", f.deleted ? kvr::test::etl_seed::Value("2024-01-01") : nullptr}}));
    }
    ok(insert_row(conn, "hotel_stays", {{"stay_id", "S1"}, {"related_folio_ids", c.folio_list}}));
    // The activity finds its stay through source_id: "S1_night_1" is a night of stay S1, whose
    // folio list then supplies the name.
    ok(insert_row(conn, "dwd_trip_activity",
                  {{"activity_row_id", "a1"},
                   {"cluster_id", "C1"},
                   {"activity_type", "hotel_stay"},
                   {"activity_date", "2024-03-01"},
                   {"end_city", "杭州"},
                   {"end_location", kEndLocation},
                   {"source_id", "S1_night_1"}}));

    auto details = ticket_details_for_clusters_batch(conn, {"C1"});
    ASSERT_TRUE(details) << details.error();
    ASSERT_EQ((*details)["C1"].size(), 1u);
    // The expected name goes through the same normalisation as the result, so the case tests which
    // folio is chosen and not how names are cleaned.
    EXPECT_EQ((*details)["C1"][0].hotel_name, city_mapping::normalize_hotel_name(c.want));
  }
}

}  // namespace
}  // namespace kvr::ai::plan
