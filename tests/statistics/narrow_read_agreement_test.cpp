// The comparison and the gap check read only the dates and city of each
// cluster, the visited cities group their destinations in the program, and
// the duplicate check runs its grouped statement only when two invoices share
// a code at all; the stay book the commands reuse gives what a fresh read
// gives after every write.
// On a generated warehouse with awkward rows added (ties in start dates, NULL
// and blank cities, cities with blanks around them, refunded trains, blob and
// NULL values, a wrong column type) these give exactly what the full listing
// and the grouped statements give.
#include "ai/plan/dw_query.h"
#include "ai/statistics/anomalies.h"
#include "ai/statistics/period_comparison.h"
#include "ai/statistics/trip_clusters.h"
#include "ai/statistics/trip_statistics.h"
#include "db/etl/etl_run.h"
#include "db/refund_flag.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"
#include "util/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kvr::ai::statistics {
namespace {

namespace seed = kvr::test::etl_seed;
using util::sqlite::Connection;

class NarrowReadAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = seed::open_seed_database(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    guard_.emplace(manager_->connection().lock());
    ASSERT_TRUE(seed::generate_ticket_mix(c(), seed::TicketMix{1500, 11}));
    ASSERT_TRUE(db::etl::run_full_statistics_etl(c(), nullptr));
  }
  Connection& c() { return **guard_; }
  void run(const std::string& sql) {
    auto r = c().exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  kvr::test::TempDir dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::optional<decltype(manager_->connection().lock())> guard_;
};

std::vector<std::vector<std::optional<std::string>>> fields(const std::vector<TripClusterRow>& rows) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& r : rows) out.push_back({r.start_date, r.end_date, r.city_name});
  return out;
}
std::vector<std::vector<std::optional<std::string>>> fields(const std::vector<TripClusterSpan>& rows) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& r : rows) out.push_back({r.start_date, r.end_date, r.city_name});
  return out;
}

TEST_F(NarrowReadAgreement, ClusterSpansAreTheFullListingsFields) {
  // Ties on start_date (the order among them is the plan's), a NULL city,
  // a blank one, a deleted cluster.
  run("INSERT INTO trip_clusters (cluster_id, start_date, end_date, city_name, deleted_at) VALUES "
      "('tie-a', '2024-03-01', '2024-03-02', '上海', NULL), ('tie-b', '2024-03-01', '2024-03-05', NULL, NULL), "
      "('tie-c', '2024-03-01', '2024-03-02', ' 杭州 ', NULL), ('tie-d', '2024-03-01', '2024-03-01', '', NULL), "
      "('gone', '2024-03-01', '2024-03-09', '北京', '2024-04-01')");
  auto full = list_trip_clusters(c());
  auto spans = list_trip_cluster_spans(c());
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(spans) << spans.error();
  EXPECT_GT(spans->size(), 10u);
  EXPECT_EQ(fields(*spans), fields(*full));

  // Rows the full listing refuses: the same error, whichever column it is.
  for (const char* odd : {"UPDATE trip_clusters SET total_tickets = 'many' WHERE cluster_id = 'tie-b'",
                          "UPDATE trip_clusters SET total_tickets = 3000000000 WHERE cluster_id = 'tie-b'",
                          "UPDATE trip_clusters SET summary_embedding = 'text' WHERE cluster_id = 'tie-b'",
                          "UPDATE trip_clusters SET end_date = 20240305 WHERE cluster_id = 'tie-b'",
                          "UPDATE trip_clusters SET cluster_name = x'00' WHERE cluster_id = 'tie-b'"}) {
    SCOPED_TRACE(odd);
    run("SAVEPOINT odd");
    run(odd);
    full = list_trip_clusters(c());
    spans = list_trip_cluster_spans(c());
    ASSERT_FALSE(full);
    ASSERT_FALSE(spans);
    EXPECT_EQ(spans.error(), full.error());
    run("ROLLBACK TO odd");
    run("RELEASE odd");
  }
  // A value the full listing takes (a 32-bit count, a blob embedding) is no doubt.
  run("UPDATE trip_clusters SET total_tickets = -2147483648, summary_embedding = x'0102' WHERE cluster_id = 'tie-a'");
  spans = list_trip_cluster_spans(c());
  ASSERT_TRUE(spans) << spans.error();
  EXPECT_EQ(fields(*spans), fields(*list_trip_clusters(c())));
}

