// The four statistics commands through the dispatcher on a seeded, refreshed
// database: their answers, the key order the page receives, and their errors.
#include "db/etl/etl_run.h"
#include "lib/dispatch.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kvr::ai::statistics {
namespace {

using kvr::test::etl_seed::add_ticket;
using kvr::test::etl_seed::insert_row;

// Each test seeds rows into a fresh on-disk database, rebuilds the derived statistics tables where
// the answer depends on them, then sends a command by name with JSON arguments and checks the
// answer or error text. The fixture installs its database as the process-wide one, which is where
// the dispatched commands find it. Seeding, refreshing and raw SQL each lock the same connection
// for their own duration, so they run strictly in turn. Rows written after a refresh reach the
// derived tables only through another refresh.
class StatisticsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = kvr::test::etl_seed::open_seed_database(dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
  }
  // Clears the process-wide pointer, so a later test can't reach this test's database through it.
  void TearDown() override { db::testing::replace_database_manager(nullptr); }

  // The lock is held while `fill` runs and dropped on return, before refresh, exec or call need
  // the connection.
  template <class Seed>
  void seed(Seed&& fill) {
    auto g = manager_->connection().lock();
    fill(*g);
  }
  // Goes between seeding and calling whenever the expected figures come from the derived tables.
  // Tests that write dwd_ticket_fact directly, or read only source tables, do without it.
  void refresh() {
    auto g = manager_->connection().lock();
    auto r = db::etl::run_full_statistics_etl(*g, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  void exec(const std::string& sql) {
    auto g = manager_->connection().lock();
    auto r = g->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  // Blocks in wait() until the command has answered through the responder. Arguments default to an
  // empty object, which is how the tests ask for a command's defaults.
  kvr::test::AnswerValue call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    kvr::test::AnswerBox box;
    EXPECT_TRUE(lib::dispatch_command(lib::Invoke{name, std::move(args), box.responder(), app_}));
    return box.wait();
  }

  // The answer as the page receives it (text), and parsed.
  static std::string text(const kvr::test::AnswerValue& r) { return r ? r->dump() : "error: " + r.error(); }

  // Declared before manager_, so it is destroyed after it: members go in reverse order, and the
  // fixture's hold on the database ends while the directory object still exists.
  kvr::test::TempDir dir_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::shared_ptr<kvr::test::FakeApp> app_ = std::make_shared<kvr::test::FakeApp>();
};

// Keys of every object of `v` in ascending byte order, at every level.
bool keys_sorted(const nlohmann::ordered_json& v) {
  // ordered_json iterates keys in insertion order, so this sees the order as written. A plain json
  // object sorts its keys and would pass whatever the order was.
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      // Strictly ascending, so an equal neighbour fails too. `first` is needed because `last`
      // starts empty: an empty first key would otherwise fail, as "" < "" is false.
      if (!first && !(last < k)) return false;
      last = k;
      first = false;
      if (!keys_sorted(child)) return false;
    }
  }
  // The order of array elements is free; only the objects inside them are checked.
  if (v.is_array())
    for (const auto& child : v)
      if (!keys_sorted(child)) return false;
  return true;
}

