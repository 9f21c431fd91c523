// The trip cluster commands through the dispatcher on a seeded database.
#include "ai/trip_cluster/cluster_queries.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>

namespace kvr::lib {
namespace {

using nlohmann::json;

// Seeds one trip from 上海 to 北京 and back in March 2025, made of tA and tB, among tickets and
// activities that must not join it. The tests rely on the numbers that follow from these rows.
class TripClusterCommands : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    capture_log();
    const std::string mail = test::seed_archive_mail();
    // The guard is held to the end of SetUp and released before a test sends its first command.
    auto g = manager_->connection().lock();
    auto& c = *g;
    // These three activities belong to no seeded ticket. A run that kept them would report more
    // than 3 activities.
    test::seed_activity(c, "w1", "flight", "2025-01-01", "上海", "北京", R"(["none1"])");
    test::seed_activity(c, "w2", "flight", "2025-01-03", "北京", "上海", R"(["none2"])");
    test::seed_activity(c, "w3", "ride_hailing", "2025-01-04", "上海", "上海", std::nullopt);
    test::seed_archive_ticket(c, mail, "tA", "火车票", std::nullopt, "G1.pdf");
    test::seed_train(c, "tA", "上海虹桥", "北京南", "2025/3/5", std::nullopt, std::string("553.0"));
    // The blanks around the type are deliberate: the ticket must still count as a flight. Its text
    // has no date, so the date comes from the flight row below.
    test::seed_archive_ticket(c, mail, "tB", " 机票 ", std::string("行程单 无日期"), "MU.pdf");
    test::seed_flight(c, "tB", "BEIJING", "上海虹桥", "2025-03-08", "800");
    // A train ticket by type, but with no train row, so it gives no activity.
    test::seed_archive_ticket(c, mail, "tC", "火车票", std::string("车票 差额退票"));
    // Date, city and amount stand in the text only. Without a row of its kind the ticket gives no
    // activity, although the text could be read.
    test::seed_archive_ticket(c, mail, "tD", "餐饮发票", std::string("日期：2025-03-06 北京烤鸭 金额：50"));
    test::seed_archive_ticket(c, mail, "tE", "餐饮发票", std::nullopt);  // no date: skipped
    // Deleted by the update that follows, so a run must not see it.
    test::seed_archive_ticket(c, mail, "tF", "餐饮发票", std::string("日期：2025-03-07"));
    test::seed_exec(c, "UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'tF'");
    // A ride at home the week before: the nights there that make 上海 home.
    test::seed_archive_ticket(c, mail, "tR", "网约车行程单");
    test::seed_run(c,
                   "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trips_json) VALUES ('iR', "
                   "'tR', ?1)",
                   std::string(R"([{"departure":"上海市徐汇区漕溪北路88号","destination":"上海市浦东新区世纪大道100号",)"
                               R"("departure_time":"2025-02-25 09:00","amount":"30.00"}])"));
  }
};

