// The link rows a cluster rebuild writes where the set-up of its statements
// matters: a ticket twice in one trip, a ticket without an archive row, a
// stay reached through a hotel invoice (a whole item of the stay's id list,
// then its night rows by the whole stay id), a stay attached
// by date and then claimed by a later cluster's ticket, and whole-id matching
// of both kinds of id list.
// Also the reader of the warehouse's id lists against the full JSON parser.
#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tuple>

namespace kvr::ai::trip_cluster {
namespace {

using test::seed_activity;

TripActivity act(std::string id, std::string type, std::string date, OptText from = {}, OptText to = {},
                 OptText city = {}) {
  return TripActivity{id, type, id, date, city, std::nullopt, from, to, std::nullopt};
}

class RebuildLinksTest : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    mail_ = test::seed_archive_mail();
  }
  std::string cluster_named(const std::string& ticket) {
    return text("SELECT cluster_id FROM cluster_tickets WHERE ticket_record_id='" + ticket + "'").value_or("?");
  }
  std::string mail_;
};

TEST_F(RebuildLinksTest, LinkRowsAndActivityLinksOfTwoTrips) {
  {
    auto g = manager_->connection().lock();
    auto& c = *g;
    for (const char* id : {"f1", "f2", "f3", "f4", "d1", "hx", "ab"}) test::seed_archive_ticket(c, mail_, id, "机票");
    test::seed_exec(c, "INSERT INTO hotel_invoices (invoice_id, ticket_record_id) VALUES ('INV-1', 'hx')");
    test::seed_stay(c, "stay-1", "北京", "2025-04-10");
    test::seed_exec(c, "UPDATE hotel_stays SET related_invoice_ids = 'INV-0, INV-1' WHERE stay_id = 'stay-1'");
    seed_activity(c, "wf1", "flight", "2025-03-05", "上海", "北京", R"(["f1"])");
    // Reached through the invoice: outside the trip's dates, the stay's own
    // night rows; a night of stay-10 is not one of stay-1's.
    seed_activity(c, "hs-inv", "hotel_stay", "2025-04-10", "北京", "北京", std::nullopt, {}, "stay-1_night_1");
    seed_activity(c, "hs-prefix", "hotel_stay", "2025-04-11", "北京", "北京", std::nullopt, {}, "stay-10_night_1");
    seed_activity(c, "hs-none", "hotel_stay", "2025-04-11", "北京", "北京", std::nullopt, {}, "stay-2");
    // In the first trip's dates and city; the second holds its ticket.
    seed_activity(c, "hs-date", "hotel_stay", "2025-03-06", "北京", "北京", std::nullopt);
    seed_activity(c, "hs-claimed", "hotel_stay", "2025-03-07", "北京", "北京", R"(["f3"])");
    seed_activity(c, "w-xaby", "dining", "2025-03-21", "北京", "北京", R"(["xaby"])");
    seed_activity(c, "w-multi", "dining", "2025-03-21", "北京", "北京", R"(["f4", "f1"])");
    seed_activity(c, "w-ghost", "dining", "2025-03-06", "北京", "北京", R"(["ghost"])");

    const std::vector<DetectedTrip> trips = {
        {act("f1", "机票", "2025-03-05", "上海", "北京"), act("d1", "餐饮发票", "2025-03-06"),
         act("d1", "餐饮发票", "2025-03-07"), act("ghost", "餐饮发票", "2025-03-07"),
         act("hx", "酒店发票", "2025-03-07", {}, {}, "北京"), act("f2", "机票", "2025-03-08", "北京", "上海")},
        {act("f3", "机票", "2025-03-20", "上海", "北京"), act("ab", "餐饮发票", "2025-03-21"),
         act("f4", "机票", "2025-03-22", "北京", "上海")},
    };
    auto r = rebuild_trip_clusters(c, std::string("上海"), trips);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->clusters_created, 2u);
    EXPECT_EQ(r->tickets_clustered, 9u);
  }
  const std::string t1 = cluster_named("f1"), t2 = cluster_named("f3");
  ASSERT_NE(t1, t2);
  // The repeated ticket's row is replaced (its later date, stored after the
  // rows linked before); the ticket without an archive row has no link rows.
  EXPECT_EQ(text("SELECT group_concat(ticket_record_id || '@' || ticket_date, ' ') FROM (SELECT * FROM "
                 "cluster_tickets WHERE cluster_id='" + t1 + "' ORDER BY rowid)"),
            "f1@2025-03-05 d1@2025-03-07 hx@2025-03-07 f2@2025-03-08");
  EXPECT_EQ(text("SELECT group_concat(ticket_record_id || '@' || ticket_date, ' ') FROM (SELECT * FROM "
                 "dwd_cluster_ticket WHERE cluster_id='" + t1 + "' ORDER BY rowid)"),
            "f1@2025-03-05 d1@2025-03-07 hx@2025-03-07 f2@2025-03-08");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets WHERE ticket_record_id='ghost'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dwd_cluster_ticket WHERE ticket_record_id='ghost'"), 0);

  const std::vector<std::pair<std::string, std::string>> links = {
      {"wf1", t1},       {"hs-inv", t1},   {"hs-prefix", "-"}, {"hs-none", "-"}, {"hs-date", t1},
      {"hs-claimed", t2}, {"w-xaby", "-"}, {"w-multi", t2},   {"w-ghost", "-"},
  };
  for (const auto& [row, cluster] : links)
    EXPECT_EQ(text("SELECT IFNULL(cluster_id, '-') FROM dwd_trip_activity WHERE activity_row_id='" + row + "'"),
              cluster)
        << row;
}