void seed_trips(util::sqlite::Connection& c) {
  // ASSERT_TRUE returns from the enclosing function only, here the lambda, so a failed insert is
  // reported and the remaining rows are still tried.
  auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
  // Home: most journeys start in 北京.
  for (int i = 0; i < 3; ++i) {
    const std::string t = "fl" + std::to_string(i);
    ok(add_ticket(c, t, "机票"));
    // Days 1 to 3 March, 1,000.00 each. fl0 and fl1 land in 上海; fl2 lands in the home city and so
    // must not show up among the visited cities.
    ok(insert_row(c, "flight_tickets",
                  {{"ticket_id", "f-" + t}, {"ticket_record_id", t}, {"departure_date", "2024-03-0" + std::to_string(i + 1)},
                   {"origin", "北京"}, {"destination", i == 2 ? "北京" : "上海"}, {"total_amount", "1,000.00"}}));
  }
  ok(add_ticket(c, "tr", "火车票"));
  ok(insert_row(c, "train_tickets",
                {{"ticket_id", "t-1"}, {"ticket_record_id", "tr"}, {"departure_date", "2024-03-10"},
                 {"departure_station", "北京南站"}, {"arrival_station", "杭州东站"}, {"total_amount", "500"}}));
  ok(add_ticket(c, "ri", "网约车发票"));
  ok(insert_row(c, "ride_hailing_invoices",
                {{"invoice_id", "r-1"}, {"ticket_record_id", "ri"}, {"invoice_date", "2024-03-02"}, {"total_amount", "40"}}));
  ok(add_ticket(c, "di", "餐饮发票"));
  ok(insert_row(c, "dining_invoices",
                {{"invoice_id", "d-1"}, {"ticket_record_id", "di"}, {"invoice_date", "2024-03-02"}, {"total_amount", "60"}}));
  // No invoice row follows this ticket: the date and the 25.00 can come only from the recognised
  // text passed here.
  ok(add_ticket(c, "toll", "路桥费发票", "开票日期: 2024年03月03日\n价税合计(小写)：¥25.00"));
  ok(add_ticket(c, "hi", "酒店发票"));
  ok(insert_row(c, "hotel_invoices",
                {{"invoice_id", "h-1"}, {"ticket_record_id", "hi"}, {"invoice_date", "2024-03-02"}, {"total_amount", "800"}}));
  ok(add_ticket(c, "fo", "酒店水单"));
  ok(insert_row(c, "hotel_folios",
                {{"folio_id", "fo-1"}, {"ticket_record_id", "fo"}, {"hotel_name", "上海和平饭店"},
                 {"check_in_date", "2024-03-01"}, {"check_out_date", "2024-03-03"}, {"total_amount", "800"}}));
  // Ties invoice h-1 and folio fo-1 to one stay. Both carry 800, and the expected totals count
  // that money once.
  ok(insert_row(c, "hotel_stays",
                {{"stay_id", "s-1"}, {"city_name", "上海"}, {"stay_start_date", "2024-03-01"},
                 {"stay_end_date", "2024-03-03"}, {"related_invoice_ids", "h-1"}, {"related_folio_ids", "fo-1"}}));
  // The blanks around the city are deliberate input: the cluster must still be counted under 上海
  // together with the stay.
  ok(insert_row(c, "trip_clusters",
                {{"cluster_id", "c-1"}, {"start_date", "2024-03-01"}, {"end_date", "2024-03-03"}, {"city_name", " 上海 "}}));
  ok(insert_row(c, "cluster_tickets", {{"cluster_id", "c-1"}, {"ticket_record_id", "fl0"}, {"ticket_date", "2024-03-01"}}));
}

