// The trip list with its tickets: one read of every live trip's members
// gives each trip what the trip's own read gives, in the members' key order
// (ticket date, archive time, archive order), leaving out dead trips, deleted
// tickets and trips without an id; the list's answer, written straight from
// the rows, is that list's JSON byte for byte.
#include "ai/trip_cluster/cluster_queries.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::trip_cluster {
namespace {

class ClusterListingTest : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    mail_ = test::seed_archive_mail();
  }
  // An archive ticket with its archive time.
  void ticket(util::sqlite::Connection& c, const std::string& id, const std::string& created) {
    test::seed_archive_ticket(c, mail_, id, "机票");
    test::seed_run(c, "UPDATE archive_tickets SET created_at = ?1 WHERE ticket_record_id = ?2", created, id);
  }
  void trip(util::sqlite::Connection& c, const std::string& id, const std::string& start, bool live = true) {
    test::seed_run(c,
                   "INSERT INTO trip_clusters (cluster_id, cluster_name, start_date, end_date, deleted_at) "
                   "VALUES (?1, ?1, ?2, ?2, ?3)",
                   id, start, live ? std::optional<std::string>() : std::optional<std::string>("2025-01-01 00:00:00"));
  }
  void member(util::sqlite::Connection& c, const std::string& trip, const std::string& ticket,
              const std::string& date) {
    test::seed_run(c, "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)",
                   trip, ticket, date);
  }
  std::string mail_;
};

std::vector<std::string> ids_of(const std::vector<ClusterTicket>& tickets) {
  std::vector<std::string> out;
  for (const auto& t : tickets) out.push_back(t.ticket_record_id);
  return out;
}

TEST_F(ClusterListingTest, EveryTripHasItsOwnMembersInKeyOrder) {
  auto g = manager_->connection().lock();
  auto& c = *g;
  // Archived in this order; the ids sort against it, so no order of ids
  // or of archive times alone gives the expected one.
  ticket(c, "z-late", "2025-03-02 10:00:05");
  ticket(c, "y-first", "2025-03-02 10:00:00");
  ticket(c, "x-tie-1", "2025-03-02 10:00:01");
  ticket(c, "w-tie-2", "2025-03-02 10:00:01");
  ticket(c, "v-early-day", "2025-03-09 00:00:00");
  ticket(c, "u-gone", "2025-03-02 09:00:00");
  ticket(c, "t-other", "2025-03-02 09:00:00");
  ticket(c, "s-dead", "2025-03-02 09:00:00");
  test::seed_exec(c, "UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'u-gone'");
  trip(c, "trip-a", "2025-03-01");
  trip(c, "trip-b", "2025-04-01");
  trip(c, "trip-empty", "2025-02-01");
  trip(c, "trip-dead", "2025-05-01", false);
  for (const char* id : {"z-late", "y-first", "x-tie-1", "w-tie-2", "u-gone"}) member(c, "trip-a", id, "2025-03-05");
  member(c, "trip-a", "v-early-day", "2025-03-04");
  member(c, "trip-b", "t-other", "2025-04-02");
  member(c, "trip-b", "z-late", "2025-04-01");
  member(c, "trip-dead", "s-dead", "2025-05-01");

  auto listed = list_trip_clusters_with_tickets(c);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& t : *listed) got.emplace_back(t.cluster.cluster_id.value_or("?"), ids_of(t.tickets));
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"trip-b", {"z-late", "t-other"}},
      {"trip-a", {"v-early-day", "y-first", "x-tie-1", "w-tie-2", "z-late"}},
      {"trip-empty", {}},
  };
  EXPECT_EQ(got, want);
  // The trip's own read (the detail) agrees, field by field.
  for (const auto& t : *listed) {
    auto own = get_cluster_tickets(c, *t.cluster.cluster_id);
    ASSERT_TRUE(own) << own.error();
    ASSERT_EQ(own->size(), t.tickets.size());
    for (std::size_t i = 0; i < own->size(); ++i) {
      EXPECT_EQ((*own)[i].ticket_record_id, t.tickets[i].ticket_record_id);
      EXPECT_EQ((*own)[i].ticket_name, t.tickets[i].ticket_name);
      EXPECT_EQ((*own)[i].ticket_type, t.tickets[i].ticket_type);
      EXPECT_EQ((*own)[i].ticket_date, t.tickets[i].ticket_date);
    }
  }
  EXPECT_EQ(ids_of(get_cluster_tickets(c, "trip-dead").value_or(std::vector<ClusterTicket>{})),
            std::vector<std::string>{"s-dead"});
}

