// The trip list with its tickets: one read of every live trip's members
// gives each trip what the trip's own read gives, in the members' key order
// (ticket date, archive time, archive order), leaving out dead trips, deleted
// tickets and trips without an id.
#include "ai/trip_cluster/cluster_queries.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>

#include <string>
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
  test::seed_exec(c, "UPDATE archive_tickets SET ticket_name = x'00ff' WHERE ticket_record_id = 't1'");
  auto listed = list_trip_clusters_with_tickets(c);
  EXPECT_FALSE(listed);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
