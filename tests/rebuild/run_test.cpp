// A whole kvr_rebuild run: the bring-up over databases in every state, the
// three steps with their console lines, and what each injected failure
// leaves in the database.
#include "db/migrations.h"
#include "rebuild/rebuild_fixture.h"

#include <fstream>
#include <iterator>

namespace kvr::rebuild::test {
namespace {

// Rows a fully migrated database records: one per version step.
const std::string kVersions = std::to_string(db::migration_versions().size());

// Binary mode keeps the bytes as stored, so the comparison before and after a run is exact. The
// empty braces build the end-of-stream iterator, and a file that can't be opened reads as an empty
// string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The lines after the "数据库" line of a complete run, counts elided.
std::vector<std::string> step_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Starting at 1 drops the line that names the database, whose path differs per test. Output with
  // no lines gives an empty list, since 1 < 0 is false at once.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // Both prefixes include the colon and space before the count, so step headings and error lines
    // fall through to the last branch and are compared word for word.
    if (l.starts_with("[kvr-rebuild] 聚类: "))
      out.push_back("[kvr-rebuild] 聚类: …");
    else if (l.starts_with("[kvr-rebuild] dwd_cluster_ticket 行数: "))
      out.push_back("[kvr-rebuild] dwd_cluster_ticket 行数: …");
    else
      out.push_back(l);
  }
  return out;
}

// Tests take this list by position, so a line added or moved shifts them: entries 0 to 2 reach the
// heading of step 2, and the first six end at the 80% line. Raw output has the database line in
// front, so entry 1 here is lines[2] there and entry 3 is lines[4].
const std::vector<std::string> kCompleteRun = {
    "[kvr-rebuild] 1/3 重新聚类 trip_clusters（DWD 活动口径）…",
    "[kvr-rebuild] 聚类: …",
    "[kvr-rebuild] 2/3 同步 dwd_cluster_ticket …",
    "[kvr-rebuild] dwd_cluster_ticket 行数: …",
    "[kvr-rebuild] 3/3 全量统计 ETL …",
    "[kvr-rebuild] ETL 80% dws_day_amount — 构建 dws_day_amount_by_type...",
    "[kvr-rebuild] ETL 90% dws_transport — 构建 dws_day_transport...",
    "[kvr-rebuild] ETL 100% done — 统计层更新完成",
    "[kvr-rebuild] 完成",
};

// The live memberships that the cluster sync copies, as "cluster|ticket".
const char* kLiveMemberships =
    "SELECT ct.cluster_id || '|' || ct.ticket_record_id FROM cluster_tickets ct "
    "JOIN trip_clusters c ON c.cluster_id = ct.cluster_id "
    "JOIN archive_tickets a ON a.ticket_record_id = ct.ticket_record_id "
    "WHERE c.deleted_at IS NULL AND a.deleted_at IS NULL ORDER BY 1";
// Has the same "cluster|ticket" form and ordering as the live query, so the two results can be
// compared as whole vectors; a missing, stale or doubled row makes them differ.
const char* kWarehouseMemberships =
    "SELECT cluster_id || '|' || ticket_record_id FROM dwd_cluster_ticket ORDER BY 1";

