/*
 * Runs the migration runner on databases laid out with plain SQL and checks what is recorded, what
 * changes and what is rolled back. Most tests open a file unmigrated through open_raw, call
 * run_migrations with the connection unlocked, then lock it again to compare catalogue and
 * records. The guard has to be released before the run, since run_migrations works through the
 * same lock. One test calls the body, migrations, directly on a locked connection inside a
 * transaction of its own. The expected version list is written out by hand, so a new or reworded
 * migration must be entered here as well.
 */
#include "db/migrations.h"
#include "db/schema.h"
#include "db/schema_generator.h"
#include "db/schema_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kvr::db {
namespace {

using test::catalogue_dump;
using test::query_texts;
using test::TempDir;
using util::sqlite::Connection;

// The versions with the descriptions that data_migrations must hold.
const std::vector<std::pair<int, std::string>> kExpectedRecords = {
    {1, "Initial schema creation"},
    {2, "Add ocr_content column to archive_tickets"},
    {3, "Add deleted_at column to archive_details"},
    {4, "Add server_id column to archive_emails"},
    {5, "Add updated_at column to archive_emails"},
    {6, "Add ride_hailing_itineraries and ride_hailing_invoices tables"},
    {7, "Add didi-specific columns to ride_hailing_itineraries"},
    {8, "Add unique constraints for deduplication"},
    {9, "Add flight_tickets table"},
    {10, "Add ticket_edit_history table and is_manually_edited column"},
    {11, "Add original_data column to ticket_edit_history"},
    {12, "Add ride_hailing_trips and related link tables"},
    {13, "Add ticket_original_data table and migrate existing data"},
    {14, "Add RAG tables and embedding sync columns"},
    {15, "Add trip_clusters and cluster_tickets tables"},
    {16, "Add deleted_at column to trip_clusters"},
    {17, "Add summary_text column to trip_clusters"},
    {18, "Add intent_query_log table"},
    {19, "Add train_tickets and dining_invoices tables"},
    {20, "Fix train_tickets unique index constraint"},
    {21, "Add source column to archive_emails for manual import support"},
    {22, "Add servers table for manual import virtual server"},
    {23, "Add train_tickets.refund_flag for OCR refund indicator"},
    {24, "hotel_folios: drop unique content_hash; non-unique index for cross-ticket dedup"},
    {25, "intent_query_log: plan audit columns"},
    {26, "DWD/DWS statistics warehouse tables"},
    {27, "Remove unused link tables; add refund_flag to dwd_ticket_fact"},
    {28, "Add new fields to dwd_ticket_fact: invoice_number, flight_train_number, seat_class, departure_time, "
         "arrival_time"},
    {29, "Add hotel_name to dwd_ticket_fact; update service_provider logic"},
    {30, "Add dwd_trip_activity table for trip activity fact"},
    {31, "Clean up duplicate cluster_tickets data"},
    {32, "Add conversations and conversation_messages tables"},
    {33, "Add metadata_json to conversation_messages"},
    {34, "Ensure invoice_code_number triggers on hotel/ride_hailing invoices"},
    {35, "Fix stale ride_hailing trip links after re-archive"},
    {36, "Remove legacy ai_config runtime keys (Cloud-only now)"},
    {37, "Speed indexes: archive_tickets.local_path"},
    {38, "Speed indexes: covering indexes of dwd_ticket_fact for statistics"},
    {39, "Speed indexes: live archive tickets by creation time"},
    {40, "Speed indexes: archive ticket liveness and stay dates for the statistics"},
    {41, "Speed indexes: ticket dates and tickets with OCR text for retrieval"},
    {42, "Speed indexes: ride-hailing save candidates, hotel names and invoice days"},
    {43, "Speed indexes: hotel invoices by amount value for folio linking"},
    {44, "Speed indexes: hotel invoice code numbers for the anomaly check"},
    {45, "Speed indexes: member lists of live hotel stays for folio linking"},
    {46, "Speed indexes: hotel invoices by trimmed number for the save's lookup"},
    {47, "Invoice code keys leave out invoices without a number; invoices by trimmed number"},
    {48, "Speed indexes: hotel invoice lines' ids and amounts for the trip and period totals"},
    {49, "Archive mails record whether every part of the mail is saved and stored"},
    {50, "Archive mails keep a digest of their content"},
    {51, "Archive mails keep each link's outcome"},
    {52, "Speed indexes: hotel invoices dated in an unusual form for the stay window"},
    {53, "Speed indexes: hotel stays' member lists holding a single id, and the other lists"},
    {54, "Speed indexes: hotel invoices whose total is no plain number, for the stay window"},
    {55, "Trips a re-clustering replaced are marked as its own; texts naming a trip are recorded"},
    {56, "Speed indexes: live hotel folios by total value and check-out day, for an invoice's stays"},
    {57, "Archive mail links kept as saved without their file are tried again"},
    {58, "Speed indexes: live hotel folios by check-in day, and trip activities newest first, for a period's folios and the last visit"},
    {59, "Archive mail links kept as saved with another ticket's file are tried again"},
    {60, "Archive tickets keep their file's digest and document key; mails keep their copies of another mail's ticket"},
    {61, "Archive tickets record whether the user deleted them"},
};

// Reads the records in version order, so the result can be compared directly with
// kExpectedRecords. A statement that cannot be prepared, for example because the table is absent,
// fails the test and gives an empty list.
std::vector<std::pair<int, std::string>> recorded(Connection& conn) {
  std::vector<std::pair<int, std::string>> out;
  auto st = conn.prepare("SELECT version, description FROM data_migrations ORDER BY version");
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  while (auto row = st->step()) {
    // A successful step without a row marks the end of the result, while a failed step ends the
    // loop through its condition.
    if (!*row) break;
    out.emplace_back(static_cast<int>(*st->column_int64(0)), st->column_text_or_empty(1));
  }
  return out;
}

// Ordering by cid gives the columns in table order, counted from 0, so an index into the result is
// the column's position. The table name is pasted into the SQL and must not contain a quote.
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  return query_texts(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Opens a file with the standard set-up, lets `prepare` lay out an older
// schema on it and answers the manager (not migrated).
std::shared_ptr<DatabaseManager> open_raw(const std::filesystem::path& path, const std::string& prepare_sql = "") {
  auto m = DatabaseManager::create(path);
  EXPECT_TRUE(m) << m.error();
  // Without any SQL the file keeps no tables at all, which the tests of an empty database rely on.
  if (!prepare_sql.empty()) {
    // The guard lives only in this block, so callers get a manager whose connection is unlocked
    // and can pass it straight to run_migrations.
    auto g = (*m)->connection().lock();
    auto r = g->exec(prepare_sql);
    EXPECT_TRUE(r) << r.error();
  }
  return *m;
}

// The whole list is compared, so a missing, additional, reordered or reworded record fails.
// Descriptions are part of the stored data and may not be changed casually.
TEST(MigrationRunner, NewDatabaseRecordsEveryVersionVerbatim) {
  TempDir dir;
  // Inside kvr::db the name testing means kvr::db::testing, the project's helpers, and not gtest's
  // namespace.
  auto db = testing::open_migrated(dir.file("kvr.db"));
  ASSERT_TRUE(db) << db.error();
  auto g = (*db)->connection().lock();
  EXPECT_EQ(recorded(*g), kExpectedRecords);
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM data_migrations WHERE applied_at IS NULL"), 0);

  // Version 5 appends updated_at after the statement list's own columns.
  for (const auto& [table, position] : std::vector<std::pair<std::string, std::size_t>>{
           {"archive_emails", 16}, {"hotel_folios", 14}, {"hotel_invoices", 22}, {"archive_tickets", 13}}) {
    // Positions count from 0: 16 for archive_emails means that sixteen columns come before
    // updated_at. A column added to the table's statement itself moves this number, while one
    // appended by a later version does not.
    auto cols = columns_of(*g, table);
    // The size must exceed the position for the index below to be valid, and ASSERT stops the test
    // before an access out of range.
    ASSERT_GT(cols.size(), position) << table;
    EXPECT_EQ(cols[position], "updated_at") << table;
  }
  // The run must have ended its transaction; one left open would hold back the changes and make
  // the next BEGIN fail.
  EXPECT_FALSE(g->in_transaction());
}

// open_migrated has already brought the file to the current version, so the explicit run below is
// the second one and finds nothing due.
TEST(MigrationRunner, CurrentDatabaseRunsNothingAndStaysUnchanged) {
  TempDir dir;
  auto db = testing::open_migrated(dir.file("kvr.db"));
  ASSERT_TRUE(db) << db.error();
  std::vector<std::string> before;
  {
    auto g = (*db)->connection().lock();
    before = catalogue_dump(*g);
  }
  ASSERT_TRUE(run_migrations(**db));
  auto g = (*db)->connection().lock();
  // Comparing the catalogue catches a step that recreates or alters an object on each start, and
  // the record count catches versions written twice.
  EXPECT_EQ(catalogue_dump(*g), before);
  EXPECT_EQ(recorded(*g).size(), kExpectedRecords.size());
}

// The only record is one above the current version, with none of the lower ones present. The
// runner must therefore go by the highest record and not fill in versions that seem to be missing,
// which would put older tables into a newer database.
TEST(MigrationRunner, DatabaseOfANewerProgramIsLeftAlone) {
  TempDir dir;
  auto db = open_raw(dir.file("kvr.db"),
                     "CREATE TABLE data_migrations (version INTEGER PRIMARY KEY, applied_at DATETIME DEFAULT "
                     "CURRENT_TIMESTAMP, description TEXT);"
                     "INSERT INTO data_migrations (version, description) VALUES (" +
                         std::to_string(kCurrentSchemaVersion + 1) + ", 'from a newer build');");
  std::vector<std::string> before;
  {
    auto g = db->connection().lock();
    before = catalogue_dump(*g);
  }
  // A newer database counts as success and not as an error, so the caller can go on with it.
  ASSERT_TRUE(run_migrations(*db));
  auto g = db->connection().lock();
  EXPECT_EQ(catalogue_dump(*g), before);
  // Exactly the one foreign record remains; neither the current version nor any earlier one was
  // added beside it.
  EXPECT_EQ(recorded(*g),
            (std::vector<std::pair<int, std::string>>{{kCurrentSchemaVersion + 1, "from a newer build"}}));
}

// Each case lays out a database, runs the migration once and expects it to
// fail with `error`, leaving catalogue and records exactly as they were.
struct FailingRunCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its case.
  const char* name;
  // SQL run on an empty file before the migration. It sets up tables, rows and, where the case
  // needs them, the records that decide which version runs first.
  std::string layout;
  // Compared for equality with the run's error, so the text must be the complete message and not
  // just a part of it.
  const char* error;
};

// The full statement list with one table's batch replaced by `replacement`.
std::string full_schema_with(std::string_view table, std::string_view replacement) {
  // Batches keep their order and only the one whose name matches is swapped. A name that matches
  // nothing would give the normal schema without notice, and the case would then no longer fail
  // where it should.
  std::string out;
  for (const auto& batch : SCHEMA_STATEMENTS) out += batch.name == table ? replacement : batch.sql;
  return out;
}

// The cases fail at growing depth: in the first version of the run, after two versions that
// changed tables, and after five completed ones. Together they show that the run is one
// transaction and not one per version.
const FailingRunCase kFailingRuns[] = {
    // An early build's tables without any record: version 1 runs the list,
    // whose index on archive_emails(server_id) needs a column the table lacks.
    {"version 1 over an early layout",
     "CREATE TABLE archive_records (archive_id TEXT PRIMARY KEY, run_mode TEXT NOT NULL, task_start_time DATETIME "
     "NOT NULL, status TEXT DEFAULT 'running', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
     "CREATE TABLE archive_details (detail_id TEXT PRIMARY KEY, archive_id TEXT NOT NULL, server_name TEXT NOT NULL);"
     "CREATE TABLE archive_emails (email_record_id TEXT PRIMARY KEY, detail_id TEXT NOT NULL, email_uid TEXT NOT "
     "NULL, ticket_type TEXT);"
     "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('a1', 'manual', '2024-01-01');",
     "no such column: server_id"},
    // Recorded at 1; versions 2 and 3 change the database in this run before
    // version 4 meets a missing table, and both changes must go with it.
    {"version 4 after two versions of the same run",
     "CREATE TABLE data_migrations (version INTEGER PRIMARY KEY, applied_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
     "description TEXT);"
     "INSERT INTO data_migrations (version, description) VALUES (1, 'Initial schema creation');"
     "CREATE TABLE archive_details (detail_id TEXT PRIMARY KEY, archive_id TEXT NOT NULL);"
     "CREATE TABLE archive_tickets (ticket_record_id TEXT PRIMARY KEY, email_record_id TEXT NOT NULL);"
     "INSERT INTO archive_tickets VALUES ('t1', 'e1');",
     "no such table: archive_emails"},
    // Recorded at 12 with a question log that lacks scene_tag: versions 13 to
    // 17 complete, then version 18 cannot index the column.
    {"version 18 after the steps 13 to 17",
     full_schema_with("intent_query_log", "CREATE TABLE intent_query_log (query_id TEXT PRIMARY KEY, query_text TEXT);") +
         "ALTER TABLE ticket_edit_history ADD COLUMN original_data TEXT;"
         "ALTER TABLE archive_tickets ADD COLUMN is_manually_edited INTEGER DEFAULT 0;"
         "INSERT INTO data_migrations (version, description) VALUES (12, 'Add ride_hailing_trips and related link "
         "tables');",
     "no such column: scene_tag"},
};

// Each case gets its own directory and database, so nothing carries over. The state is captured
// before the run and compared afterwards.
TEST(MigrationRunner, FailingVersionRollsTheWholeRunBack) {
  for (const auto& c : kFailingRuns) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_raw(dir.file("kvr.db"), c.layout);
    std::vector<std::string> before;
    std::int64_t records_before = 0;
    {
      auto g = db->connection().lock();
      before = catalogue_dump(*g);
      // The first case has no data_migrations table, so this query fails and the count stays 0.
      // That is expected here and therefore not checked.
      if (auto n = g->query_int64("SELECT COUNT(*) FROM data_migrations"); n) records_before = n->value_or(0);
    }
    auto r = run_migrations(*db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto g = db->connection().lock();
    // A failed run must also close its transaction. Were it still open, the comparison below would
    // read uncommitted state and the connection would be unusable for the next BEGIN.
    EXPECT_FALSE(g->in_transaction());
    EXPECT_EQ(catalogue_dump(*g), before);
    // If the table did not exist before, the rollback removes it again and this query fails. The
    // count is then skipped, and the catalogue comparison above covers that case.
    if (auto n = g->query_int64("SELECT COUNT(*) FROM data_migrations"); n) {
      EXPECT_EQ(n->value_or(0), records_before);
    }
  }
}

// Recorded at version 3, so the run starts with version 4 and never replays the statement list of
// version 1. The rows form one chain, from a1 over d1, e1 and t1 to the invoice i1 and the folio
// f1, and parents are inserted before the rows that refer to them.
TEST(MigrationRunner, OldLayoutGainsServerIdAndUpdatedAtWithRowsKept) {
  TempDir dir;
  // The archive chain as a build recorded at version 3 wrote it.
  auto db = open_raw(
      dir.file("kvr.db"),
      std::string(schema_batch("data_migrations")) +
          "INSERT INTO data_migrations (version, description) VALUES (1, 'Initial schema creation'), (2, 'x'), (3, "
          "'y');" +
          std::string(schema_batch("archive_records")) + std::string(schema_batch("archive_details")) +
          "CREATE TABLE archive_emails (email_record_id TEXT PRIMARY KEY, detail_id TEXT NOT NULL, email_uid TEXT "
          "NOT NULL, email_subject TEXT, deleted_at DATETIME, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
          "FOREIGN KEY (detail_id) REFERENCES archive_details(detail_id) ON DELETE CASCADE);"
          "CREATE TABLE archive_tickets (ticket_record_id TEXT PRIMARY KEY, email_record_id TEXT NOT NULL, "
          "ticket_name TEXT NOT NULL, ticket_type TEXT NOT NULL, ocr_content TEXT, deleted_at DATETIME, created_at "
          "DATETIME DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (email_record_id) REFERENCES "
          "archive_emails(email_record_id) ON DELETE CASCADE);"
          "CREATE TABLE hotel_invoices (invoice_id TEXT PRIMARY KEY, ticket_record_id TEXT NOT NULL UNIQUE, "
          "invoice_code TEXT, invoice_number TEXT, deleted_at DATETIME, created_at DATETIME DEFAULT "
          "CURRENT_TIMESTAMP);"
          "CREATE TABLE hotel_folios (folio_id TEXT PRIMARY KEY, ticket_record_id TEXT NOT NULL UNIQUE, hotel_name "
          "TEXT, deleted_at DATETIME, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('a1', 'manual', "
          "'2024-01-01 08:00:00');"
          "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
          "VALUES ('d1', 'a1', 'mail', 'me@example.com', '2024-01-01 08:00:00');"
          "INSERT INTO archive_emails (email_record_id, detail_id, email_uid) VALUES ('e1', 'd1', '17');"
          "INSERT INTO archive_emails (email_record_id, detail_id, email_uid, deleted_at) VALUES ('e2', 'd1', '18', "
          "'2024-01-02 00:00:00');"
          "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) VALUES ('t1', "
          "'e1', 'a.pdf', '酒店发票');"
          "INSERT INTO hotel_invoices (invoice_id, ticket_record_id) VALUES ('i1', 't1');"
          "INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES ('f1', 't1');");
  // Several tables of the current schema are absent from this layout, so the later versions must
  // create what they need before they use it.
  ASSERT_TRUE(run_migrations(*db));
  auto g = db->connection().lock();
  // The records are sorted by version, so the last one is the highest that was reached.
  EXPECT_EQ(recorded(*g).back().first, kCurrentSchemaVersion);
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM data_migrations"),
            static_cast<std::int64_t>(migration_versions().size()));

