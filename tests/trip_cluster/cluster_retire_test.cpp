// What re-clustering leaves of the trips it replaces, round after round: the
// last replaced round as dead rows without summaries or embeddings, the
// trips a kept message names, and the trips deleted otherwise; every other
// earlier round is removed with its links.
#include "ai/conversation/conversation_store.h"
#include "ai/trip_cluster/cluster_queries.h"
#include "ai/trip_cluster/cluster_rebuild.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::ai::trip_cluster {
namespace {

TripActivity leg(std::string id, std::string date, std::string from, std::string to) {
  return TripActivity{id, "机票", id, date, to, std::string("100"), from, to, std::nullopt};
}

class ClusterRetireTest : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    const std::string mail = test::seed_archive_mail();
    auto g = manager_->connection().lock();
    for (const char* id : {"f1", "f2"}) test::seed_archive_ticket(*g, mail, id, "机票");
  }
  // One re-clustering of the same trip; answers the new live trip's id.
  std::string recluster() {
    auto g = manager_->connection().lock();
    const std::vector<DetectedTrip> trips = {
        {leg("f1", "2025-03-05", "上海", "北京"), leg("f2", "2025-03-07", "北京", "上海")}};
    auto r = rebuild_trip_clusters(*g, std::string("上海"), trips);
    EXPECT_TRUE(r) << r.error();
    auto live = g->query_text("SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL");
    EXPECT_TRUE(live && *live);
    const std::string id = live && *live ? **live : std::string();
    EXPECT_TRUE(update_cluster_summary(*g, id, "摘要", std::vector<float>(16, 0.5f)));
    return id;
  }
  // "id:live|dead:has summary:has embedding" of every stored trip, by id.
  std::vector<std::string> stored() {
    auto g = manager_->connection().lock();
    std::vector<std::string> out;
    auto st = g->prepare(
        "SELECT cluster_id || ':' || IIF(deleted_at IS NULL, 'live', 'dead') || ':' || (summary_text IS NOT NULL) || "
        "':' || (summary_embedding IS NOT NULL) FROM trip_clusters ORDER BY cluster_id");
    EXPECT_TRUE(st) << st.error();
    while (st && *st->step()) out.push_back(st->column_text_or_empty(0));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(ClusterRetireTest, EachRoundRemovesTheEarlierOnesNothingNames) {
  // A trip deleted otherwise (by hand): never the re-clustering's to remove.
  exec(
      "INSERT INTO trip_clusters (cluster_id, start_date, end_date, summary_text, deleted_at) VALUES "
      "('by-hand', '2024-01-01', '2024-01-02', '留着', '2024-02-01 00:00:00')");
  const std::string r1 = recluster();
  EXPECT_EQ(stored(), sorted({r1 + ":live:1:1", "by-hand:dead:1:0"}));

  const std::string r2 = recluster();
  // The replaced round stays dead for one more round, its derived texts cleared.
  EXPECT_EQ(stored(), sorted({r2 + ":live:1:1", r1 + ":dead:0:0", "by-hand:dead:1:0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM retired_trip_clusters"), 1);

  // A kept message names the live trip.
  {
    auto g = manager_->connection().lock();
    ASSERT_TRUE(conversation::insert_conversation(*g, "c1", "会话"));
    conversation::StoredMessage m;
    m.message_id = "m1";
    m.role = "assistant";
    m.content = "这次出差";
    m.structured_data_json = R"({"trips":[{"cluster_id":")" + r2 + R"("}]})";
    ASSERT_TRUE(conversation::append_messages(*g, "c1", {m}, 1));
  }
  const std::string r3 = recluster();
  EXPECT_EQ(stored(), sorted({r3 + ":live:1:1", r2 + ":dead:0:0", "by-hand:dead:1:0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets WHERE cluster_id = '" + r1 + "'"), 0);

  const std::string r4 = recluster();
  const std::string r5 = recluster();
  // r2 is named, r4 the last round; r3 went with its links.
  EXPECT_EQ(stored(), sorted({r5 + ":live:1:1", r4 + ":dead:0:0", r2 + ":dead:0:0", "by-hand:dead:1:0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retired_trip_clusters"), 2);
  auto g = manager_->connection().lock();
  auto listed = list_trip_clusters_with_tickets(*g);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].cluster.cluster_id, r5);
  EXPECT_EQ((*listed)[0].tickets.size(), 2u);
}

TEST_F(ClusterRetireTest, AMarkedTripThatIsLiveAgainIsRetiredNotRemoved) {
  const std::string r1 = recluster();
  // A mark left on a live row (however it came there) never removes it.
  exec("INSERT INTO retired_trip_clusters (cluster_id) VALUES ('" + r1 + "')");
  const std::string r2 = recluster();
  EXPECT_EQ(stored(), sorted({r2 + ":live:1:1", r1 + ":dead:0:0"}));
}

TEST_F(ClusterRetireTest, OnlyIdsOfStoredTripsAreRecordedAsReferences) {
  const std::string r1 = recluster();
  auto g = manager_->connection().lock();
  ASSERT_TRUE(conversation::insert_conversation(*g, "c1", "会话"));
  conversation::StoredMessage m;
  m.message_id = "m1";
  m.role = "user";
  m.content = "上次 " + r1 + " 和 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  m.metadata_json = "{\"about\":\"" + r1 + "\"}";
  ASSERT_TRUE(conversation::append_messages(*g, "c1", {m}, 1));
  auto refs = g->query_text("SELECT group_concat(cluster_id || ' ' || holder) FROM trip_cluster_references");
  ASSERT_TRUE(refs && *refs);
  EXPECT_EQ(**refs, r1 + " conversation_messages/m1");
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