TEST_F(RebuildTest, ACompleteRunReclustersSyncsAndRefreshesInOrder) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  // Taken before the run, because the run replaces these clusters; the ids and the watermark must
  // both have changed afterwards.
  const std::string old_clusters = scalar(db, "SELECT group_concat(cluster_id) FROM trip_clusters WHERE deleted_at IS NULL");
  const std::string old_watermark = scalar(db, "SELECT checkpoint_json FROM dws_etl_watermark");

  const RunResult r = run(db.string());
  // A fatal assertion, since the checks below index into the output lines and a failed run prints
  // fewer of them.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  const auto lines = lines_of(r.err);
  EXPECT_EQ(step_lines(lines), kCompleteRun) << r.err;

  // The printed counts are the database's.
  const std::string created = scalar(db, "SELECT COUNT(*) FROM trip_clusters WHERE deleted_at IS NULL");
  // Without a live cluster the later count and membership comparisons could agree on nothing at
  // all.
  ASSERT_NE(created, "0");
  // SUM over no rows is NULL; COALESCE makes it 0 so that std::stol can parse the text.
  const std::string in_clusters = scalar(
      db, "SELECT COALESCE(SUM(total_tickets), 0) FROM trip_clusters WHERE deleted_at IS NULL");
  const std::string activities = scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity");
  // Total and created are the same number because each live cluster after the run is a new one.
  // Unclustered is activities less tickets in clusters, held at zero: invoices can be members
  // without being activities, so 10 activities and 12 clustered tickets print 0, not -2.
  EXPECT_EQ(lines[2], fmt::format("[kvr-rebuild] 聚类: clusters={} created={} tickets_in_clusters={} unclustered={}",
                                  created, created, in_clusters,
                                  std::max<long>(0, std::stol(activities) - std::stol(in_clusters))));
  const auto memberships = rows(db, kLiveMemberships);
  EXPECT_EQ(lines[4], fmt::format("[kvr-rebuild] dwd_cluster_ticket 行数: {}", memberships.size()));
  EXPECT_EQ(rows(db, kWarehouseMemberships), memberships);
  EXPECT_NE(scalar(db, "SELECT group_concat(cluster_id) FROM trip_clusters WHERE deleted_at IS NULL"), old_clusters);
  EXPECT_NE(scalar(db, "SELECT checkpoint_json FROM dws_etl_watermark"), old_watermark);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM data_migrations"), kVersions);
  expect_home_untouched();
  // No activity names a hotel or ride-hailing invoice: the trips keep them
  // through their stays' lists and their rides' links.
  for (const char* table : {"hotel_invoices", "ride_hailing_invoices"})
    EXPECT_NE(scalar(db, fmt::format("SELECT COUNT(*) FROM cluster_tickets ct JOIN trip_clusters c USING (cluster_id) "
                                     "JOIN {} i USING (ticket_record_id) WHERE c.deleted_at IS NULL",
                                     table)),
              "0")
        << table;
  // Trips are identified by their dates and tickets, not by cluster_id, because every
  // re-clustering hands out new ids and the second run could never match on them.
  const char* kMembersByTrip =
      "SELECT c.start_date || '|' || c.end_date || '|' || ct.ticket_record_id FROM cluster_tickets ct "
      "JOIN trip_clusters c USING (cluster_id) WHERE c.deleted_at IS NULL ORDER BY 1";
  const auto members = rows(db, kMembersByTrip);

  // A second run applies no migration and forms the same trips again.
  const RunResult again = run(db.string());
  ASSERT_EQ(again.status, 0) << again.err;
  // The whole count line must repeat, so the second run again creates as many clusters as there
  // are live ones instead of adding to the first run's.
  EXPECT_EQ(lines_of(again.err)[2], lines[2]);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM data_migrations"), kVersions);
  EXPECT_EQ(rows(db, kMembersByTrip), members);
}

TEST_F(RebuildTest, TheBringUpMigratesEveryDatabaseStateOrStopsWith101) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    int status;
    std::string migrations_after;  // rows of data_migrations after the run ("" when not checked)
  };
  const std::vector<Case> cases = {
      {"zero-byte file", [](const fs::path& p) { touch(p); }, 0, kVersions},
      {"current version", [this](const fs::path& p) { copy_seeded(p); }, 0, kVersions},
      {"newer version",
       [this](const fs::path& p) {
         copy_seeded(p);
         // The extra row must survive beside the known versions, hence the expected count of one
         // more than the migration list holds.
         exec(p, "INSERT INTO data_migrations (version, description) VALUES (90, 'from a newer build')");
       },
       0, std::to_string(db::migration_versions().size() + 1)},
      {"no data_migrations",
       [this](const fs::path& p) {
         copy_seeded(p);
         // The tables themselves stay, so the migrations run again over a schema that already has
         // their results.
         exec(p, "DROP TABLE data_migrations");
       },
       0, kVersions},
      {"empty data_migrations",
       [this](const fs::path& p) {
         copy_seeded(p);
         exec(p, "DELETE FROM data_migrations");
       },
       0, kVersions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference is the case's index, giving 0.db, 1.db and so on. It relies on c
    // being a reference into the vector; a copy would have an unrelated address.
    const fs::path db = cwd() / fmt::format("{}.db", &c - cases.data());
    c.prepare(db);
    const RunResult r = run(db.string());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines_of(r.err).back(), "[kvr-rebuild] 完成") << r.err;
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM data_migrations"), c.migrations_after);
  }

  // Not a database: refused when it is opened, and left as it was.
  const fs::path junk = cwd() / "junk.db";
  // The file needs content that is no SQLite header: a zero-byte file counts as a new, empty
  // database, as the first case shows.
  const std::string text(4096, 'x');
  touch(junk, text);
  const RunResult r = run(junk.string());
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(lines_of(r.err),
            (std::vector<std::string>{"[kvr-rebuild] 数据库: " + junk.string(),
                                      "[kvr-rebuild] init_database: file is not a database"}));
  EXPECT_EQ(read_file(junk), text);
}