  // Version 4: a nullable server_id with both indexes; the rows stay.
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM pragma_table_info('archive_emails') WHERE name = 'server_id' "
                            "AND \"notnull\" = 0"),
            1);
  // Asking for the names instead of a count shows at once which of the two indexes is missing.
  EXPECT_EQ(query_texts(*g, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                            "('idx_archive_emails_server_id', 'idx_archive_emails_server_uid') ORDER BY name"),
            (std::vector<std::string>{"idx_archive_emails_server_id", "idx_archive_emails_server_uid"}));
  // e2 is soft-deleted and must still be listed, since adding a column may not lose deleted rows.
  EXPECT_EQ(query_texts(*g, "SELECT email_record_id FROM archive_emails ORDER BY email_record_id"),
            (std::vector<std::string>{"e1", "e2"}));

  // Version 5: every row that existed gets the time of the migration.
  for (const char* table : {"archive_emails", "hotel_folios", "hotel_invoices", "archive_tickets"}) {
    SCOPED_TRACE(table);
    // SQLite does not accept CURRENT_TIMESTAMP as the default of a column added to a table with
    // rows, so existing rows need a separate fill. A NULL here would mean that this fill was left
    // out for the table.
    EXPECT_EQ(*g->query_int64(std::string("SELECT COUNT(*) FROM ") + table + " WHERE updated_at IS NULL"), 0);
    // Without at least one row the check for NULLs would pass on an empty table and prove nothing.
    EXPECT_GT(*g->query_int64(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  // Version 6 and 18 add the tables an older build lacked.
  for (const char* table : {"ride_hailing_itineraries", "ride_hailing_invoices", "intent_query_log"})
    EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                              std::string(table)),
              1)
        << table;
}