TEST_F(RebuildLinksTest, StaysAreReachedOnlyThroughWholeItemsOfTheirIdLists) {
  // One trip holding five hotel tickets; each stay's warehouse night lies
  // outside the trip's dates, so only an invoice or folio id can attach it.
  struct Case {
    const char* stay;
    const char* invoices;
    const char* folios;
    bool live;
    bool attached;
  };
  const Case cases[] = {
      {"st-a", "x, ab ,y", nullptr, true, true},       // trimmed item "ab"
      {"st-b", "xaby", nullptr, true, false},          // "ab" only as a substring
      {"st-c", "a%b", nullptr, true, true},            // "%" is plain text
      {"st-d", "aXXb", nullptr, true, false},          // ... and no wildcard
      {"st-e", "abc", nullptr, true, false},           // "_" is no wildcard either
      {"st-f", "case1", nullptr, true, false},         // case counts
      {"st-g", nullptr, "f10,f11", true, false},       // "f1" is a prefix of an item
      {"st-h", nullptr, "f0,f1", true, true},          // folio list, whole item
      {"st-i", "ab", nullptr, false, false},           // soft-deleted stay
      {"st-j", "CASE1,a_c", nullptr, true, true},      // exact items
  };
  {
    auto g = manager_->connection().lock();
    auto& c = *g;
    for (const char* id : {"f1", "f2", "h1", "h2", "h3", "h4", "h5"}) test::seed_archive_ticket(c, mail_, id, "酒店发票");
    for (auto [invoice, ticket] : {std::pair{"ab", "h1"}, {"a%b", "h2"}, {"a_c", "h3"}, {"CASE1", "h4"}})
      test::seed_run(c, "INSERT INTO hotel_invoices (invoice_id, ticket_record_id) VALUES (?1, ?2)", invoice, ticket);
    test::seed_run(c, "INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES ('f1', 'h5')");
    for (const auto& k : cases) {
      test::seed_stay(c, k.stay, "北京", "2025-05-01");
      test::seed_run(c,
                     "UPDATE hotel_stays SET related_invoice_ids = ?1, related_folio_ids = ?2, deleted_at = "
                     "CASE WHEN ?3 THEN NULL ELSE CURRENT_TIMESTAMP END WHERE stay_id = ?4",
                     k.invoices ? OptText(k.invoices) : OptText(), k.folios ? OptText(k.folios) : OptText(),
                     static_cast<std::int64_t>(k.live), std::string(k.stay));
      seed_activity(c, std::string("n-") + k.stay, "hotel_stay", "2025-05-01", "北京", "北京", std::nullopt, {},
                    std::string(k.stay) + "_night_1");
    }
    const std::vector<DetectedTrip> trips = {{
        act("f1", "机票", "2025-03-05", "上海", "北京"), act("h1", "酒店发票", "2025-03-06"),
        act("h2", "酒店发票", "2025-03-06"), act("h3", "酒店发票", "2025-03-06"), act("h4", "酒店发票", "2025-03-06"),
        act("h5", "酒店发票", "2025-03-06"), act("f2", "机票", "2025-03-08", "北京", "上海"),
    }};
    auto r = rebuild_trip_clusters(c, std::string("上海"), trips);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->clusters_created, 1u);
  }
  const std::string cluster = cluster_named("f1");
  for (const auto& k : cases)
    EXPECT_EQ(text(std::string("SELECT IFNULL(cluster_id, '-') FROM dwd_trip_activity WHERE activity_row_id='n-") +
                   k.stay + "'"),
              k.attached ? cluster : "-")
        << k.stay;

  // The warehouse query layer's own call: a stay reached only through a
  // whole list item of a ticket of the cluster.
  {
    auto g = manager_->connection().lock();
    test::seed_exec(*g, "UPDATE dwd_trip_activity SET cluster_id = NULL WHERE activity_type = 'hotel_stay'");
    auto n = attach_hotel_stays_to_cluster(*g, cluster);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 4u);
  }
  EXPECT_EQ(text("SELECT group_concat(source_id, ' ') FROM (SELECT source_id FROM dwd_trip_activity WHERE cluster_id "
                 "IS NOT NULL AND activity_type = 'hotel_stay' ORDER BY 1)"),
            "st-a_night_1 st-c_night_1 st-h_night_1 st-j_night_1");
}