// The visited cities as the two grouped statements gave them.
plan::CityCounts old_city_visits(Connection& c, const std::string& s, const std::string& e) {
  plan::CityCounts out;
  auto put = [&](std::string city, std::int64_t n, bool only_new) {
    for (auto& [k, v] : out)
      if (k == city) {
        if (!only_new) v = n;
        return;
      }
    out.emplace_back(std::move(city), n);
  };
  auto walk = [&](const char* sql, bool only_new) {
    auto st = c.prepare(sql);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind_all(s, e));
    while (*st->step()) {
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      const std::string trimmed(util::text::trim(*st->column_text(0)));
      if (!trimmed.empty()) put(trimmed, *st->column_int64(1), only_new);
    }
  };
  walk("SELECT dest_city, COUNT(*) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date <= ?2 AND "
       "line_type IN ('flight', 'train') AND dest_city IS NOT NULL AND TRIM(dest_city) != '' AND "
       "(dwd_ticket_fact.line_type != 'train' OR " KVR_NOT_REFUNDED_SQL("dwd_ticket_fact.refund_flag") ") "
       "GROUP BY dest_city",
       false);
  walk("SELECT city, COUNT(*) FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND check_out_date >= ?1 AND "
       "city IS NOT NULL AND TRIM(city) != '' GROUP BY city",
       true);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

TEST_F(NarrowReadAgreement, CityVisitsAreTheGroupedStatements) {
  int n = 0;
  auto fact = [&](const char* line, seed::Value dest, seed::Value refund, const char* day) {
    const std::string row = "odd-" + std::to_string(++n);
    auto r = seed::insert_row(c(), "dwd_ticket_fact",
                              {{"dwd_row_id", row}, {"ticket_record_id", row}, {"line_type", line},
                               {"source_table", "t"}, {"source_id", row}, {"biz_start_date", day},
                               {"dest_city", dest}, {"refund_flag", refund}});
    ASSERT_TRUE(r) << r.error();
  };
  // " 上海" and "上海 " trim to one city: the later group's count wins, as
  // the grouped statement's order decides.
  fact("flight", " 上海", nullptr, "2024-03-01");
  fact("flight", " 上海", nullptr, "2024-03-01");
  fact("train", "上海 ", "", "2024-03-02");
  fact("train", "苏州", "退票", "2024-03-02");      // refunded: left out
  fact("train", "苏州", "差额退票", "2024-03-02");  // refunded: left out
  fact("train", "苏州", " 退票", "2024-03-02");     // trimmed, the flag: left out
  fact("train", "苏州", "已退票", "2024-03-02");    // refunded: left out
  fact("train", "苏州", "全额退票", "2024-03-02");  // refunded: left out
  fact("train", "苏州", "正常", "2024-03-02");      // not refunded: counted
  fact("train", "苏州", "始发改签", "2024-03-02");  // changed, not refunded: counted
  fact("flight", "苏州", "退票", "2024-03-02");     // only trains are refunded
  fact("train", "   ", nullptr, "2024-03-02");     // blank
  fact("train", "　", nullptr, "2024-03-02");      // an ideographic space is no blank to SQL, but trims away
  fact("dining_invoice", "无锡", nullptr, "2024-03-02");  // not a journey
  ASSERT_TRUE(c().execute("INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, "
                          "source_id, biz_start_date, dest_city, refund_flag) VALUES ('odd-blob', 'b', 'train', 't', "
                          "'b', '2024-03-03', x'e58d97e4baac', NULL), ('odd-blob-flag', 'c', 'train', 't', 'c', "
                          "'2024-03-03', '南京', x'e98080e7a5a8')"));
  // A stay city with blanks around it, and one the journeys already gave.
  ASSERT_TRUE(seed::insert_row(c(), "dwd_accommodation_stay",
                               {{"stay_row_id", "odd-s1"}, {"stay_id", "odd-s1"}, {"check_in_date", "2024-03-01"},
                                {"check_out_date", "2024-03-03"}, {"city", " 宁波 "}, {"stay_nights", 2}}));
  ASSERT_TRUE(seed::insert_row(c(), "dwd_accommodation_stay",
                               {{"stay_row_id", "odd-s2"}, {"stay_id", "odd-s2"}, {"check_in_date", "2024-03-01"},
                                {"check_out_date", "2024-03-03"}, {"city", "苏州"}, {"stay_nights", 2}}));
  // Two stay cities that trim alike: the first group in byte order stays.
  for (const char* id : {"odd-s3", "odd-s4", "odd-s5"})
    ASSERT_TRUE(seed::insert_row(c(), "dwd_accommodation_stay",
                                 {{"stay_row_id", id}, {"stay_id", id}, {"check_in_date", "2024-03-02"},
                                  {"check_out_date", "2024-03-04"},
                                  {"city", std::string(id) == "odd-s3" ? "宁波 " : " 宁波"}, {"stay_nights", 2}}));
  ASSERT_TRUE(c().execute("INSERT INTO dwd_accommodation_stay (stay_row_id, stay_id, check_in_date, check_out_date, "
                          "city) VALUES ('odd-s6', 'odd-s6', '2024-03-02', '2024-03-02', x'e5ae81e6b3a2'), "
                          "('odd-s7', 'odd-s7', '2024-03-02', '2024-03-02', '  ')"));

  for (const auto& [s, e] : std::vector<std::pair<std::string, std::string>>{
           {"1970-01-01", "2099-12-31"}, {"2024-03-01", "2024-03-03"}, {"2023-01-01", "2023-12-31"},
           {"2030-01-01", "2030-12-31"}, {"2024-12-31", "2024-01-01"}}) {
    SCOPED_TRACE(s + ".." + e);
    auto got = plan::count_city_visits(c(), s, e);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, old_city_visits(c(), s, e));
  }
  auto march = plan::count_city_visits(c(), "2024-03-01", "2024-03-03");
  ASSERT_TRUE(march);
  EXPECT_TRUE(std::ranges::any_of(*march, [](const auto& v) { return v.first == "宁波"; }));
}

