// The step that lets a re-clustering remove what it replaced, on a database
// from before it: the dead trips that a later round of trips followed at once
// are marked as a re-clustering's and lose their summaries and embeddings;
// other dead trips (deleted by hand, followed by no round, odd times) and the
// live ones stay as they are; the stored messages and plan log entries that
// name a trip get their references.
#include "db/migration_steps.h"
#include "db/rows_support.h"
#include "db/trip_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::db {
namespace {

using test::MigratedDb;
using test::query_texts;

// Ids shaped as the program's own.
const std::string kRound1a = "11111111-1111-4111-8111-111111111111";
const std::string kRound1b = "22222222-2222-4222-8222-222222222222";
const std::string kLive = "33333333-3333-4333-8333-333333333333";
const std::string kByHand = "44444444-4444-4444-8444-444444444444";
const std::string kLastRound = "55555555-5555-4555-8555-555555555555";
const std::string kOddTime = "66666666-6666-4666-8666-666666666666";
const std::string kNamed = "77777777-7777-4777-8777-777777777777";

TEST(Step55, MarksTheReclusteringsDeadTripsAndRecordsStoredReferences) {
  MigratedDb db;
  db.exec("DROP TABLE retired_trip_clusters; DROP TABLE trip_cluster_references;");
  // (id, deleted_at, created_at): round 1 died at 10:00:00 as round 2
  // (kLive, kNamed's round) was written; the hand deletion at 12:00 and the
  // last round's death at 13:00 were followed by no new trip within a minute.
  const std::vector<std::vector<std::string>> trips = {
      {kRound1a, "2025-01-01 10:00:00", "2025-01-01 09:00:00"},
      {kRound1b, "2025-01-01 10:00:00", "2025-01-01 09:00:00"},
      {kNamed, "2025-01-01 10:00:00", "2025-01-01 09:00:00"},
      {kLive, "", "2025-01-01 10:00:01"},
      {kByHand, "2025-01-01 12:00:00", "2025-01-01 10:00:01"},
      {kLastRound, "2025-01-01 13:00:00", "2025-01-01 10:00:01"},
      {kOddTime, "yesterday", "2025-01-01 10:00:01"},
  };
  for (const auto& t : trips)
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO trip_clusters (cluster_id, start_date, end_date, summary_text, summary_embedding, deleted_at, "
        "created_at) VALUES (?1, '2025-01-01', '2025-01-02', 's', x'0000803f', NULLIF(?2, ''), ?3)",
        t[0], t[1], t[2]));
  db.exec("INSERT INTO conversations (conversation_id, title) VALUES ('c1', 't')");
  ASSERT_TRUE(db.conn().execute(
      "INSERT INTO conversation_messages (message_id, conversation_id, role, content, structured_data_json) "
      "VALUES ('m1', 'c1', 'assistant', '见行程', ?1)",
      R"({"cluster_id":")" + kNamed + R"("})"));
  ASSERT_TRUE(db.conn().execute(
      "INSERT INTO intent_query_log (query_id, query_text, slots_json) VALUES ('q1', '那次出差', ?1)",
      R"({"plan":{"cluster_ids":[")" + kByHand + R"(", "99999999-9999-4999-8999-999999999999"]}})"));

  ASSERT_TRUE(add_trip_cluster_retirement(db.conn()));
  EXPECT_EQ(query_texts(db.conn(), "SELECT cluster_id FROM retired_trip_clusters ORDER BY 1"),
            (std::vector<std::string>{kRound1a, kRound1b, kNamed}));
  EXPECT_EQ(query_texts(db.conn(),
                        "SELECT cluster_id || ':' || COALESCE(summary_text, '-') || ':' || "
                        "IIF(summary_embedding IS NULL, '-', hex(summary_embedding)) FROM trip_clusters ORDER BY 1"),
            (std::vector<std::string>{kRound1a + ":-:-", kRound1b + ":-:-", kLive + ":s:0000803F",
                                      kByHand + ":s:0000803F", kLastRound + ":s:0000803F",
                                      kOddTime + ":s:0000803F", kNamed + ":-:-"}));
  EXPECT_EQ(query_texts(db.conn(), "SELECT cluster_id || ' ' || holder FROM trip_cluster_references ORDER BY 1"),
            (std::vector<std::string>{kByHand + " intent_query_log/q1", kNamed + " conversation_messages/m1"}));

  // Once its tables are there the step never runs again.
  db.exec("DELETE FROM retired_trip_clusters");
  ASSERT_TRUE(add_trip_cluster_retirement(db.conn()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM retired_trip_clusters"), 0);
}

TEST(TripIdWords, OnlyWholeIdShapedWords) {
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {id, {id}},
      {"行程" + id + "。", {id}},
      {"[\"" + id + "\",\"" + id + "\"]", {id}},
      {"x" + id, {}},
      {id + "0", {}},
      {id + "-1", {}},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", {}},
      {"0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d", {}},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D " + id, {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", id}},
      {"abc-" + id.substr(0, 30) + " " + id, {id}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trip_id_words(text), want) << text;
}

}  // namespace
}  // namespace kvr::db