// Version 4 creates its two indexes only together with the column. Here server_id exists from the
// statement list while the indexes were dropped, so the step has nothing to add and leaves them
// out.
TEST(MigrationRunner, ServerIdPresentWithoutIndexesIsLeftAsItIs) {
  TempDir dir;
  std::string layout;
  for (const auto& batch : SCHEMA_STATEMENTS) layout += batch.sql;
  // The record for version 3 matters: with no record at all, version 1 would run the statement
  // list again and bring the dropped indexes back.
  layout +=
      "DROP INDEX idx_archive_emails_server_id; DROP INDEX idx_archive_emails_server_uid;"
      "INSERT INTO data_migrations (version, description) VALUES (3, 'Add deleted_at column to archive_details');";
  auto db = open_raw(dir.file("kvr.db"), layout);
  ASSERT_TRUE(run_migrations(*db));
  auto g = db->connection().lock();
  // Zero also shows that no later version creates these two indexes on its own.
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_archive_emails_server_id', "
                            "'idx_archive_emails_server_uid')"),
            0);
}

// kvr_rebuild runs the body inside its own transaction and decides its fate.
TEST(MigrationRunner, BodyLeavesTheTransactionToItsCaller) {
  TempDir dir;
  // The file has no tables, so all versions are due and the body does its full work inside the
  // transaction opened below.
  auto db = open_raw(dir.file("kvr.db"));
  auto g = db->connection().lock();
  ASSERT_TRUE(g->exec("BEGIN DEFERRED"));
  // The body takes the connection itself and not the manager, so it can run while this test holds
  // the guard.
  ASSERT_TRUE(migrations(*g));
  // A COMMIT or ROLLBACK inside the body would end the outer transaction and take the decision
  // away from the caller.
  EXPECT_TRUE(g->in_transaction());
  // The connection sees its own uncommitted changes, so the records can be read before the
  // transaction ends.
  EXPECT_EQ(*g->query_int64("SELECT MAX(version) FROM data_migrations"), kCurrentSchemaVersion);
  ASSERT_TRUE(g->exec("ROLLBACK"));
  // SQLite's schema changes are transactional, so the caller's ROLLBACK removes the created tables
  // as well as the records.
  EXPECT_TRUE(catalogue_dump(*g).empty());
}