// The duplicate groups as the grouped statement gave them on the schema
// without the code index.
std::vector<std::pair<std::string, std::string>> old_duplicates(Connection& c, bool ranged) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(c.exec("SAVEPOINT old; DROP INDEX idx_hotel_invoices_code_number"));
  {
    auto st = c.prepare(std::string("SELECT hi.invoice_code_number, GROUP_CONCAT(hi.invoice_id), "
                                    "GROUP_CONCAT(at.ticket_record_id), COUNT(*) FROM hotel_invoices hi CROSS JOIN "
                                    "archive_tickets at ON hi.ticket_record_id = at.ticket_record_id WHERE at.deleted_at "
                                    "IS NULL AND hi.invoice_code_number IS NOT NULL") +
                        (ranged ? " AND date(at.created_at, 'localtime') >= ?1 AND date(at.created_at, 'localtime') <= ?2"
                                : "") +
                        " GROUP BY hi.invoice_code_number HAVING COUNT(*) > 1");
    EXPECT_TRUE(st) << st.error();
    if (ranged) EXPECT_TRUE(st->bind_all("2024-01-01", "2024-12-31"));
    while (st && *st->step()) out.emplace_back(st->column_text_or_empty(0), st->column_text_or_empty(2));
  }
  EXPECT_TRUE(c.exec("ROLLBACK TO old; RELEASE old"));
  return out;
}

std::vector<std::pair<std::string, std::string>> new_duplicates(Connection& c, bool ranged) {
  auto r = ranged ? detect_anomalies(c, "2024-01-01", "2024-12-31") : detect_anomalies(c, std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << r.error();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : r->duplicates) {
    std::string ids;
    for (const auto& id : d.ticket_ids) ids += (ids.empty() ? "" : ",") + id;
    out.emplace_back(d.description, ids);
  }
  return out;
}

TEST_F(NarrowReadAgreement, DuplicateGroupsAreTheGroupedStatements) {
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    for (bool ranged : {false, true}) {
      auto want = old_duplicates(c(), ranged);
      auto got = new_duplicates(c(), ranged);
      ASSERT_EQ(got.size(), want.size()) << "ranged " << ranged;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second, want[i].second);
        EXPECT_NE(got[i].first.find(want[i].first), std::string::npos);
      }
    }
  };
  same("generated invoices only");
  // One code on a live invoice and on two whose own rows are deleted (their
  // tickets live), in an order unlike the ids' own; one shared only with an
  // invoice of a deleted ticket.
  for (const char* t : {"zz-t", "aa-t", "mm-t", "solo-t"}) ASSERT_TRUE(seed::add_ticket(c(), t, "酒店发票"));
  ASSERT_TRUE(seed::add_ticket(c(), "gone-t", "酒店发票", nullptr, "2024-05-01 00:00:00"));
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, deleted_at) VALUES "
      "('inv-z', 'zz-t', 'DUP', '1', NULL), ('inv-a', 'aa-t', 'DUP', '1', '2024-02-01'), "
      "('inv-m', 'mm-t', 'DUP', '1', '2024-02-02'), ('inv-s', 'solo-t', 'ONE', '1', NULL), "
      "('inv-g', 'gone-t', 'ONE', '1', '2024-02-03')");
  same("shared codes");
  auto groups = new_duplicates(c(), false);
  EXPECT_TRUE(std::ranges::any_of(groups, [](const auto& g) { return g.second == "zz-t,aa-t,mm-t"; }));
}

