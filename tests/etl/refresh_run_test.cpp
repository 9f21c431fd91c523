// The refresh as one transaction: its reports in order, the watermark, the
// command thread's events, and a failing stage that leaves the previous
// warehouse in place.
#include "etl_fixture.h"

#include "db/etl/etl_command.h"
#include "lib/command_registry.h"
#include "lib/statistics_etl_start.h"

#include <nlohmann/json.hpp>

namespace kvr::db::etl::test {
namespace {

// Holds the expected percent and stage name of each step in report order, the yardstick for the
// tests that run the refresh directly and through the command. The closing 100/"done" pair is left
// out on purpose: a successful run is this list plus that pair, while a failed run is a prefix
// ending at the stage that broke. A stage added, renamed or moved in the refresh has to be changed
// here too.
const std::vector<std::pair<std::uint32_t, std::string>> kStages{
    {3, "clear"},          {8, "dim"},           {18, "dwd_fact"},        {42, "dwd_stay"},
    {58, "dwd_leg"},       {65, "dwd_cluster"},  {69, "dwd_trip_activity"}, {72, "dws_night"},
    {80, "dws_day_amount"}, {86, "dws_stay"},    {90, "dws_transport"},   {94, "dws_ticket_count"},
    {97, "watermark"}};

// Reduces reports to the two compared parts, so one vector comparison covers order, number and
// values at once. Message, finished and error are checked separately.
std::vector<std::pair<std::uint32_t, std::string>> stages_of(const std::vector<EtlProgress>& reports) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& r : reports) out.emplace_back(r.percent, r.stage);
  return out;
}

// Two tickets on the same day, one flight and one dining invoice. The dining amount has a third
// decimal, so the summaries show their rounding: 200.555 becomes 200.56. An ASSERT failing in here
// leaves this function alone, not the calling test.
void seed_small(util::sqlite::Connection& c) {
  ASSERT_TRUE(add_ticket(c, "a", "机票"));
  ASSERT_TRUE(add_ticket(c, "d", "餐饮发票"));
  ASSERT_TRUE(insert_row(c, "flight_tickets",
                         {{"ticket_id", "fl"}, {"ticket_record_id", "a"}, {"departure_date", "2024-03-01"},
                          {"origin", "北京"}, {"destination", "上海"}, {"total_amount", "1000"}}));
  ASSERT_TRUE(insert_row(c, "dining_invoices",
                         {{"invoice_id", "di"}, {"ticket_record_id", "d"}, {"invoice_date", "2024-03-01"},
                          {"total_amount", "200.555"}}));
}