TEST_F(StatisticsCommandTest, TripStatisticsOfASeededWarehouse) {
  seed(seed_trips);
  refresh();
  auto r = call("calculate_trip_statistics", {{"startDate", "2024-03-01"}, {"endDate", "2024-03-31"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(keys_sorted(*r)) << r->dump();
  EXPECT_EQ(r->begin().key(), "city_distribution");
  const auto& s = *r;
  // 4425 in all. The hotel adds 800, not 1600, since its invoice and folio belong to one stay.
  EXPECT_EQ(s["total_amount"], 3000.0 + 500 + 40 + 60 + 25 + 800);
  EXPECT_EQ(s["flight_amount"], 3000.0);
  EXPECT_EQ(s["flight_count"], 3);
  EXPECT_EQ(s["train_count"], 1);
  // The categories read the line types the warehouse stores.
  EXPECT_EQ(s["hotel_amount"], 800.0);
  EXPECT_EQ(s["ride_amount"], 40.0);
  EXPECT_EQ(s["food_amount"], 60.0);
  EXPECT_EQ(s["toll_amount"], 25.0);
  EXPECT_EQ(s["ride_count"], 1);
  EXPECT_EQ(s["hotel_nights"], 2);
  EXPECT_EQ(s["total_trips"], 1);
  // 上海 gets 2 from the flights fl0 and fl1; the stay there adds nothing to a city the journeys
  // already gave. 杭州 is the train's arrival station reduced to its city.
  EXPECT_EQ(s["city_distribution"], (nlohmann::json{{"上海", 2}, {"杭州", 1}})) << "home city 北京 left out";
  // The four days are 1, 2, 3 and 10 March. The first holds 1000 for fl0 plus 800 for the hotel,
  // which falls on the check-in day although the invoice is dated 2 March.
  ASSERT_EQ(s["daily_amounts"].size(), 4u);
  EXPECT_EQ(s["daily_amounts"][0], (nlohmann::json{{"amount", 1800.0}, {"date", "2024-03-01"}, {"ticket_count", 0}}));

  auto all = call("calculate_trip_statistics");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["start_date"], "1970-01-01");
  EXPECT_EQ((*all)["end_date"], "2099-12-31");
  // A reversed range is no error. Comparing the dumped text tells an empty object or array from
  // null.
  auto empty_range = call("calculate_trip_statistics", {{"startDate", "2025-01-01"}, {"endDate", "2024-01-01"}});
  ASSERT_TRUE(empty_range);
  EXPECT_EQ((*empty_range)["city_distribution"].dump(), "{}");
  EXPECT_EQ((*empty_range)["daily_amounts"].dump(), "[]");
}

TEST_F(StatisticsCommandTest, FlightCountIsNotCappedAtAListLimit) {
  seed([](util::sqlite::Connection& c) {
    // Rows go straight into the derived table, so no refresh is needed. Each id, f0 to f1099,
    // serves as row, ticket and source id.
    for (int i = 0; i < 1100; ++i) {
      auto r = c.execute(
          "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, source_id, "
          "biz_start_date, amount) VALUES (?1, ?1, 'flight', 'flight_tickets', ?1, '2024-05-01', 1)",
          "f" + std::to_string(i));
      ASSERT_TRUE(r) << r.error();
    }
  });
  // Start and end are the same day, so the rows count only if both ends are inclusive.
  auto r = call("calculate_trip_statistics", {{"startDate", "2024-05-01"}, {"endDate", "2024-05-01"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["flight_count"], 1100);
}

TEST_F(StatisticsCommandTest, PeriodComparison) {
  seed(seed_trips);
  // One night each in 广州 and 北京, which makes April's two nights equal to March's single two-night
  // stay.
  seed([](util::sqlite::Connection& c) {
    ASSERT_TRUE(insert_row(c, "hotel_stays",
                           {{"stay_id", "s-2"}, {"city_name", "广州"}, {"stay_start_date", "2024-04-02"},
                            {"stay_end_date", "2024-04-03"}}));
    ASSERT_TRUE(insert_row(c, "hotel_stays",
                           {{"stay_id", "s-3"}, {"city_name", "北京"}, {"stay_start_date", "2024-04-05"},
                            {"stay_end_date", "2024-04-06"}}));
  });
  refresh();
  auto r = call("compare_trip_periods", {{"period1Start", "2024-03-01"}, {"period1End", "2024-03-31"},
                                         {"period2Start", "2024-04-01"}, {"period2End", "2024-04-30"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(keys_sorted(*r)) << r->dump();
  // March has the one cluster and April none: 1 to 0 is a change of -1, or -100 percent.
  EXPECT_EQ((*r)["trip_count_change"], -1);
  EXPECT_EQ((*r)["trip_count_change_pct"], -100.0);
  EXPECT_EQ((*r)["period1"]["start_date"], "2024-03-01");
  // The 北京 night counts here, though the home city is missing from the city list below.
  EXPECT_EQ((*r)["hotel_nights_change"], 0) << "two nights in each period";
  // 上海: one stay and one trip unit before, none after; 广州 new; the home
  // city 北京 is never listed.
  EXPECT_EQ((*r)["city_changes"],
            (nlohmann::json{{{"change", -2}, {"city", "上海"}, {"period1_count", 2}, {"period2_count", 0}},
                            {{"change", 1}, {"city", "广州"}, {"period1_count", 0}, {"period2_count", 1}}}));

  auto same = call("compare_trip_periods", {{"period1Start", "2024-03-01"}, {"period1End", "2024-03-31"},
                                            {"period2Start", "2024-03-01"}, {"period2End", "2024-03-31"}});
  ASSERT_TRUE(same);
  // 上海 has 2 in both periods; a city whose count did not change is dropped, not listed with 0.
  EXPECT_EQ((*same)["city_changes"].dump(), "[]");
  EXPECT_EQ((*same)["total_amount_change_pct"], 0.0);

  auto missing = call("compare_trip_periods", {{"period1Start", "2024-03-01"}});
  ASSERT_FALSE(missing);
  // Three arguments are missing; the error names period1End, the first of them, in the spelling
  // the page uses.
  EXPECT_NE(missing.error().find("invalid args `period1End` for command `compare_trip_periods`"), std::string::npos);
}

TEST_F(StatisticsCommandTest, AnomalyDetection) {
  seed([](util::sqlite::Connection& c) {
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    const std::vector<std::pair<std::string, std::string>> amounts{
        {"a", "1,000"}, {"b", "1,000"}, {"c", "1,000"}, {"d", "5,000"}};
    for (const auto& [id, amount] : amounts) {
      // Created at noon on the range's last day, so a comparison against the bare end date as text
      // would lose these tickets.
      ok(add_ticket(c, id, "酒店发票", nullptr, nullptr, "2024-03-31 12:00:00"));
      // The average is (3 * 1000 + 5000) / 4 = 2000, so d is 150 percent above it and is reported,
      // while a, b and c at 50 percent below are not. The invoices added further down have no
      // amount and must not pull the average down.
      ok(insert_row(c, "hotel_invoices", {{"invoice_id", "inv-" + id}, {"ticket_record_id", id},
                                          {"invoice_code", "c-" + id}, {"invoice_number", "1"}, {"total_amount", amount}}));
    }
    // A deleted invoice row whose ticket is live shares a code with a live one.
    ok(add_ticket(c, "dup", "酒店发票", nullptr, nullptr, "2024-03-10 08:00:00"));
    // Same code and number as invoice a, giving the key c-a_1. The row's own deleted_at does not
    // take it out of the duplicate group.
    ok(insert_row(c, "hotel_invoices", {{"invoice_id", "inv-dup"}, {"ticket_record_id", "dup"}, {"invoice_code", "c-a"},
                                        {"invoice_number", "1"}, {"deleted_at", "2024-03-11"}}));
    // Invoices without a number are no duplicates of each other, with or
    // without a shared code.
    for (const auto& [id, code] : std::vector<std::pair<std::string, kvr::test::etl_seed::Value>>{
             {"n1", nullptr}, {"n2", nullptr}, {"n3", "c-n"}, {"n4", "c-n"}}) {
      ok(add_ticket(c, id, "酒店发票", nullptr, nullptr, "2024-03-12 08:00:00"));
      ok(insert_row(c, "hotel_invoices", {{"invoice_id", "inv-" + id}, {"ticket_record_id", id}, {"invoice_code", code}}));
    }
    // t1 ends on the 5th and t2 starts on the 9th: a gap of 4. t3 starts before t2 ends: none. t3
    // ends on the 20th and t4 starts on the 24th: 4 again. The expected location is the later
    // trip's city, hence null for t2 and 广州 for t4.
    const std::vector<std::tuple<std::string, std::string, std::string, std::variant<std::nullptr_t, std::string>>> trips{
        {"t1", "2024-03-01", "2024-03-05", "上海"},  {"t2", "2024-03-09", "2024-03-12", nullptr},
        {"t3", "2024-03-10", "2024-03-20", "杭州"},  {"t4", "2024-03-24", "2024-03-25", "广州"}};
    for (const auto& [id, from, to, city] : trips) {
      if (std::holds_alternative<std::string>(city))
        ok(insert_row(c, "trip_clusters", {{"cluster_id", id}, {"start_date", from}, {"end_date", to},
                                           {"city_name", std::get<std::string>(city)}}));
      else
        ok(insert_row(c, "trip_clusters", {{"cluster_id", id}, {"start_date", from}, {"end_date", to}}));
    }
  });
  auto r = call("detect_trip_anomalies", {{"startDate", "2024-03-01"}, {"endDate", "2024-03-31"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(keys_sorted(*r)) << r->dump();
  // A group's ids come in the join's scan order, which the query planner picks.
  for (auto& group : (*r)["duplicates"]) {
    auto ids = group["ticket_ids"].get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    group["ticket_ids"] = ids;
  }
  // Compared as text, so key order and number form (5000.0, not 5000) count as well. Parsing and
  // dumping the literal removes only its layout.
  EXPECT_EQ(r->dump(),
            nlohmann::ordered_json::parse(R"({
    "amount_anomalies": [{"amount": 5000.0, "average_amount": 2000.0, "deviation_pct": 150.0,
                          "ticket_id": "d", "ticket_type": "hotel_invoice"}],
    "duplicates": [{"description": "发票代码 c-a_1 出现 2 次", "ticket_ids": ["a", "dup"], "ticket_type": "hotel_invoice"}],
    "missing_dates": [
      {"after_date": "2024-03-09", "before_date": "2024-03-05", "expected_location": null, "gap_days": 4},
      {"after_date": "2024-03-24", "before_date": "2024-03-20", "expected_location": "广州", "gap_days": 4}]})")
                .dump())
      << "overlapping trips are no gap; amounts keep their thousands; the end day is in scope";

  // Had the lone start date been applied, no trip would be left in 2030 and the list would be
  // empty.
  auto only_start = call("detect_trip_anomalies", {{"startDate", "2030-01-01"}});
  ASSERT_TRUE(only_start);
  EXPECT_EQ((*only_start)["missing_dates"].size(), 2u) << "one date alone is no range";
}

TEST_F(StatisticsCommandTest, HotelNights) {
  seed([](util::sqlite::Connection& c) {
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    ok(add_ticket(c, "f1", "酒店水单"));
    ok(insert_row(c, "hotel_folios", {{"folio_id", "fo-1"}, {"ticket_record_id", "f1"}, {"hotel_name", "O'Hara 酒店"},
                                      {"check_in_date", "2024-03-01"}, {"check_out_date", "2024-03-04"}}));
    ok(add_ticket(c, "f2", "酒店水单"));
    // No dates at all: this folio counts as one night when no range is given, and drops out once
    // there is one.
    ok(insert_row(c, "hotel_folios", {{"folio_id", "fo-2"}, {"ticket_record_id", "f2"}, {"hotel_name", "如家"}}));
    ok(add_ticket(c, "f3", "酒店水单"));
    // Two nights but no hotel name, so no name pattern matches it, not even an empty one.
    ok(insert_row(c, "hotel_folios", {{"folio_id", "fo-3"}, {"ticket_record_id", "f3"},
                                      {"check_in_date", "2024-04-01"}, {"check_out_date", "2024-04-03"}}));
    // The ticket is deleted, so its eight nights appear in none of the totals.
    ok(add_ticket(c, "f4", "酒店水单", nullptr, "2024-05-01"));
    ok(insert_row(c, "hotel_folios", {{"folio_id", "fo-4"}, {"ticket_record_id", "f4"},
                                      {"check_in_date", "2024-03-01"}, {"check_out_date", "2024-03-09"}}));
  });
  refresh();
  // Without a range the sum is 3 + 1 + 2 = 6, and a start date alone changes nothing. March keeps
  // only O'Hara's 3, and a range ending on its check-in day still counts all 3, not just the
  // nights inside. The empty pattern gives 3 + 1 = 4, without the unnamed folio. The lower-case
  // pattern shows that case is ignored and that a quote in it does not break the query.
  const std::vector<std::pair<nlohmann::json, std::int64_t>> cases{
      {nlohmann::json::object(), 6},
      {{{"startDate", "2024-03-01"}, {"endDate", "2024-03-31"}}, 3},
      // The end day is in the range: a folio checked in that day counts.
      {{{"startDate", "2024-02-01"}, {"endDate", "2024-03-01"}}, 3},
      {{{"startDate", "2024-03-01"}}, 6},
      {{{"hotelNamePattern", ""}}, 4},
      {{{"hotelNamePattern", "o'hara"}}, 3},
      {{{"startDate", "2025-01-01"}, {"endDate", "2025-12-31"}}, 0},
  };
  for (const auto& [args, want] : cases) {
    auto r = call("calculate_hotel_nights", args);
    ASSERT_TRUE(r) << args.dump() << ": " << r.error();
    EXPECT_EQ(*r, want) << args.dump();
  }
}

TEST_F(StatisticsCommandTest, ErrorsCarryTheCommandPrefix) {
  // The tables are dropped one after the other, each before the command whose error it is to
  // cause.
  exec("DROP TABLE dwd_ticket_fact");
  auto stats = call("calculate_trip_statistics");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(),
            "计算统计失败: Invalid parameter name: DWD 查询归档口径失败: Database error: no such table: dwd_ticket_fact");
  exec("DROP TABLE trip_clusters");
  auto anomalies = call("detect_trip_anomalies");
  ASSERT_FALSE(anomalies);
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(anomalies.error().rfind("检测差旅异常失败: Invalid parameter name: 查询出差单元失败: ", 0), 0u)
      << anomalies.error();
  // The range "a" to "b" holds no dates, yet the reported error is the missing table.
  auto nights = call("calculate_hotel_nights", {{"startDate", "a"}, {"endDate", "b"}});
  ASSERT_FALSE(nights);
  EXPECT_EQ(nights.error(), "计算酒店晚数失败: Invalid parameter name: DWD查询: no such table: dwd_ticket_fact");
  // The table is still missing, but the wrongly typed argument is reported instead: arguments are
  // checked before the query runs.
  auto bad_type = call("calculate_trip_statistics", {{"startDate", 5}});
  ASSERT_FALSE(bad_type);
  EXPECT_NE(bad_type.error().find("invalid args `startDate`"), std::string::npos);
  {
    // Locked in a block of its own, so the connection is free again before the calls below.
    auto g = manager_->connection().lock();
    EXPECT_FALSE(g->in_transaction()) << "every failure rolls back";
  }

  // manager_ still holds the database here; only the process-wide pointer is empty, and that alone
  // makes the commands refuse.
  db::testing::replace_database_manager(nullptr);
  for (const char* name : {"calculate_trip_statistics", "detect_trip_anomalies", "calculate_hotel_nights"}) {
    auto r = call(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "数据库未初始化");
  }
}

}  // namespace
}  // namespace kvr::ai::statistics