// The stays and trip units per city, and the trip units of a range, as the
// grouped and distinct statements and the full cluster listing gave them.
TEST_F(NarrowReadAgreement, CityStaysAndTripUnitsAreTheGroupedStatements) {
  // Stays: one without an id (the only one of its city: a 0), a blob city,
  // an empty and a blank-padded city, a deleted stay.
  run("INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date, city_name, deleted_at) VALUES "
      "(NULL, '2024-03-01', '2024-03-02', '无id城', NULL), ('odd-h1', '2024-03-01', '2024-03-02', x'e58d97', NULL), "
      "('odd-h2', '2024-03-01', '2024-03-02', '', NULL), ('odd-h3', '2024-03-01', '2024-03-02', ' 上海 ', NULL), "
      "('odd-h4', '2024-03-01', '2024-03-02', '上海', '2024-04-01'), (NULL, '2024-03-02', '2024-03-03', '上海', NULL)");
  // Units: blob and text ids of the same bytes are two clusters.
  run("INSERT INTO dwd_cluster_ticket (cluster_id, ticket_record_id, cluster_start_date, cluster_end_date) VALUES "
      "('odd-c', 't1', '2024-03-01', '2024-03-05'), ('odd-c', 't2', '2024-03-01', '2024-03-05'), "
      "(x'6f64642d63', 't3', '2024-03-01', '2024-03-05')");
  auto old_stays = [&](const std::string& s, const std::string& e) {
    std::unordered_map<std::string, std::int64_t> out;
    auto st = c().prepare("SELECT city_name, COUNT(DISTINCT stay_id) FROM hotel_stays WHERE deleted_at IS NULL AND "
                          "stay_start_date >= ?1 AND stay_start_date <= ?2 GROUP BY city_name");
    EXPECT_TRUE(st && st->bind_all(s, e));
    while (*st->step()) {
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
      const std::string city = st->column_text_or_empty(0);
      if (!city.empty()) out[city] = *st->column_int64(1);
    }
    const auto clusters = list_trip_clusters(c());
    EXPECT_TRUE(clusters);
    for (const auto& k : *clusters) {
      if (!k.start_date || !k.end_date || k.start_date->empty() || k.end_date->empty() || !k.city_name) continue;
      if (!(*k.start_date <= e && *k.end_date >= s)) continue;
      const std::string city(util::text::trim(*k.city_name));
      if (!city.empty()) ++out[city];
    }
    return out;
  };
  for (const auto& [s, e] : std::vector<std::pair<std::string, std::string>>{
           {"1970-01-01", "2099-12-31"}, {"2024-03-01", "2024-03-03"}, {"2023-01-01", "2023-12-31"},
           {"2024-12-31", "2024-01-01"}}) {
    SCOPED_TRACE(s + ".." + e);
    auto got = count_city_stays_and_trips(c(), s, e);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, old_stays(s, e));
    auto units = plan::trip_units_in_period(c(), s, e, std::nullopt);
    ASSERT_TRUE(units) << units.error().text();
    EXPECT_EQ(*units, **c().query_int64("SELECT COUNT(DISTINCT ct.cluster_id) FROM dwd_cluster_ticket ct WHERE "
                                         "ct.cluster_start_date <= ?2 AND ct.cluster_end_date >= ?1",
                                         s, e));
  }
  auto march = count_city_stays_and_trips(c(), "2024-03-01", "2024-03-03");
  ASSERT_TRUE(march);
  EXPECT_EQ(march->at("无id城"), 0);
}

