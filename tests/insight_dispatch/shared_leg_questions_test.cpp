// Questions about a trip two passengers made on one train each way, asked as
// the page asks them: the answers name one trip, with both passengers'
// tickets, its stay once and its hotel invoice in it.
#include "insight_dispatch/question_seed.h"

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// A train ticket with its number, marked 正常.
Seeded add_numbered_train(util::sqlite::Connection& c, const char* id, const char* number, const char* date,
                          const char* departs, const char* from, const char* to, const char* amount) {
  return add_train(c, id, date, departs, from, to, amount, "正常", nullptr, number);
}

// Home 上海: a January trip to 南京 gives it its history. In September 2025
// two passengers to 杭州 on G7311 and back on G7388 (¥73.00 each), a stay
// 09-15..09-17 with its folio and the hotel invoice it lists (¥560.00 each):
// one trip of ¥852.00.
Seeded seed_two_passengers(util::sqlite::Connection& c) {
  for (auto r : {add_train(c, "jan-out", "2025-01-13", "08:00", "上海虹桥", "南京南", "144.50"),
                 add_stay(c, "nj", "南京", "2025-01-13", "2025-01-14", "420.00"),
                 add_train(c, "jan-back", "2025-01-14", "18:00", "南京南", "上海虹桥", "144.50"),
                 add_numbered_train(c, "out-a", "G7311", "2025-09-15", "07:40", "上海虹桥", "杭州东", "73.00"),
                 add_numbered_train(c, "out-b", "G7311", "2025-09-15", "07:40", "上海虹桥", "杭州东", "73.00"),
                 etl_seed::add_ticket(c, "in-hz", "酒店发票"),
                 etl_seed::insert_row(c, "hotel_invoices", {{"invoice_id", "inv-hz"},
                                                            {"ticket_record_id", "in-hz"},
                                                            {"invoice_date", "2025-09-17"},
                                                            {"seller_name", "杭州某某酒店有限公司"},
                                                            {"total_amount", "560.00"}}),
                 etl_seed::add_ticket(c, "fo-hz", "酒店水单"),
                 etl_seed::insert_row(c, "hotel_folios", {{"folio_id", "folio-hz"},
                                                          {"ticket_record_id", "fo-hz"},
                                                          {"hotel_name", "杭州某某酒店"},
                                                          {"check_in_date", "2025-09-15"},
                                                          {"check_out_date", "2025-09-17"},
                                                          {"total_amount", "560.00"}}),
                 etl_seed::insert_row(c, "hotel_stays", {{"stay_id", "s-hz"},
                                                         {"city_name", "杭州"},
                                                         {"hotel_name_cn", "杭州某某酒店"},
                                                         {"stay_start_date", "2025-09-15"},
                                                         {"stay_end_date", "2025-09-17"},
                                                         {"related_folio_ids", "folio-hz"},
                                                         {"related_invoice_ids", "inv-hz"}}),
                 add_numbered_train(c, "back-a", "G7388", "2025-09-17", "18:30", "杭州东", "上海虹桥", "73.00"),
                 add_numbered_train(c, "back-b", "G7388", "2025-09-17", "18:30", "杭州东", "上海虹桥", "73.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class SharedLegQuestions : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_two_passengers, 2026); }
};

TEST_F(SharedLegQuestions, TheTripOfTwoPassengersIsOneTripInEveryAnswer) {
  const json visited = ask("去年9月去过杭州吗");
  const json& clusters = visited["structured"]["clusters"];
  ASSERT_EQ(clusters.size(), 1u) << visited.dump();
  EXPECT_EQ(clusters[0]["start_date"], "2025-09-15");
  EXPECT_EQ(clusters[0]["end_date"], "2025-09-17");

  const json spent = ask("去年杭州出差花了多少");
  EXPECT_EQ(spent["stats"]["total_trips"], 1) << spent.dump();
  EXPECT_EQ(spent["stats"]["total_amount"], 852.0) << spent.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cluster_tickets ct JOIN trip_clusters tc USING (cluster_id) WHERE "
                   "tc.deleted_at IS NULL AND tc.start_date = '2025-09-15'"),
            "6");
}

}  // namespace
}  // namespace kvr::test