// The list sorts each trip's members itself; whatever the stored forms of
// the keys (dates and archive times stored as numbers, missing archive
// times, ties), it gives the order SQLite gives the trip's own read.
TEST_F(ClusterListingTest, KeysOfEveryStoredFormSortAsTheTripsOwnRead) {
  auto g = manager_->connection().lock();
  auto& c = *g;
  trip(c, "trip-c", "2025-03-01");
  const std::vector<std::pair<std::string, std::string>> tickets = {
      {"k-text", "2025-03-02 10:00:00"}, {"j-text-tie", "2025-03-02 10:00:00"}, {"i-none", "-"},
      {"h-number", "20250302"},         {"g-real", "2.5"},                     {"f-none-2", "-"}};
  for (const auto& [id, created] : tickets) {
    ticket(c, id, created == "-" ? "x" : created);
    if (created == "-") test::seed_run(c, "UPDATE archive_tickets SET created_at = NULL WHERE ticket_record_id = ?1", id);
  }
  // Dates in three storage classes: texts, an integer and a real (the DATE
  // column keeps what looks like a number as one).
  member(c, "trip-c", "k-text", "2025-03-05");
  member(c, "trip-c", "j-text-tie", "2025-03-05");
  member(c, "trip-c", "i-none", "2025-03-05");
  member(c, "trip-c", "h-number", "2025-03-05");
  test::seed_exec(c, "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES "
                     "('trip-c', 'g-real', 20250305.5), ('trip-c', 'f-none-2', 20250305)");
  auto forms = c.query_text(
      "SELECT group_concat(typeof(ticket_date) || '/' || (SELECT typeof(created_at) FROM archive_tickets a WHERE "
      "a.ticket_record_id = ct.ticket_record_id), ',') FROM (SELECT * FROM cluster_tickets ORDER BY "
      "ticket_record_id) ct");
  ASSERT_TRUE(forms && *forms);
  ASSERT_EQ(**forms, "integer/null,real/real,text/integer,text/null,text/text,text/text");
  auto listed = list_trip_clusters_with_tickets(c);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  auto own = get_cluster_tickets(c, "trip-c");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(ids_of((*listed)[0].tickets), ids_of(*own));
  // Numbers before texts, a missing time first, a tie by archive order.
  EXPECT_EQ(ids_of(*own), (std::vector<std::string>{"f-none-2", "g-real", "i-none", "h-number", "k-text",
                                                    "j-text-tie"}));
}

TEST_F(ClusterListingTest, AnUnreadableMemberFailsTheList) {
  auto g = manager_->connection().lock();
  auto& c = *g;
  ticket(c, "t1", "2025-03-02 10:00:00");
  trip(c, "trip-a", "2025-03-01");
  member(c, "trip-a", "t1", "2025-03-01");
  // Ill-formed UTF-8 and a blob: both readers refuse them with one text.
  for (const char* bad : {"x'00ff'", "CAST(x'41' AS BLOB)"}) {
    test::seed_exec(c, std::string("UPDATE archive_tickets SET ticket_name = ") + bad + " WHERE ticket_record_id = 't1'");
    auto listed = list_trip_clusters_with_tickets(c);
    ASSERT_FALSE(listed) << bad;
    auto written = trip_clusters_with_tickets_json(c);
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error(), listed.error());
  }
}

// Another program's write lands while the list reads its first trip's
// members: the list answers the state it started from, as one read.
TEST_F(ClusterListingTest, AWriteDuringTheListIsNotHalfSeen) {
  auto g = manager_->connection().lock();
  auto& c = *g;
  for (const char* id : {"a-1", "a-2", "b-1"}) ticket(c, id, "2025-03-02 10:00:00");
  trip(c, "trip-a", "2025-04-01");
  trip(c, "trip-b", "2025-03-01");
  member(c, "trip-a", "a-1", "2025-04-01");
  member(c, "trip-a", "a-2", "2025-04-02");
  member(c, "trip-b", "b-1", "2025-03-01");
  auto other = util::sqlite::Connection::open(tmp_.path() / "kvr.db");
  ASSERT_TRUE(other) << other.error();
  struct Hook {
    util::sqlite::Connection* other;
    bool fired = false;
  } hook{&*other};
  // When the first trip's members are sought, the other connection deletes
  // one of them and gives trip-b another.
  auto on_statement = [](unsigned, void* ctx, void*, void* sql) -> int {
    auto* h = static_cast<Hook*>(ctx);
    if (h->fired || std::string_view(static_cast<const char*>(sql)).find("FROM cluster_tickets") == std::string_view::npos)
      return 0;
    h->fired = true;
    EXPECT_TRUE(h->other->exec("UPDATE archive_tickets SET deleted_at = '2025-05-01' WHERE ticket_record_id = 'a-2'; "
                               "INSERT INTO cluster_tickets VALUES ('trip-b', 'a-1', '2025-03-02')"));
    return 0;
  };
  ASSERT_EQ(sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, on_statement, &hook), SQLITE_OK);
  auto listed = list_trip_clusters_with_tickets(c);
  ASSERT_TRUE(hook.fired);
  ASSERT_TRUE(other->exec("UPDATE archive_tickets SET deleted_at = NULL WHERE ticket_record_id = 'a-2'; "
                          "DELETE FROM cluster_tickets WHERE cluster_id = 'trip-b' AND ticket_record_id = 'a-1'"));
  hook.fired = false;
  auto written = trip_clusters_with_tickets_json(c);
  ASSERT_TRUE(hook.fired);
  sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(ids_of((*listed)[0].tickets), (std::vector<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(ids_of((*listed)[1].tickets), std::vector<std::string>{"b-1"});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->find("\"b-1\"},{"), std::string::npos) << *written;
  EXPECT_NE(written->find("\"a-2\""), std::string::npos) << *written;
}