// The ticket list's stays and ride-hailing trips as the counting statements
// gave them: a trip joined to two itineraries in the range is one trip.
TEST_F(NarrowReadAgreement, ListedStaysAndRidesAreTheCountingStatements) {
  for (const char* t : {"rt-1", "rt-2", "rt-3"}) ASSERT_TRUE(seed::add_ticket(c(), t, "网约车行程单"));
  run("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, trip_start_date, trip_end_date, "
      "deleted_at) VALUES ('odd-i1', 'rt-1', '2024-03-01', NULL, NULL), ('odd-i2', 'rt-2', '2024-03-02', "
      "'2024-03-04', NULL), ('odd-i3', 'rt-3', '2024-03-02', '2024-03-04', '2024-05-01')");
  // A trip without a live itinerary counts by its own dates (none: in no period).
  run("INSERT INTO ride_hailing_trips (trip_id, trip_start_date, trip_end_date, deleted_at) VALUES ('odd-r1', "
      "'2024-06-01', NULL, NULL), ('odd-r2', '2024-03-05', NULL, NULL), (x'6f64642d7231', '2024-03-02', "
      "'2024-03-04', NULL), (NULL, NULL, NULL, NULL), ('odd-r3', '2024-03-02', NULL, '2024-05-01'), ('odd-r4', NULL, "
      "NULL, NULL)");
  run("INSERT INTO trip_itinerary_links (trip_id, itinerary_id) VALUES ('odd-r1', 'odd-i1'), ('odd-r1', 'odd-i2'), "
      "('odd-r2', 'odd-i3'), ('odd-r3', 'odd-i1')");
  for (const auto& [s, e] : std::vector<std::pair<std::string, std::string>>{
           {"1970-01-01", "2099-12-31"}, {"2024-03-01", "2024-03-03"}, {"2024-03-04", "2024-03-09"},
           {"2024-12-31", "2024-01-01"}}) {
    SCOPED_TRACE(s + ".." + e);
    const std::int64_t stays = **c().query_int64(
        "SELECT COUNT(*) FROM hotel_stays hs WHERE hs.deleted_at IS NULL AND hs.stay_start_date IS NOT NULL AND "
        "hs.stay_start_date <= ?2 AND COALESCE(hs.stay_end_date, hs.stay_start_date) >= ?1",
        s, e);
    const std::int64_t rides = **c().query_int64(
        "SELECT COUNT(DISTINCT t.trip_id) FROM ride_hailing_trips t LEFT JOIN trip_itinerary_links til ON t.trip_id = "
        "til.trip_id LEFT JOIN ride_hailing_itineraries rhi ON til.itinerary_id = rhi.itinerary_id AND "
        "rhi.deleted_at IS NULL WHERE t.deleted_at IS NULL AND ((rhi.itinerary_id IS NULL AND t.trip_start_date <= "
        "?2 AND COALESCE(t.trip_end_date, t.trip_start_date) >= ?1) OR (rhi.trip_start_date <= ?2 AND "
        "COALESCE(rhi.trip_end_date, rhi.trip_start_date) >= ?1))",
        s, e);
    auto got = plan::ticket_list_records_with_fact_count(c(), s, e, 0);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, stays + rides);
  }
}

// The stay book the commands reuse while nothing was written: a write on the
// same connection, and one rolled back, are in the next answer's hotel total
// as a fresh read gives it.
TEST_F(NarrowReadAgreement, ReusedStayBookSeesWritesAndRollbacks) {
  // A stay that lists its invoices: raising its folio then changes no
  // unlisted invoice's fit to it, only the folio's own money.
  auto id = c().query_text(
      "SELECT stay_id FROM dwd_accommodation_stay WHERE folio_amount > 0 AND check_in_date LIKE '____-__-__' "
      "AND related_invoice_ticket_ids NOT IN ('', '[]') ORDER BY stay_id LIMIT 1");
  ASSERT_TRUE(id && *id) << "the generated warehouse has a dated stay with a folio";
  const std::string bump = "UPDATE dwd_accommodation_stay SET folio_amount = folio_amount + {} WHERE stay_id = '" +
                           **id + "'";
  auto with = [&](int yuan) { return fmt::format(fmt::runtime(bump), yuan); };

  auto hotel = [&] {
    auto s = compute_trip_statistics(c(), std::nullopt, std::nullopt);
    EXPECT_TRUE(s) << s.error();
    return s ? s->hotel_amount : -1;
  };
  const double before = hotel();
  EXPECT_DOUBLE_EQ(hotel(), before);
  run(with(1000));
  EXPECT_NEAR(hotel(), before + 1000, 1e-6);
  // Read inside a write transaction, then rolled back: the next answer is the
  // committed one.
  run("BEGIN IMMEDIATE");
  run(with(250));
  EXPECT_NEAR(hotel(), before + 1250, 1e-6);
  run("ROLLBACK");
  EXPECT_NEAR(hotel(), before + 1000, 1e-6);
}

}  // namespace
}  // namespace kvr::ai::statistics