TEST(MigrationRunner, PoisonedLockIsTakenOver) {
  TempDir dir;
  auto db = open_raw(dir.file("kvr.db"));
  { db->connection().lock().poison(); }
  // Confirms the starting condition: the mark must outlive the temporary guard above, or the run
  // would meet an ordinary lock and the test would show nothing.
  ASSERT_TRUE(db->connection().is_poisoned());
  ASSERT_TRUE(run_migrations(*db));
  // The run clears the mark as well as getting past it, so later users of the connection find it
  // in its normal state.
  EXPECT_FALSE(db->connection().is_poisoned());
  auto g = db->connection().lock();
  EXPECT_EQ(*g->query_int64("SELECT MAX(version) FROM data_migrations"), kCurrentSchemaVersion);
}

// An open transaction belongs to the connection and not to the guard, so it is still there when
// the block ends and the lock is released. The runner's own BEGIN then fails, because SQLite does
// not nest transactions.
TEST(MigrationRunner, FailingBeginChangesNothing) {
  TempDir dir;
  auto db = open_raw(dir.file("kvr.db"));
  {
    auto g = db->connection().lock();
    ASSERT_TRUE(g->exec("BEGIN"));
  }
  auto r = run_migrations(*db);
  ASSERT_FALSE(r);
  // This is SQLite's own message, passed on unchanged.
  EXPECT_EQ(r.error(), "cannot start a transaction within a transaction");
  auto g = db->connection().lock();
  EXPECT_TRUE(catalogue_dump(*g).empty());
  // ROLLBACK succeeds only while a transaction is open, so this also shows that the failed run did
  // not end the one it found.
  ASSERT_TRUE(g->exec("ROLLBACK"));
}

// The cached text describes the schema for later use, so it must not outlive a run that may have
// changed tables. Storing, running and reading happen on the same thread, the one whose cache the
// run empties.
TEST(MigrationRunner, RunEmptiesTheSchemaTextCacheOfItsThread) {
  TempDir dir;
  auto db = open_raw(dir.file("kvr.db"));
  // The first pass migrates an empty file, and the second finds it current. The cache must be
  // emptied on that early way out too, which is why stale text is stored anew in each pass.
  for (int pass = 0; pass < 2; ++pass) {  // with versions due, then with none due
    SCOPED_TRACE(pass);
    store_schema_description_cache("stale schema text");
    ASSERT_TRUE(run_migrations(*db));
    EXPECT_TRUE(schema_description_cache().empty());
  }
}

}  // namespace
}  // namespace kvr::db