TEST_F(EtlTest, EmptyDatabaseRunsEveryStageAndWritesTheWatermark) {
  ASSERT_TRUE(refresh());
  auto want = kStages;
  want.emplace_back(100, "done");
  EXPECT_EQ(stages_of(reports_), want);
  // The last report is left to the checks after the loop. Writing i + 1 < size() also keeps an
  // empty list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_FALSE(reports_[i].finished);
    EXPECT_FALSE(reports_[i].error);
  }
  EXPECT_TRUE(reports_.back().finished);
  EXPECT_EQ(reports_.back().message, "统计层更新完成");
  // These seven rows are present without a single ticket, so they do not derive from the archive.
  EXPECT_EQ(count("dim_ticket_type_group"), 7);
  EXPECT_EQ(count("dwd_ticket_fact"), 0);
  EXPECT_EQ(count("dws_etl_watermark"), 1);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(EtlTest, SecondRunGivesTheSameRowsAndOneWatermark) {
  seed_small(conn());
  ASSERT_TRUE(refresh());
  // Read before the second run, which leaves one watermark row and so no trace of this value.
  const auto first_run = rows("SELECT checkpoint_json FROM dws_etl_watermark")[0][0];
  const std::vector<std::string> tables{"dwd_ticket_fact", "dwd_transport_leg", "dwd_trip_activity",
                                        "dws_day_amount_by_type", "dws_day_transport", "dws_day_ticket_count"};
  // A load that appended instead of replacing would double these, for instance two fact lines
  // becoming four.
  std::vector<std::int64_t> counts;
  for (const auto& t : tables) counts.push_back(count(t));
  ASSERT_TRUE(refresh());
  for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(count(tables[i]), counts[i]) << tables[i];
  const auto wm = rows("SELECT pipeline_name, last_incremental_at, checkpoint_json, last_full_refresh_at IS NOT NULL "
                       "FROM dws_etl_watermark");
  ASSERT_EQ(wm.size(), 1u);
  EXPECT_EQ(wm[0][0], "statistics_full");
  EXPECT_EQ(wm[0][1], "NULL");
  EXPECT_NE(wm[0][2], first_run);
  const auto checkpoint = nlohmann::json::parse(wm[0][2]);
  EXPECT_EQ(checkpoint.size(), 1u);
  EXPECT_EQ(checkpoint["run_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(wm[0][2].find(' '), std::string::npos) << "compact";
  const auto run_id = checkpoint["run_id"].get<std::string>();
  // One distinct id, equal to the watermark's, shows that no row of the first run survived the
  // second.
  EXPECT_EQ(rows("SELECT DISTINCT etl_run_id FROM dws_day_ticket_count"), (Rows{{run_id}}));

  // Here the archive type 餐饮发票 is folded into the group 餐饮; the ticket count further down keeps
  // the archive type as written.
  EXPECT_EQ(rows("SELECT stat_date, ticket_type_group, total_amount, line_count FROM dws_day_amount_by_type "
                 "ORDER BY ticket_type_group"),
            (Rows{{"2024-03-01", "机票", "1000.0", "1"}, {"2024-03-01", "餐饮", "200.56", "1"}}));
  EXPECT_EQ(rows("SELECT stat_date, origin, destination, transport_mode, trip_count, total_amount FROM dws_day_transport"),
            (Rows{{"2024-03-01", "北京", "上海", "flight", "1", "1000.0"}}));
  EXPECT_EQ(rows("SELECT stat_date, archive_ticket_type, ticket_count, total_amount FROM dws_day_ticket_count "
                 "ORDER BY archive_ticket_type"),
            (Rows{{"2024-03-01", "机票", "1", "1000.0"}, {"2024-03-01", "餐饮发票", "1", "200.56"}}));
}

// A breakage stops the run at its stage, rolls back and keeps the previous
// warehouse.
class EtlFailureTest : public EtlTest {
 protected:
  void check(const std::string& breakage, const std::string& failing_stage, const std::string& error_part) {
    seed_small(conn());
    ASSERT_TRUE(refresh());
    const auto before = rows("SELECT dwd_row_id, source_id FROM dwd_ticket_fact ORDER BY source_id");
    const auto watermark = rows("SELECT checkpoint_json FROM dws_etl_watermark");
    // Comes after the good run, which it would have stopped as well, and after the snapshots that
    // the rolled-back warehouse must match.
    exec(breakage);
    // The extra flight makes the new warehouse differ from the old one, so a partly committed run
    // would show up in the comparison.
    ASSERT_TRUE(add_ticket(conn(), "b", "机票"));
    ASSERT_TRUE(insert_row(conn(), "flight_tickets", {{"ticket_id", "fl-b"}, {"ticket_record_id", "b"}}));

    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(error_part), std::string::npos) << r.error();
    std::vector<std::pair<std::uint32_t, std::string>> want;
    // The failing stage is part of the list because its report goes out before its work: for
    // dwd_fact the list is clear, dim, dwd_fact.
    for (const auto& s : kStages) {
      want.push_back(s);
      if (s.second == failing_stage) break;
    }
    EXPECT_EQ(stages_of(reports_), want) << "no final report after a failure";
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(rows("SELECT dwd_row_id, source_id FROM dwd_ticket_fact ORDER BY source_id"), before);
    EXPECT_EQ(rows("SELECT checkpoint_json FROM dws_etl_watermark"), watermark);
  }
};

TEST_F(EtlFailureTest, DroppedSourceTable) {
  check("DROP TABLE dining_invoices", "dwd_fact", "no such table: dining_invoices");
}

TEST_F(EtlFailureTest, TriggerThatAbortsASummary) {
  // RAISE(ABORT) undoes just the current statement and leaves the transaction open, so the earlier
  // stages disappear only through the refresh's own rollback.
  check("CREATE TRIGGER boom BEFORE INSERT ON dws_day_ticket_count BEGIN SELECT RAISE(ABORT, 'boom'); END",
        "dws_ticket_count", "boom");
}

TEST_F(EtlTest, BusyDatabaseFailsBeforeAnyReport) {
  // A short wait keeps the test quick, since the other connection holds its write lock until after
  // the refresh has failed.
  ASSERT_TRUE(conn().set_busy_timeout(20));
  auto other = open_connection(dir_ / "kvr.db");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(other->exec("ROLLBACK"));
}

// The run_statistics_etl thread: the stage events in order and exactly one
// finished event, for a refresh that succeeds and for one that fails.
TEST_F(EtlTest, CommandThreadSendsTheProgressEvents) {
  seed_small(conn());
  // Drops the fixture's lock before the command is given the same connection. The next conn() call
  // takes it again, hence the second release further down.
  release();
  lib::CommandRegistry registry;
  register_etl_commands(registry);
  // The registry is shared by the process, so its refresh is put back afterwards for later tests.
  auto saved = lib::command_registry().statistics_refresh();
  lib::command_registry().set_statistics_refresh(registry.statistics_refresh());
  auto app = std::make_shared<kvr::test::FakeApp>();

  lib::run_statistics_etl(app, manager_->shared_connection());
  auto events = app->events();
  ASSERT_EQ(events.size(), 14u);
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    EXPECT_EQ(events[i].first, "statistics-etl-progress");
    EXPECT_EQ(events[i].second["percent"], kStages[i].first);
    EXPECT_EQ(events[i].second["stage"], kStages[i].second);
    EXPECT_EQ(events[i].second["finished"], false);
    EXPECT_TRUE(events[i].second["error"].is_null());
  }
  EXPECT_EQ(events.back().second, (nlohmann::json{{"percent", 100}, {"stage", "done"}, {"message", "统计层更新完成"},
                                                  {"finished", true}, {"error", nullptr}}));

  exec("CREATE TRIGGER stay_boom BEFORE INSERT ON dwd_accommodation_stay BEGIN SELECT RAISE(ABORT, 'stay boom'); END");
  // The trigger fires on an insert, and the seed has no stay; without this row the stage would
  // write nothing and succeed.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "s"}}));
  release();
  auto failing = std::make_shared<kvr::test::FakeApp>();
  lib::run_statistics_etl(failing, manager_->shared_connection());
  lib::command_registry().set_statistics_refresh(saved);
  events = failing->events();
  ASSERT_EQ(events.size(), 5u) << "clear, dim, dwd_fact, dwd_stay, then the failure";
  EXPECT_EQ(events[3].second["stage"], "dwd_stay");
  const auto& last = events.back().second;
  EXPECT_EQ(last["stage"], "error");
  EXPECT_EQ(last["percent"], 100);
  EXPECT_EQ(last["finished"], true);
  EXPECT_EQ(last["message"], last["error"]);
  EXPECT_EQ(last["error"], "stay boom");
  int finished = 0;
  for (const auto& e : events) finished += e.second["finished"].get<bool>() ? 1 : 0;
  EXPECT_EQ(finished, 1);
}

TEST(EtlArchiveProgress, ScanLogProgressRunsFrom80To95) {
  // The wanted values are 80 plus a fifth of the percent, cut to a whole number and capped at 95:
  // 18 gives 83.6, so 83, and 80 would give 96, so 95.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{{3, 80},  {18, 83}, {42, 88}, {58, 91}, {65, 93},
                                                                   {69, 93}, {72, 94}, {75, 95}, {80, 95}, {100, 95}};
  for (auto [percent, want] : cases) EXPECT_EQ(archive_scan_log_progress(percent), want) << percent;
}

}  // namespace
}  // namespace kvr::db::etl::test