// The reference: the list as a plain JSON tree (whose objects keep their
// keys sorted), dumped as the bridge dumps a value.
nlohmann::json tree_of(const TripClusterWithTickets& t) {
  auto text = [](const OptText& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  const auto& r = t.cluster;
  nlohmann::json cluster = {{"city_name", text(r.city_name)},     {"cluster_id", text(r.cluster_id)},
                            {"cluster_name", text(r.cluster_name)}, {"created_at", text(r.created_at)},
                            {"deleted_at", text(r.deleted_at)},     {"end_date", text(r.end_date)},
                            {"start_date", text(r.start_date)},     {"summary_text", text(r.summary_text)},
                            {"total_amount", text(r.total_amount)}, {"updated_at", text(r.updated_at)}};
  cluster["summary_embedding"] = r.summary_embedding ? nlohmann::json(*r.summary_embedding) : nlohmann::json(nullptr);
  cluster["total_tickets"] = r.total_tickets ? nlohmann::json(*r.total_tickets) : nlohmann::json(nullptr);
  nlohmann::json tickets = nlohmann::json::array();
  for (const auto& k : t.tickets)
    tickets.push_back({{"ocr_content", text(k.ocr_content)},
                       {"ticket_date", text(k.ticket_date)},
                       {"ticket_name", k.ticket_name},
                       {"ticket_record_id", k.ticket_record_id},
                       {"ticket_type", k.ticket_type}});
  return {{"cluster", std::move(cluster)}, {"tickets", std::move(tickets)}};
}

std::string dumped(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

TEST_F(ClusterListingTest, TheWrittenListIsTheListsJsonByteForByte) {
  auto g = manager_->connection().lock();
  auto& c = *g;
  EXPECT_EQ(trip_clusters_with_tickets_json(c).value_or("?"), "[]");
  // Texts that need every escape, ASCII DEL and Chinese; numbers stored in
  // date and time columns; NULLs; an embedding; members in every key form.
  const std::string odd = "引号\"、反斜杠\\、\t\n\r\b\f\x01\x1f\x7f、/结束";
  ticket(c, "a-1", "2025-03-02 10:00:00");
  ticket(c, "a-2", "2025-03-02 09:00:00");
  ticket(c, "a-3", "2025-03-02 09:00:00");
  ticket(c, "b-1", "2025-04-02 08:00:00");
  ticket(c, "gone", "2025-03-02 08:00:00");
  test::seed_run(c, "UPDATE archive_tickets SET ticket_name = ?1, ocr_content = ?1 WHERE ticket_record_id = 'a-1'", odd);
  test::seed_exec(c, "UPDATE archive_tickets SET created_at = NULL WHERE ticket_record_id = 'a-3'");
  test::seed_exec(c, "UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = 'gone'");
  trip(c, "trip-a", "2025-03-01");
  trip(c, "trip-b", "2025-04-01");
  trip(c, "trip-empty", "2025-02-01");
  trip(c, "trip-dead", "2025-05-01", false);
  test::seed_run(c,
                 "UPDATE trip_clusters SET city_name = ?1, total_tickets = 3, total_amount = '1280.50', "
                 "summary_text = ?1, summary_embedding = x'0000803fff' WHERE cluster_id = 'trip-a'",
                 odd);
  test::seed_exec(c, "UPDATE trip_clusters SET created_at = NULL, updated_at = 20250401 WHERE cluster_id = 'trip-b'");
  for (const char* id : {"a-1", "a-2", "a-3", "gone"}) member(c, "trip-a", id, "2025-03-05");
  test::seed_exec(c, "INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES "
                     "('trip-b', 'b-1', 20250402), ('trip-b', 'a-1', '2025-04-01'), ('trip-dead', 'b-1', '2025-05-01')");

  auto listed = list_trip_clusters_with_tickets(c);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  nlohmann::json want = nlohmann::json::array();
  for (const auto& t : *listed) {
    want.push_back(tree_of(t));
    EXPECT_EQ(trip_cluster_with_tickets_json(t), dumped(want.back())) << *t.cluster.cluster_id;
  }
  auto written = trip_clusters_with_tickets_json(c);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dumped(want));
  // The reference saw what the rows hold.
  EXPECT_NE(written->find("\\u0001"), std::string::npos);
  EXPECT_NE(written->find("[0,0,128,63,255]"), std::string::npos);
  EXPECT_NE(written->find("\"ticket_date\":\"20250402\""), std::string::npos);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