TEST_F(RebuildLinksTest, TheRebuildsAttachmentAgreesWithTheStandaloneOne) {
  // The rebuild attaches stays from what it has just written; the warehouse
  // query layer's call reads everything back. Both must pick the same rows:
  // one trip with travel facts (destination from its legs), one without
  // (destination from its city text), stays by date and city and by folio.
  std::vector<std::string> clusters;
  auto assigned = [&] {
    return text("SELECT group_concat(activity_row_id || '=' || IFNULL(cluster_id, '-'), ' ') FROM (SELECT * FROM "
                "dwd_trip_activity WHERE activity_type = 'hotel_stay' ORDER BY activity_row_id)")
        .value_or("?");
  };
  {
    auto g = manager_->connection().lock();
    auto& c = *g;
    for (const char* id : {"f1", "f2", "f3", "f4", "h1"}) test::seed_archive_ticket(c, mail_, id, "机票");
    test::seed_exec(c, "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, "
                       "source_id, origin_city, dest_city, biz_start_date) VALUES "
                       "('x1','f1','flight','flight_tickets','1','上海','北京','2025-03-05'),"
                       "('x2','f2','flight','flight_tickets','2','北京','上海','2025-03-08')");
    test::seed_run(c, "INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES ('fo-1', 'h1')");
    test::seed_stay(c, "st-f", "广州", "2025-06-01");
    test::seed_exec(c, "UPDATE hotel_stays SET related_folio_ids = 'fo-0,fo-1' WHERE stay_id = 'st-f'");
    for (auto [row, date, city] : {std::tuple{"a-bj", "2025-03-06", "北京"}, {"a-sh", "2025-03-06", "上海"},
                                   {"a-late", "2025-04-01", "北京"}, {"b-gz", "2025-03-21", "广州"},
                                   {"b-bj", "2025-03-21", "北京"}, {"c-out", "2025-06-01", "广州"}})
      seed_activity(c, row, "hotel_stay", date, city, city, std::nullopt, {},
                    std::string(row) == "c-out" ? OptText("st-f_night_1") : OptText());
    const std::vector<DetectedTrip> trips = {
        {act("f1", "机票", "2025-03-05", "上海", "北京"), act("f2", "机票", "2025-03-08", "北京", "上海")},
        {act("f3", "机票", "2025-03-20", "上海", "广州"), act("h1", "酒店发票", "2025-03-21", {}, {}, "广州"),
         act("f4", "机票", "2025-03-22", "广州", "上海")},
    };
    auto r = rebuild_trip_clusters(c, std::string("上海"), trips);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->clusters_created, 2u);
  }
  const std::string t1 = cluster_named("f1"), t2 = cluster_named("f3");
  const std::string rebuilt = assigned();
  EXPECT_EQ(rebuilt, "a-bj=" + t1 + " a-late=- a-sh=- b-bj=- b-gz=" + t2 + " c-out=" + t2);
  {
    auto g = manager_->connection().lock();
    test::seed_exec(*g, "UPDATE dwd_trip_activity SET cluster_id = NULL WHERE activity_type = 'hotel_stay'");
    for (const auto& id : {t1, t2}) {
      auto n = attach_hotel_stays_to_cluster(*g, id);
      ASSERT_TRUE(n) << n.error();
    }
  }
  EXPECT_EQ(assigned(), rebuilt);
}