TEST_F(RebuildTest, AFailingReclusteringStopsBeforeTheSyncAndKeepsTheOldClusters) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  // The seeded database already records its migrations, so the bring-up does not create the table
  // again and the failure comes in step 1.
  exec(db, "DROP TABLE dwd_trip_activity");
  // deleted_at is read too, so old clusters left marked as deleted would show up as a difference.
  const auto before = rows(db, "SELECT cluster_id, deleted_at FROM trip_clusters ORDER BY 1");
  const auto memberships = rows(db, kWarehouseMemberships);

  const RunResult r = run(db.string());
  EXPECT_EQ(r.status, 101);
  // The error follows the first heading directly; no heading of step 2 means that the sync never
  // began.
  EXPECT_EQ(step_lines(lines_of(r.err)),
            (std::vector<std::string>{kCompleteRun[0],
                                      "[kvr-rebuild] cluster_all_tickets_from_dwd: no such table: dwd_trip_activity"}));
  EXPECT_EQ(rows(db, "SELECT cluster_id, deleted_at FROM trip_clusters ORDER BY 1"), before);
  EXPECT_EQ(rows(db, kWarehouseMemberships), memberships);
}

TEST_F(RebuildTest, AFailingClusterSyncRollsTheTableBackToTheReclusteredRows) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  // Fires only for the sync: the re-clustering writes a cluster's warehouse
  // rows before any activity points at that cluster.
  exec(db,
       "CREATE TRIGGER trap_sync BEFORE INSERT ON dwd_cluster_ticket "
       "WHEN EXISTS (SELECT 1 FROM dwd_trip_activity WHERE cluster_id = NEW.cluster_id) "
       "BEGIN SELECT RAISE(ABORT, 'sync refused'); END");

  const RunResult r = run(db.string());
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(step_lines(lines_of(r.err)),
            (std::vector<std::string>{kCompleteRun[0], kCompleteRun[1], kCompleteRun[2],
                                      "[kvr-rebuild] sync_cluster_to_dwd: 同步聚类数据失败: sync refused"}));
  // Step 1 committed its clusters and their warehouse rows; the sync's
  // DELETE was rolled back with its failed insert.
  const auto live = rows(db, kLiveMemberships);
  // Two empty lists would be equal, so the comparison below proves the rollback only when there
  // are rows.
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(rows(db, kWarehouseMemberships), live);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_cluster_ticket WHERE etl_loaded_at IS NULL"), "0");
}

TEST_F(RebuildTest, AFailingRefreshKeepsTheNewClustersAndTheSyncedRows) {
  const fs::path db = cwd() / "kvr.db";
  copy_seeded(db);
  const std::string old_watermark = scalar(db, "SELECT checkpoint_json FROM dws_etl_watermark");
  // This trigger has no condition, so the first row inserted aborts the refresh. The 80% line is
  // printed before that table is built and therefore still appears in the output.
  exec(db, "CREATE TRIGGER trap_etl BEFORE INSERT ON dws_day_amount_by_type BEGIN SELECT RAISE(ABORT, 'refresh refused'); END");

  const RunResult r = run(db.string());
  EXPECT_EQ(r.status, 101);
  std::vector<std::string> expected(kCompleteRun.begin(), kCompleteRun.begin() + 6);
  expected.push_back("[kvr-rebuild] run_full_statistics_etl: refresh refused");
  EXPECT_EQ(step_lines(lines_of(r.err)), expected);
  // The sync's rows, one stamp for all, and the previous warehouse otherwise.
  EXPECT_EQ(rows(db, kWarehouseMemberships), rows(db, kLiveMemberships));
  // COUNT(DISTINCT) skips NULL, so a table without any stamp would give 0 and fail as well.
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT etl_loaded_at) FROM dwd_cluster_ticket"), "1");
  // The watermark keeps its old checkpoint, so a failed refresh is not recorded as a finished one.
  EXPECT_EQ(scalar(db, "SELECT checkpoint_json FROM dws_etl_watermark"), old_watermark);
}

}  // namespace
}  // namespace kvr::rebuild::test