TEST_F(TripClusterCommands, ReclusterListAndDetail) {
  EXPECT_EQ(call_text("get_trip_clusters"), "[]");
  // tA and tB form the one cluster. The ride tR is the ticket left unclustered, and together they
  // are the 3 activities the log speaks of.
  EXPECT_EQ(call_text("recluster_all_tickets"),
            R"({"clusters_created":1,"tickets_unclustered":1,"total_clusters":1,"total_tickets_clustered":2})");
  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 重新聚类所有票据为出差单元"), std::string::npos);
  // The warehouse's activities are written again from the live tickets' rows
  // (the stale January rows are gone); tickets without a row of their kind
  // give none, as the refresh gives none; the ride at home joins no trip.
  EXPECT_NE(log.find("[TripCluster] 获取到 3 条活动记录"), std::string::npos) << log;
  EXPECT_NE(log.find("[TripCluster] 聚类完成: 创建了 1 个出差单元, 聚类了 2 张票据"), std::string::npos) << log;

  auto list = call("get_trip_clusters");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& one = (*list)[0];
  // The name takes the month from the start date and the city that is not home. With 上海 as home,
  // 北京 is the destination.
  EXPECT_EQ(one["cluster"]["cluster_name"], "3月北京出差");
  EXPECT_EQ(one["cluster"]["start_date"], "2025-03-05");
  EXPECT_EQ(one["cluster"]["end_date"], "2025-03-08");
  // The sum of the train's 553.0 and the flight's 800, written with two decimals.
  EXPECT_EQ(one["cluster"]["total_amount"], "1353.00");  // the rows' amounts: no refresh has written facts
  EXPECT_TRUE(one["cluster"]["summary_embedding"].is_null());
  std::vector<std::string> keys, dates;
  for (auto& [k, v] : one["cluster"].items()) keys.push_back(k);
  // The keys come in alphabetical order, and the list is compared whole, so an added or renamed
  // field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"city_name", "cluster_id", "cluster_name", "created_at", "deleted_at",
                                            "end_date", "start_date", "summary_embedding", "summary_text",
                                            "total_amount", "total_tickets", "updated_at"}));
  for (auto& t : one["tickets"]) dates.push_back(t["ticket_date"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-03-05", "2025-03-08"}));
  std::vector<std::string> ticket_keys, top_keys;
  for (auto& [k, v] : one["tickets"][0].items()) ticket_keys.push_back(k);
  for (auto& [k, v] : one.items()) top_keys.push_back(k);
  EXPECT_EQ(ticket_keys, (std::vector<std::string>{"ocr_content", "ticket_date", "ticket_name", "ticket_record_id",
                                                   "ticket_type"}));
  EXPECT_EQ(top_keys, (std::vector<std::string>{"cluster", "tickets"}));

  // Cluster ids are made by the run, so the test takes the id from the answer.
  const std::string id = one["cluster"]["cluster_id"];
  {
    // The block gives the connection back before the next command needs it.
    auto g = manager_->connection().lock();
    ASSERT_TRUE(ai::trip_cluster::update_cluster_summary(*g, id, "s", std::vector<float>{1.0f}));
  }
  auto detail = call("get_trip_cluster_detail", {{"clusterId", id}});
  ASSERT_TRUE(detail) << detail.error();
  // The embedding is answered as raw bytes, not as numbers. The float 1.0 is 0x3F800000, and its
  // bytes from the lowest up are 0, 0, 128, 63.
  EXPECT_EQ((*detail)["cluster"]["summary_embedding"].dump(), "[0,0,128,63]");
  EXPECT_EQ((*detail)["tickets"].size(), 2u);
  // The id is matched exactly: one leading blank is enough for the cluster not to be found.
  EXPECT_EQ(call_text("get_trip_cluster_detail", {{"clusterId", " " + id}}), "ERR:出差单元不存在");
  EXPECT_EQ(call_text("get_trip_cluster_detail", json::object()).rfind("ERR:invalid args `clusterId`", 0), 0u);

  // Re-clustering soft-deletes the old cluster; its id is gone from the detail.
  ASSERT_TRUE(call("recluster_all_tickets"));
  EXPECT_EQ(call_text("get_trip_cluster_detail", {{"clusterId", id}}), "ERR:出差单元不存在");
}

TEST_F(TripClusterCommands, FailedRunLeavesTheStoredClusters) {
  ASSERT_TRUE(call("recluster_all_tickets"));
  // Taken after a good run, so there is a live cluster that the refused run could damage.
  const auto before = text("SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL");
  // Every run writes the activities under new row ids: a failed one keeps the old rows.
  const std::string activities_sql = "SELECT group_concat(activity_row_id) FROM dwd_trip_activity";
  const auto activities = text(activities_sql);
  // The trigger aborts any update of trip_clusters, and so the run that has to retire the old
  // cluster. Its text comes back after 聚类失败.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON trip_clusters BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(call_text("recluster_all_tickets"), "ERR:聚类失败: refused");
  EXPECT_EQ(text("SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL"), before);
  // The cluster's links to its two tickets must survive along with the cluster row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets WHERE cluster_id = '" + before.value_or("") + "'"), 2);
  // Equal ids mean that the activities in place are the very rows from before the failed run, not
  // rewritten copies with the same content.
  EXPECT_EQ(text(activities_sql), activities);
}

// Uses no fixture, since a database is just what must be absent.
TEST(TripClusterCommandsNoDb, AnswerTheMissingDatabase) {
  db::testing::replace_database_manager(nullptr);
  auto app = std::make_shared<test::FakeApp>();
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"recluster_all_tickets", json::object()},
           {"get_trip_clusters", json::object()},
           {"get_trip_cluster_detail", {{"clusterId", "x"}}}}) {
    test::AnswerBox box;
    // The command is known, so dispatching it succeeds. The missing database is told through the
    // responder, and thus checked on the box.
    ASSERT_TRUE(dispatch_command(Invoke{name, args, box.responder(), app}));
    auto r = box.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "数据库未初始化") << name;
  }
}

TEST(TripClusterSummary, LineFromTicketsDateAndCity) {
  using ai::trip_cluster::ClusterTicket;
  // The summary is tested here through the tickets' types alone, so the other fields hold fillers.
  auto t = [](std::string type) { return ClusterTicket{"id", "n", std::move(type), {}, {}}; };
  using ai::trip_cluster::build_cluster_summary_text;
  // Types are trimmed before they are counted, so " flight_ticket " is one 机票.
  EXPECT_EQ(build_cluster_summary_text({t("train_ticket"), t("train_ticket"), t(" flight_ticket ")}, "2025-03-08",
                                       std::string("上海")),
            "2025年3月上海出差：2张火车票、1张机票，共3张票据");
  // The summary knows the English type names. "火车票" and " train " are both counted as 其他票据, and a
  // hotel_folio is shown as 酒店发票.
  EXPECT_EQ(build_cluster_summary_text({t("火车票"), t("hotel_folio"), t(" train ")}, "2025/11/02", std::nullopt),
            "2025年11月未知城市出差：2张其他票据、1张酒店发票，共3张票据");
  // An empty date gives the fixed fallback 2026年1月. A city that is present but empty leaves a gap,
  // while a city without a value is written as 未知城市.
  EXPECT_EQ(build_cluster_summary_text({}, "", std::string("")), "2026年1月出差：，共0张票据");
  // The year is read but the month is not, and it falls back to 1. The same happens below to
  // "2025-3-5", whose month has a single digit.
  EXPECT_EQ(build_cluster_summary_text({}, "2025年3月5日", std::nullopt), "2025年1月未知城市出差：，共0张票据");
  EXPECT_EQ(build_cluster_summary_text({}, "2025-3-5", std::nullopt), "2025年1月未知城市出差：，共0张票据");
}

}  // namespace
}  // namespace kvr::lib