TEST_F(RebuildLinksTest, ASecondRebuildRewritesOrClearsEveryEarlierBackLink) {
  // The back-links of the first round stand until the second writes its
  // own: each row then names the new trip or none, whatever it held before.
  const auto rebuild = [&](const std::vector<DetectedTrip>& trips) {
    auto g = manager_->connection().lock();
    auto r = rebuild_trip_clusters(*g, std::string("上海"), trips);
    ASSERT_TRUE(r) << r.error();
  };
  {
    auto g = manager_->connection().lock();
    auto& c = *g;
    for (const char* id : {"f1", "f2", "d1"}) test::seed_archive_ticket(c, mail_, id, "机票");
    seed_activity(c, "wf1", "flight", "2025-03-05", "上海", "北京", R"(["f1"])");
    seed_activity(c, "w-d1", "dining", "2025-03-06", "北京", "北京", R"(["d1"])");
    seed_activity(c, "hs-date", "hotel_stay", "2025-03-06", "北京", "北京", std::nullopt);
    seed_activity(c, "w-empty", "dining", "2025-03-06", "北京", "北京", R"(["none"])");
    seed_activity(c, "w-orphan", "dining", "2025-03-06", "北京", "北京", std::nullopt);
    test::seed_exec(c, "UPDATE dwd_trip_activity SET cluster_id = '' WHERE activity_row_id = 'w-empty'");
    test::seed_exec(c, "UPDATE dwd_trip_activity SET cluster_id = 'gone' WHERE activity_row_id = 'w-orphan'");
  }
  const auto flights = {act("f1", "机票", "2025-03-05", "上海", "北京"), act("f2", "机票", "2025-03-08", "北京", "上海")};
  std::vector<TripActivity> first(flights);
  first.insert(first.begin() + 1, act("d1", "餐饮发票", "2025-03-06"));
  rebuild({first});
  const std::string t1 = cluster_named("f1");
  ASSERT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id = 'w-d1'"), t1);
  rebuild({std::vector<TripActivity>(flights)});
  const std::string t2 = cluster_named("f1");
  ASSERT_NE(t1, t2);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"wf1", t2}, {"hs-date", t2}, {"w-d1", "-"}, {"w-empty", "-"}, {"w-orphan", "-"}};
  for (const auto& [row, cluster] : links)
    EXPECT_EQ(text("SELECT IFNULL(cluster_id, '-') FROM dwd_trip_activity WHERE activity_row_id='" + row + "'"),
              cluster)
        << row;
}

TEST(TicketIdList, AgreesWithTheJsonParser) {
  // What the full parser makes of the text: the string elements of an array.
  auto parsed = [](const std::string& text) -> std::optional<std::vector<std::string>> {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  const std::vector<std::string> cases = {
      R"(["a"])", R"(["a","b"])", R"([])", R"([""])", R"(["中文","x y"])", R"( ["a"])", R"(["a"] )",
      R"([ "a" , "b" ])", R"(["a\"b"])", R"(["a\u0041"])", R"(["a\\"])", "[\"a\tb\"]", "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\x7f\"]", R"(["a",1])", R"([["a"]])",
      R"("a")", R"({"a":1})", R"(["a",])", R"(["a""b"])", R"(["]")", R"(["a"],["b"])", R"([)", R"(])", "",
      R"([","])", R"(["a",null])", "ab", R"(["a"]x)",
  };
  for (const auto& text : cases) EXPECT_EQ(ticket_id_list(text), parsed(text)) << text;
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
