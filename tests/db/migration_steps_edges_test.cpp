// The steps on a current database (they must be harmless there) and the
// edge cases of single steps and their catalogue helpers.
#include "ai/plan/dispatch_helpers.h"
#include "db/migration_steps.h"
#include "db/rows_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

namespace kvr::db {
namespace {

using test::catalogue_dump;
using test::MigratedDb;
using test::query_texts;

using StepFn = StepResult (*)(Connection&);
// Pairs each step with its version number, in ascending order from 7 to 61; 18 has no entry. The
// loop below runs them in this order on one shared database. The number is more than a label: 8
// and 43 select the special handling there, so a renumbered entry would lose it.
const std::pair<int, StepFn> kSteps[] = {
    {7, migrate_add_itinerary_summary_columns},   {8, migrate_add_dedup_unique_constraints},
    {9, migrate_create_flight_tickets},           {10, migrate_add_ticket_edit_history},
    {11, migrate_add_edit_history_original_data}, {12, migrate_create_ride_hailing_trip_tables},
    {13, migrate_create_ticket_original_data},    {14, migrate_add_rag_tables},
    {15, migrate_create_trip_cluster_tables},     {16, migrate_add_trip_clusters_deleted_at},
    {17, migrate_add_trip_clusters_summary_text}, {19, migrate_create_train_and_dining_tables},
    {20, migrate_fix_train_ticket_unique_index},  {21, migrate_add_archive_emails_source},
    {22, migrate_create_servers_table},           {23, migrate_add_train_refund_flag},
    {24, migrate_relax_folio_content_hash_index}, {25, migrate_add_intent_log_plan_columns},
    {26, migrate_create_statistics_warehouse},    {27, migrate_drop_stay_links_add_fact_refund_flag},
    {28, migrate_add_ticket_fact_detail_columns}, {29, migrate_add_ticket_fact_hotel_name},
    {30, migrate_create_trip_activity},           {31, migrate_dedupe_cluster_tickets},
    {32, migrate_create_conversation_tables},     {33, migrate_add_message_metadata},
    {34, ensure_invoice_code_number_triggers},    {35, cleanup_ride_hailing_trip_links},
    {36, migrate_remove_local_ai_keys},           {37, add_speed_indexes},
    {38, add_statistics_speed_indexes},           {39, add_ticket_list_speed_index},
    {40, add_deleted_ticket_speed_index},
    {41, add_retrieval_speed_indexes},
    {42, add_store_speed_indexes},
    {43, add_same_amount_speed_indexes},
    {44, add_statistics_anomaly_speed_index},
    {45, add_stay_member_list_speed_indexes},
    {46, add_hotel_invoice_number_speed_index},
    {47, rekey_numberless_invoices},
    {48, add_hotel_line_money_speed_index},
    {49, add_archive_email_completeness},
    {50, add_archive_email_content_digest},
    {51, add_archive_email_link_outcomes},
    {52, add_unusual_invoice_date_speed_index},
    {53, add_single_member_list_speed_indexes},
    {54, add_unvalued_amount_window_speed_indexes},
    {55, add_trip_cluster_retirement},
    {56, add_folio_value_dates_speed_indexes},
    {57, reopen_links_saved_without_file},
    {58, add_period_reads_speed_indexes},
    {59, reopen_links_saved_as_copies},
    {60, add_ticket_file_keys_and_copies},
    {61, add_ticket_deleted_by},
};

// A little of everything the steps read, all of it consistent already.
void seed_current(MigratedDb& db) {
  // The rows below name these tickets: h1 hangs on t1, h2 on t2, r1 on t3 and i1 on t4. A new row
  // that needs a ticket of its own needs another name here.
  for (auto t : {"t1", "t2", "t3", "t4"}) db.add_ticket(t);
  // The rows agree with each other so that a repairing step finds nothing to do. The trip's id
  // lists match its two link rows, and t1 has both an edit snapshot and a stored original; without
  // o1, step 13 would copy the snapshot and the data would change. h2, with neither code nor
  // number, covers the blank key beside h1's full one.
  db.exec(
      "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number) VALUES "
      "('h1', 't1', 'A', 'B'), ('h2', 't2', NULL, NULL);"
      "INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_date, total_amount) VALUES "
      "('r1', 't3', '2024-05-01', '9.00');"
      "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, apply_date, total_amount) VALUES "
      "('i1', 't4', '2024-05-01', '9.00');"
      "INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids, related_itinerary_ids) VALUES ('trip', 'r1', 'i1');"
      "INSERT INTO trip_invoice_links VALUES ('trip', 'r1'); INSERT INTO trip_itinerary_links VALUES ('trip', 'i1');"
      "INSERT INTO trip_clusters (cluster_id, start_date, end_date) VALUES ('c1', '2024-05-01', '2024-05-02');"
      "INSERT INTO cluster_tickets VALUES ('c1', 't1', '2024-05-01');"
      "INSERT INTO ai_config (config_key, config_value) VALUES ('top_k', '5');"
      "INSERT INTO ticket_edit_history (edit_id, ticket_record_id, edit_type, original_data) "
      "VALUES ('e1', 't1', 'content', '{}');"
      "INSERT INTO ticket_original_data (original_id, ticket_record_id, original_data) VALUES ('o1', 't1', '{}');");
}

// Every row of every table as text, for before/after comparisons.
std::vector<std::string> data_dump(MigratedDb& db) {
  // One string per row: the table's name, then the column values separated by bars. The link row
  // of the seeded trip reads "trip_invoice_links|trip|r1".
  std::vector<std::string> out;
  for (auto& t : query_texts(db.conn(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // Rows of this table stay out of the comparison, so a step that writes there does not count as
    // having changed the data.
    if (t == "data_migrations") continue;
    // Sorting by the first column keeps the dump from following storage order, which a step may
    // change by rebuilding a table. The table name is pasted in unquoted, so the schema's names
    // have to be plain identifiers.
    auto st = db.conn().prepare("SELECT * FROM " + t + " ORDER BY 1");
    EXPECT_TRUE(st) << st.error();
    // A failed prepare has been reported just above and skips the loop, so the table then adds no
    // rows. step() gives true while there is a row to read.
    while (st && *st->step()) {
      std::string row = t;
      // NULL is written as a word, so a value that goes from NULL to an empty string still shows
      // up as a difference.
      for (int i = 0; i < st->column_count(); ++i) row += "|" + st->column_text(i).value_or("NULL");
      out.push_back(row);
    }
  }
  return out;
}

// The steps share one database and run one after the other, so each starts from what the one
// before it left. That is why anything a step adds has to be taken away again before the next
// turn. A step that returns an error ends the test, while a mere difference is recorded and the
// loop goes on.
TEST(StepsOnCurrentDatabase, EachStepAloneLeavesSchemaAndDataAsTheyAre) {
  MigratedDb db;
  seed_current(db);
  // Taken once, before the first step. Later dumps are compared with this state and not with the
  // previous step's, so small changes cannot add up unnoticed.
  const auto catalogue = catalogue_dump(db.conn());
  const auto data = data_dump(db);
  const auto invoices = query_texts(db.conn(), "SELECT invoice_id || invoice_code_number FROM hotel_invoices");
  for (auto [version, step] : kSteps) {
    SCOPED_TRACE(version);
    auto r = step(db.conn());
    ASSERT_TRUE(r) << r.error();
    // Read before the clean-up below, so for 8 and 43 the comparison still sees what the step
    // itself left, less the one expected index.
    auto now = catalogue_dump(db.conn());
    if (version == 8) {
      // An object version 8 adds to a current database; 24 drops it.
      auto extra = std::find_if(now.begin(), now.end(),
                                [](const std::string& s) { return s.starts_with("index idx_hotel_folios_hash_unique "); });
      // The index has to be there: erasing the end iterator would be undefined behaviour, and a
      // step that no longer adds the index should fail here.
      ASSERT_NE(extra, now.end());
      now.erase(extra);
      // The erase above touched the dump alone. Running step 24 now takes the index out of the
      // database too; otherwise step 9 and those after it would be compared with a catalogue that
      // has one entry too many.
      ASSERT_TRUE(migrate_relax_folio_content_hash_index(db.conn()));
    }
    if (version == 43) {
      // Likewise the value index of 43, which 54 drops.
      auto extra = std::find_if(now.begin(), now.end(), [](const std::string& s) {
        // The space after the name makes this a match on the whole name, so an index whose name
        // merely begins the same way is not taken for it.
        return s.starts_with("index idx_hotel_invoices_amount_value ");
      });
      ASSERT_NE(extra, now.end());
      now.erase(extra);
      // Step 54 runs here ahead of its turn to drop the index, and again at its own place in the
      // list, where it must find nothing left to do.
      ASSERT_TRUE(add_unvalued_amount_window_speed_indexes(db.conn()));
    }
    EXPECT_EQ(now, catalogue);
    EXPECT_EQ(data_dump(db), data);
    EXPECT_EQ(query_texts(db.conn(), "SELECT invoice_id || invoice_code_number FROM hotel_invoices"), invoices);
  }
}

// Looks at the end state after the migrations: the content hash index of folios is there under its
// plain name and the unique one is gone.
TEST(StepsOnCurrentDatabase, ThePostMigrationIndexDefinitions) {
  MigratedDb db;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_hotel_folios_hash_unique'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_hotel_folios_content_hash'"), 1);
  // Finding the text means the condition is part of the index. It keeps blank keys out of the
  // uniqueness rule, so several trains without code and number can be stored side by side.
  EXPECT_NE(db.text("SELECT sql FROM sqlite_master WHERE name = 'idx_train_tickets_code_number_unique'")
                .find("invoice_code_number NOT IN ('', '_')"),
            std::string::npos);
}

// The indexes of steps 56 and 58 name columns a table may lack; a table
// lacking one of them gets none of its indexes of the step, and the step
// still succeeds.
TEST(StepsOnCurrentDatabase, SpeedIndexesOnlyWhereTheColumnsAre) {
  // One step and one table it indexes. The test takes the columns away one at a time, then runs
  // the step once more with the columns in place.
  struct IndexedTable {
    StepFn step;
    const char* table;
    std::vector<const char*> columns;
    // Used in two ways: pasted into an IN list, and counted by its commas. The names therefore
    // need their quotes, and no comma may follow the last one.
    const char* indexes;  // the step's indexes on the table, as an SQL list of names
    const char* drop;     // every index naming one of the columns, so that it can be dropped
  };
  // SQLite refuses to drop a column that an index still uses, so indexes made by other steps have
  // to go as well. Both hotel_folios cases share this list; a new index on one of their columns
  // must be added to it.
  const char* drop_folio_indexes =
      "DROP INDEX idx_hotel_folios_value_dates; DROP INDEX idx_hotel_folios_unusual_totals; "
      "DROP INDEX idx_hotel_folios_content_hash; DROP INDEX idx_hotel_folios_check_in_day; "
      "DROP INDEX idx_hotel_folios_other_check_in;";
  // hotel_folios comes up twice because steps 56 and 58 each index it, with different columns.
  // Step 58 is also tried on a second table.
  const IndexedTable cases[] = {
      {add_folio_value_dates_speed_indexes, "hotel_folios",
       {"total_amount", "check_in_date", "check_out_date", "deleted_at"},
       "'idx_hotel_folios_value_dates', 'idx_hotel_folios_unusual_totals'", drop_folio_indexes},
      {add_period_reads_speed_indexes, "hotel_folios", {"check_in_date", "deleted_at"},
       "'idx_hotel_folios_check_in_day', 'idx_hotel_folios_other_check_in'", drop_folio_indexes},
      {add_period_reads_speed_indexes, "dwd_trip_activity",
       {"cluster_id", "activity_date", "end_location", "end_city", "start_location", "start_city"},
       "'idx_dwd_trip_activity_newest'",
       "DROP INDEX idx_dwd_trip_activity_newest; DROP INDEX idx_dwd_trip_activity_cluster; "
       "DROP INDEX idx_dwd_trip_activity_date; DROP INDEX idx_dwd_trip_activity_city_pair;"},
  };
  for (const IndexedTable& c : cases) {
    SCOPED_TRACE(c.indexes);
    const std::string count = std::string("SELECT COUNT(*) FROM sqlite_master WHERE name IN (") + c.indexes + ")";
    // One more than the number of commas: two names have one comma between them and give 2, a
    // single name has none and gives 1.
    const auto expected = std::count(c.indexes, c.indexes + std::strlen(c.indexes), ',') + 1;
    for (const char* column : c.columns) {
      SCOPED_TRACE(column);
      // A fresh database for each column, so that exactly one of them is missing when the step
      // runs.
      MigratedDb db;
      db.exec(c.drop);
      db.exec(std::string("ALTER TABLE ") + c.table + " DROP COLUMN " + column);
      auto r = c.step(db.conn());
      ASSERT_TRUE(r) << r.error();
      // Zero is expected whichever column is gone, so one missing column holds back the step's
      // whole set for that table and not just the index that names it.
      EXPECT_EQ(db.count(count), 0);
    }
    // The counterpart with the columns in place: the same indexes are dropped, and the step must
    // bring its own back. Without it, a step that did nothing at all would pass the zero counts
    // above.
    MigratedDb db;
    db.exec(c.drop);
    ASSERT_TRUE(c.step(db.conn()));
    EXPECT_EQ(db.count(count), expected);
  }
}

// The accepted names start with an ASCII letter or an underscore, and a single letter is enough.
// An empty name, a leading digit, a space, a hyphen, either kind of quote and a non-ASCII
// character are each refused.
TEST(CatalogueHelpers, PlainIdentifiers) {
  const std::pair<const char*, bool> cases[] = {
      {"hotel_invoices", true}, {"_x9", true}, {"A", true},  {"", false},     {"9a", false},
      {"a b", false},           {"a'b", false}, {"a-b", false}, {"a\"b", false}, {"表", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(ai::plan::is_valid_sql_identifier(name), ok) << name;
}

// Follows one key through the helpers: found as a column, made stale by hand, left alone by a
// refused name, then rebuilt from code and number.
TEST(CatalogueHelpers, CodeNumberColumnBackfillAndTriggers) {
  MigratedDb db;
  EXPECT_TRUE(has_invoice_code_number_column(db.conn(), "hotel_invoices"));
  EXPECT_FALSE(has_invoice_code_number_column(db.conn(), "hotel_folios"));  // probe and fallback both say no
  // A missing table answers like a table without the column: false, with no error to tell the two
  // apart.
  EXPECT_FALSE(has_invoice_code_number_column(db.conn(), "no_such_table"));
  for (auto bad : {"hotel invoices", "hotel_invoices'--", "hotel-invoices", "", "1abc", "酒店"})
    EXPECT_FALSE(has_invoice_code_number_column(db.conn(), bad)) << bad;

  db.add_ticket("t1");
  // The insert leaves its key to the trigger; the update then overwrites the key directly, which
  // gives the back-fill something to correct.
  db.exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number) "
          "VALUES ('h1', 't1', 'A', 'B'); UPDATE hotel_invoices SET invoice_code_number = 'stale'");
  // The update of another column leaves the key alone; the back-fill fixes it.
  ASSERT_EQ(db.text("SELECT invoice_code_number FROM hotel_invoices"), "stale");
  // A name that is no plain identifier counts as success with nothing done: the key is still stale
  // afterwards, and the table is still there to be read. A well-formed name of a table without the
  // column is an error instead, as the last back-fill call here shows.
  EXPECT_TRUE(backfill_invoice_code_number(db.conn(), "hotel invoices; DROP TABLE hotel_invoices"));
  EXPECT_EQ(db.text("SELECT invoice_code_number FROM hotel_invoices"), "stale");
  ASSERT_TRUE(backfill_invoice_code_number(db.conn(), "hotel_invoices"));
  // The key is the code, an underscore and the number: 'A' and 'B' give "A_B".
  EXPECT_EQ(db.text("SELECT invoice_code_number FROM hotel_invoices"), "A_B");
  EXPECT_FALSE(backfill_invoice_code_number(db.conn(), "hotel_folios"));  // no such column

  EXPECT_TRUE(trigger_exists(db.conn(), "trg_hotel_invoices_code_number_insert"));
  EXPECT_FALSE(trigger_exists(db.conn(), "trg_missing"));
}

// Steps 8 and 34 must both repair a half-present pair of triggers, adding the missing one without
// altering the other.
TEST(Step8And34, MissingUpdateTriggerIsAddedAndTheInsertTriggerKept) {
  for (auto [version, step] : {std::pair<int, StepFn>{8, migrate_add_dedup_unique_constraints},
                               std::pair<int, StepFn>{34, ensure_invoice_code_number_triggers}}) {
    SCOPED_TRACE(version);
    MigratedDb db;
    db.exec("DROP TRIGGER trg_hotel_invoices_code_number_update");
    // Kept for comparison after the step: the text would differ if the step had put another
    // definition in place of the existing trigger.
    const auto insert_sql = db.text("SELECT sql FROM sqlite_master WHERE name = 'trg_hotel_invoices_code_number_insert'");
    ASSERT_TRUE(step(db.conn()));
    EXPECT_TRUE(trigger_exists(db.conn(), "trg_hotel_invoices_code_number_update"));
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'trg_hotel_invoices_code_number_insert'"), insert_sql);
    db.add_ticket("t1");
    // Shows that the restored trigger works and not just that it exists. The insert has a code and
    // no number, which gives "C_"; the update then sets the number, and the key becomes "C_N"
    // through the update trigger.
    db.exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code) VALUES ('h', 't1', 'C');"
            "UPDATE hotel_invoices SET invoice_number = 'N'");
    EXPECT_EQ(db.text("SELECT invoice_code_number FROM hotel_invoices"), "C_N");
  }
}

TEST(Step34, TableWithoutKeyColumnIsLeftAloneAndTheOtherIsDone) {
  // An empty database instead of a migrated one, so the step meets just the two tables created
  // below: one without the key column, one with it but without triggers.
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(
      "CREATE TABLE hotel_invoices (invoice_id TEXT PRIMARY KEY, invoice_code TEXT, invoice_number TEXT);"
      "CREATE TABLE ride_hailing_invoices (invoice_id TEXT PRIMARY KEY, invoice_code TEXT, invoice_number TEXT, "
      "invoice_code_number TEXT, deleted_at DATETIME);"
      "INSERT INTO ride_hailing_invoices (invoice_id, invoice_code, deleted_at) VALUES ('r', 'C', 'x');"
      "CREATE UNIQUE INDEX idx_ride_hailing_invoices_code_number_unique ON ride_hailing_invoices(invoice_code_number) "
      "WHERE deleted_at IS NULL;"));
  // Lacking the key column in the first table is no error, and it must not stop the step before it
  // reaches the second.
  auto r = ensure_invoice_code_number_triggers(*conn);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(trigger_exists(*conn, "trg_hotel_invoices_code_number_insert"));
  EXPECT_TRUE(trigger_exists(*conn, "trg_ride_hailing_invoices_code_number_insert"));
  EXPECT_TRUE(trigger_exists(*conn, "trg_ride_hailing_invoices_code_number_update"));
  // The row was stored before any trigger existed, so its key was NULL until the step filled it.
  // Code 'C' without a number gives "C_".
  EXPECT_EQ(*conn->query_text("SELECT invoice_code_number FROM ride_hailing_invoices"), "C_");  // deleted rows too
  // The old key index now leaves out invoices without code and number.
  ASSERT_TRUE(conn->exec("INSERT INTO ride_hailing_invoices (invoice_id) VALUES ('a'), ('b')"));
  // Both rows got the key '_' from the new insert trigger. Under the index created above, which
  // covers live rows whatever their key, the second of them would have been refused.
  EXPECT_EQ(*conn->query_int64("SELECT COUNT(*) FROM ride_hailing_invoices WHERE invoice_code_number = '_'"), 2);
}

// A database keyed before version 47: an invoice with a code but no number
// held the key "<code>_", so a second one could not be stored as its own row.
// The step re-keys the three invoice tables like a new database, keeps every
// row, and a numberless twin then gets a row of its own.
TEST(Step47, InvoicesWithoutANumberLeaveTheCodeKeysAndKeepTheirRows) {
  // Stays untouched as the model: after the step, the catalogue of the other database must equal
  // this one's.
  MigratedDb fresh;
  MigratedDb db;
  const char* tables[] = {"hotel_invoices", "ride_hailing_invoices", "dining_invoices"};
  // These two are removed as well, so the step has to create them again for the catalogues to
  // match.
  db.exec("DROP INDEX idx_ride_hailing_invoices_trimmed_number; DROP INDEX idx_dining_invoices_trimmed_number");
  for (std::string t : tables) {
    const std::string index = "idx_" + t + "_code_number_unique";
    // The earlier form of the index leaves out '' and '_' but still covers "C_", so two live
    // invoices with code C and no number would clash under it.
    db.exec("DROP INDEX " + index + "; CREATE UNIQUE INDEX " + index + " ON " + t +
            "(invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_')");
  }
  int n = 0;
  // Stores an invoice with code C on a ticket of its own; the counter gives ticket and invoice the
  // same new id, so a refusal cannot come from a repeated id. A null number is stored as NULL. The
  // result goes back to the caller because one of the calls below is meant to fail.
  auto insert = [&](const std::string& table, const char* number) {
    const std::string ticket = "t" + std::to_string(++n);
    db.add_ticket(ticket);
    return db.conn().execute("INSERT INTO " + table +
                                 " (invoice_id, ticket_record_id, invoice_code, invoice_number) "
                                 "VALUES (?1, ?1, 'C', ?2)",
                             ticket, number ? std::optional<std::string>(number) : std::nullopt);
  };
  // Each table starts with one key of either kind, "C_" and "C_N", stored while the earlier index
  // is in force.
  for (std::string t : tables) {
    ASSERT_TRUE(insert(t, nullptr));
    ASSERT_TRUE(insert(t, "N"));
  }
  const auto data = data_dump(db);
  // The first run converts the indexes, the second must find that done and change nothing. The
  // dump includes the key column, so the stored keys stay as they were too; what changes is which
  // rows the indexes cover.
  for (int run = 0; run < 2; ++run) {
    auto r = rekey_numberless_invoices(db.conn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(catalogue_dump(db.conn()), catalogue_dump(fresh.conn()));
    EXPECT_EQ(data_dump(db), data);
  }
  for (std::string t : tables) {
    SCOPED_TRACE(t);
    // The second invoice with code C and no number in this table, which the index had refused
    // before the step.
    EXPECT_TRUE(insert(t, nullptr));
    // U+3000 is the full-width space. An invoice whose number is just that is stored beside the
    // two without one.
    EXPECT_TRUE(insert(t, "\u3000"));
    // A real number is still unique per code: this is the second live row with "C_N", and SQLite's
    // own message must come through.
    auto twin = insert(t, "N");
    ASSERT_FALSE(twin);
    EXPECT_NE(twin.error().find("UNIQUE constraint failed"), std::string::npos) << twin.error();
  }
}

// Each ticket stands for one rule. t1 already has a stored original and keeps it; t2 has three
// snapshots to choose from; t3 has just a NULL one and gets no row.
TEST(Step13, CopiesMissingTicketsOnlyFromTheirEarliestSnapshot) {
  MigratedDb db;
  for (auto t : {"t1", "t2", "t3"}) db.add_ticket(t);
  // For t2 the oldest snapshot, e4, is empty and is passed over, so e3 of 2 January wins over e2
  // of 3 January. The rows are deliberately not in date order, so insertion order cannot give the
  // right answer by chance.
  db.exec(
      "INSERT INTO ticket_original_data (original_id, ticket_record_id, original_data) VALUES ('o1', 't1', 'keep');"
      "INSERT INTO ticket_edit_history (edit_id, ticket_record_id, edit_type, created_at, original_data) VALUES "
      "('e1', 't1', 'content', '2024-01-01', 'X'),"
      "('e2', 't2', 'content', '2024-01-03', 'late'), ('e3', 't2', 'content', '2024-01-02', 'early'),"
      "('e4', 't2', 'content', '2024-01-01', ''), ('e5', 't3', 'content', '2024-01-01', NULL)");
  ASSERT_TRUE(migrate_create_ticket_original_data(db.conn()));
  EXPECT_EQ(query_texts(db.conn(), "SELECT ticket_record_id || '=' || original_data FROM ticket_original_data "
                                   "ORDER BY ticket_record_id"),
            (std::vector<std::string>{"t1=keep", "t2=early"}));
  // The copied row gets a new id, 36 characters long like a UUID written with hyphens.
  EXPECT_EQ(db.count("SELECT length(original_id) FROM ticket_original_data WHERE ticket_record_id = 't2'"), 36);
}

// Building the unique index is the check itself: the step returns an error when two live rows
// share a key with content. The last value of each row is deleted_at, which takes the second
// case's twin out of the index.
TEST(Step20, LiveTrainsSharingARealKeyFailTheIndex) {
  struct Case {
    const char* name;
    const char* rows;
    bool ok;
  } cases[] = {
      {"real key twice", "('a', 't1', 'C', 'N', NULL), ('b', 't2', 'C', 'N', NULL)", false},
      {"one of them deleted", "('a', 't1', 'C', 'N', NULL), ('b', 't2', 'C', 'N', 'x')", true},
      {"no code and number", "('a', 't1', NULL, NULL, NULL), ('b', 't2', '', NULL, NULL)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigratedDb db;
    db.add_ticket("t1");
    db.add_ticket("t2");
    // With the index in place the clashing rows could not be inserted, so it goes first and the
    // step has to build it over them.
    db.exec("DROP INDEX idx_train_tickets_code_number_unique");
    db.exec(std::string("INSERT INTO train_tickets (ticket_id, ticket_record_id, invoice_code, invoice_number, "
                        "deleted_at) VALUES ") + c.rows);
    auto r = migrate_fix_train_ticket_unique_index(db.conn());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
  }
}

// Tickets stored before keep their rows, with no digest and no key (filled
// later, in the background); a layout without tickets is left alone.
TEST(Step60, OlderTicketsGetEmptyKeysAndMailsACopiesTable) {
  MigratedDb db;
  db.add_ticket("t1");
  // Takes the database back to the layout before the step. The indexes go before their columns,
  // since SQLite will not drop a column that is still indexed.
  db.exec("DROP TABLE archive_ticket_copies; DROP INDEX idx_archive_tickets_file_digest; "
          "DROP INDEX idx_archive_tickets_document_key; ALTER TABLE archive_tickets DROP COLUMN file_digest; "
          "ALTER TABLE archive_tickets DROP COLUMN document_key;");
  ASSERT_TRUE(add_ticket_file_keys_and_copies(db.conn()));
  // NULL in both columns tells a ticket not yet worked on from one that has its values; the step
  // itself computes neither.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = 't1' AND file_digest IS NULL AND "
                     "document_key IS NULL"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_ticket_copies"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_archive_tickets_file_digest', "
                     "'idx_archive_tickets_document_key', 'idx_archive_ticket_copies_ticket')"),
            3);
  // Without the tickets table the step must still succeed, and it must not create a copies table
  // with nothing to refer to.
  MigratedDb bare;
  bare.exec("DROP TABLE archive_ticket_copies; DROP TABLE archive_tickets;");
  ASSERT_TRUE(add_ticket_file_keys_and_copies(bare.conn()));
  EXPECT_EQ(bare.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'archive_ticket_copies'"), 0);
}

// Deletes made before the step are told apart by nothing: they are marked
// 'unknown' (read as before), live tickets get no mark; a second pass and a
// layout without tickets are left alone.
TEST(Step61, TicketsDeletedBeforeAreUnknownLiveOnesUnmarked) {
  MigratedDb db;
  db.add_ticket("t1");
  db.add_ticket("t2");
  // Removes the mark's index and then its column, and deletes t2 while there is no place to record
  // who did it.
  db.exec("DROP INDEX idx_archive_tickets_deleted_by; ALTER TABLE archive_tickets DROP COLUMN deleted_by; "
          "UPDATE archive_tickets SET deleted_at = '2026-01-01 00:00:00' WHERE ticket_record_id = 't2';");
  ASSERT_TRUE(add_ticket_deleted_by(db.conn()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = 't1' AND deleted_by IS NULL"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_tickets WHERE ticket_record_id = 't2' AND deleted_by = 'unknown'"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_archive_tickets_deleted_by'"), 1);
  // Gives the deleted ticket a known mark. If the second run filled in deleted tickets again, it
  // would turn this back into 'unknown'.
  db.exec("UPDATE archive_tickets SET deleted_by = 'user' WHERE ticket_record_id = 't2'");
  ASSERT_TRUE(add_ticket_deleted_by(db.conn()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_by = 'user'"), 1) << "marked once";
  MigratedDb bare;
  bare.exec("DROP TABLE archive_ticket_copies; DROP TABLE archive_tickets;");
  ASSERT_TRUE(add_ticket_deleted_by(bare.conn()));
  EXPECT_EQ(bare.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_archive_tickets_deleted_by'"), 0);
}

// Several steps take turns on one database, each setting up its own starting point. Tables are
// dropped along the way, so a new check that needs ai_config or trip_clusters has to come before
// the point where it goes.
TEST(SmallSteps, PartialColumnsMissingTablesAndLegacyKeys) {
  MigratedDb db;
  // Two of the three columns are missing and plan_fingerprint stays, so the step has to look at
  // each column by itself: adding them all would fail on the one that exists.
  db.exec("ALTER TABLE intent_query_log DROP COLUMN metric_ids_json;"
          "ALTER TABLE intent_query_log DROP COLUMN effective_time_range_json;");
  ASSERT_TRUE(migrate_add_intent_log_plan_columns(db.conn()));
  auto cols = query_texts(db.conn(), "SELECT name FROM pragma_table_info('intent_query_log') ORDER BY cid");
  // SQLite appends added columns at the end, so the kept column comes first and the two new ones
  // follow in the order the step adds them.
  EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
            (std::vector<std::string>{"plan_fingerprint", "metric_ids_json", "effective_time_range_json"}));

  // One key that must stay among two that must go; the step selects by key and does not empty the
  // table.
  db.exec("INSERT INTO ai_config (config_key, config_value) VALUES ('llm_model', 'm'), ('embedding_api_key', 'k'), "
          "('top_k', '5')");
  ASSERT_TRUE(migrate_remove_local_ai_keys(db.conn()));
  EXPECT_EQ(query_texts(db.conn(), "SELECT config_key FROM ai_config"), std::vector<std::string>{"top_k"});
  db.exec("DROP TABLE ai_config");
  // With the whole table gone there is nothing to remove, and that counts as success.
  EXPECT_TRUE(migrate_remove_local_ai_keys(db.conn()));

  db.exec("CREATE TABLE stay_invoice_links (a TEXT); CREATE TABLE stay_folio_links (a TEXT);");
  ASSERT_TRUE(migrate_drop_stay_links_add_fact_refund_flag(db.conn()));
  // In LIKE the underscore stands for any one character, so this counts whatever begins with
  // "stay" and goes on, which includes both link tables.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'stay_%'"), 0);

  // A failing change is the step's error, unchanged.
  db.exec("DROP TABLE trip_clusters");
  // Unlike the missing ai_config, a missing trip_clusters makes the step fail, and SQLite's
  // message reaches the caller without any added text.
  auto r = migrate_add_trip_clusters_summary_text(db.conn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such table: trip_clusters");
}

// Mails archived before the mark existed count as complete only on proof:
// their server's part of the run completed, and the mail yields no ticket or
// has a ticket row, live or deleted (a ticket the user deleted is a part
// done). The marks written after that are never redone.
TEST(Step49, MailsFromBeforeAreCompleteOnlyOnProof) {
  MigratedDb db;
  // Each mail is named after its case. Five belong to the server part that completed and one to
  // the part that failed; the latter has a ticket row, so it shows that a ticket alone is not
  // enough.
  db.exec(
      "ALTER TABLE archive_emails DROP COLUMN is_complete;"
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', 'now');"
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time, "
      "server_status) VALUES ('done', 'ar', 's', 'a@b', 'now', 'completed'), ('cut', 'ar', 's', 'a@b', 'now', 'failed');"
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, ticket_type, deleted_at) VALUES "
      "('ticket kept', 'done', 'srv', '1', '火车票', NULL),"
      "('stored with no ticket', 'done', 'srv', '2', '酒店发票', NULL),"
      "('only a deleted ticket', 'done', 'srv', '3', '酒店发票', NULL),"
      "('no ticket by design', 'done', 'srv', '4', NULL, NULL),"
      "('run failed', 'cut', 'srv', '5', '火车票', NULL),"
      "('deleted mail', 'done', 'srv', '6', NULL, 'now');"
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, deleted_at) VALUES "
      "('t1', 'ticket kept', 'a.pdf', 'x', NULL), ('t3', 'only a deleted ticket', 'c.pdf', 'x', 'now'),"
      "('t5', 'run failed', 'e.pdf', 'x', NULL);");
  ASSERT_TRUE(add_archive_email_completeness(db.conn()));
  // Traced through the rules: "ticket kept" has t1, and "only a deleted ticket" has t3, which
  // still counts. "stored with no ticket" has a ticket type but no row, so it stays 0, while "no
  // ticket by design" has no type and needs none. The deleted mail gets 0 although its run
  // completed.
  EXPECT_EQ(query_texts(db.conn(), "SELECT email_record_id || ':' || is_complete FROM archive_emails ORDER BY email_uid"),
            (std::vector<std::string>{"ticket kept:1", "stored with no ticket:0", "only a deleted ticket:1",
                                      "no ticket by design:1", "run failed:0", "deleted mail:0"}));
  // This mail still meets the conditions for 1, so a step that worked the marks out again would
  // overwrite the 0.
  db.exec("UPDATE archive_emails SET is_complete = 0 WHERE email_uid = '1'");
  ASSERT_TRUE(add_archive_email_completeness(db.conn()));
  EXPECT_EQ(query_texts(db.conn(), "SELECT is_complete FROM archive_emails WHERE email_uid = '1'"),
            std::vector<std::string>{"0"});
}

// Link outcomes start with the mark of the ticket mails that were complete
// before them (their links were taken up then); incomplete, deleted and
// ticketless mails get none, and the step on its own table changes nothing.
TEST(Step51, CompleteTicketMailsFromBeforeGetTheMark) {
  MigratedDb db;
  // Removes what the step adds, then stores one mail that qualifies and three that each miss a
  // single condition: completeness, a ticket type, or not being deleted.
  db.exec(
      "DROP TABLE archive_email_links; ALTER TABLE archive_emails DROP COLUMN links_retry_at;"
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', 'now');"
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time, "
      "server_status) VALUES ('done', 'ar', 's', 'a@b', 'now', 'completed');"
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, ticket_type, deleted_at, "
      "is_complete) VALUES "
      "('complete ticket mail', 'done', 'srv', '1', '酒店发票', NULL, 1),"
      "('incomplete ticket mail', 'done', 'srv', '2', '酒店发票', NULL, 0),"
      "('no ticket by design', 'done', 'srv', '3', NULL, NULL, 1),"
      "('deleted mail', 'done', 'srv', '4', '火车票', 'now', 1);");
  ASSERT_TRUE(add_archive_email_link_outcomes(db.conn()));
  // One row for the one qualifying mail. The outcome 'before' sets it apart from outcomes of real
  // links such as 'saved' or 'retry'.
  EXPECT_EQ(query_texts(db.conn(), "SELECT email_record_id || ':' || link_url || ':' || outcome FROM archive_email_links"),
            std::vector<std::string>{"complete ticket mail::before"});
  // The mail still qualifies, so a second run that looked at mails again would put the mark back.
  // The existing table is what tells the step that its work is done.
  db.exec("DELETE FROM archive_email_links");
  ASSERT_TRUE(add_archive_email_link_outcomes(db.conn()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_email_links"), 0);
}

// A link kept as saved whose path does not open stands for the mail's
// ticket of that file name, live or deleted (a path spelt another way for
// the same file): it stays saved and names that ticket's file. With no such
// ticket of that mail (another file name, or the name only another mail's
// ticket has) it is a try again, due at once.
TEST(Step57, AMissingLinkPathIsTheMailsTicketOfThatFileName) {
  MigratedDb db;
  const test::TempDir dir;
  const std::string here = dir.file("here.pdf").string();
  // The stream is a temporary and closes at the end of this statement, so the file is on disk
  // before the step tries to open it. The path in gone is never created.
  std::ofstream(here) << "here";
  const std::string gone = dir.file("old/u1-1.pdf").string();
  db.exec(
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', 'now');"
      "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
      "VALUES ('ad', 'ar', 's', 'a@b', 'now');"
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, is_complete) VALUES "
      "('live', 'ad', 'srv', '1', 1), ('deleted', 'ad', 'srv', '2', 1), ('other name', 'ad', 'srv', '3', 1), "
      "('no ticket', 'ad', 'srv', '4', 1), ('opens', 'ad', 'srv', '5', 1);");
  // One mail with its ticket and its link; the mail's name also serves as the ticket's id. A null
  // deleted_at is stored as NULL, which makes the ticket live.
  struct Row {
    const char* mail;
    std::string ticket_path;  // the mail's ticket's file ("" none)
    const char* deleted_at;
    std::string link_path;
  };
  // The missing link file is named u1-1.pdf. "other name" differs from it in the file name alone,
  // and "no ticket" shows that tickets of other mails with the right name are no help. "opens" has
  // a matching ticket path too, but its link file exists.
  const std::vector<Row> rows = {
      {"live", "/new/spelling/u1-1.pdf", nullptr, gone},
      {"deleted", "/new/spelling/u1-1.pdf", "now", gone},
      {"other name", "/new/spelling/u1-2.pdf", nullptr, gone},
      {"no ticket", "", nullptr, gone},
      {"opens", "/new/spelling/u1-1.pdf", nullptr, here},
  };
  for (const auto& r : rows) {
    if (!r.ticket_path.empty())
      ASSERT_TRUE(db.conn().execute(
          "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, local_path, "
          "deleted_at) VALUES (?1, ?1, 'f', 'x', ?2, ?3)",
          std::string(r.mail), r.ticket_path, r.deleted_at ? std::optional<std::string>(r.deleted_at) : std::nullopt));
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO archive_email_links (email_record_id, link_url, outcome, local_path) VALUES (?1, 'u', 'saved', ?2)",
        std::string(r.mail), r.link_path));
  }
  ASSERT_TRUE(reopen_links_saved_without_file(db.conn()));
  // "live" and "deleted" take over their ticket's path and stay complete. The two without a match
  // lose their path, become 'retry' and have their mail set back to incomplete. "opens" keeps its
  // own path, so the ticket is consulted only when the link's file does not open.
  EXPECT_EQ(query_texts(db.conn(),
                        "SELECT l.email_record_id || ':' || outcome || ':' || COALESCE(l.local_path, '-') || ':' || "
                        "is_complete FROM archive_email_links l JOIN archive_emails e USING (email_record_id) "
                        "ORDER BY 1"),
            (std::vector<std::string>{"deleted:saved:/new/spelling/u1-1.pdf:1", "live:saved:/new/spelling/u1-1.pdf:1",
                                      "no ticket:retry:-:0", "opens:saved:" + here + ":1",
                                      "other name:retry:-:0"}));
}

// Which saved links step 59 asks again: those whose outcome names a file the
// link did not give (an attachment's, numbered below the mail's saved
// attachments; a file not named as the mail's, such as an unpacked entry;
// one another link of the mail names too), never a link's own file.
TEST(MigrationStepEdges, LinksSavedAsCopiesOfAnotherTicketsFileAreAskedAgain) {
  MigratedDb db;
  db.add_ticket("t");
  // Two saved attachments take the numbers 0 and 1 in the mail's file names, so a file the mail's
  // links gave starts at 2. With a count of 1, the link called "attachment" would no longer be a
  // copy.
  db.exec("UPDATE archive_emails SET email_uid = 'u7v1', downloaded_attachment_count = 2, is_complete = 1");
  // "own" ends in u7v1-2, and 2 is not below the count, so it is the link's file. "attachment"
  // ends in 1 and is a copy, "unpacked" lacks the mail's uid in its name, and the twins share one
  // path. "failed" and "nofile" are there to be left alone: the one is not saved, the other names
  // no file.
  db.exec(
      "INSERT INTO archive_email_links (email_record_id, link_url, outcome, local_path) VALUES "
      "('em', 'own', 'saved', '/a/20261217-网约车-u7v1-2.pdf'), "
      "('em', 'attachment', 'saved', '/a/20261217-网约车-u7v1-1.pdf'), "
      "('em', 'unpacked', 'saved', '/a/发票/行程单.pdf'), "
      "('em', 'twin1', 'saved', '/a/20261217-网约车-u7v1-3.pdf'), "
      "('em', 'twin2', 'saved', '/a/20261217-网约车-u7v1-3.pdf'), "
      "('em', 'failed', 'retry', '/a/20261217-网约车-u7v1-0.pdf'), "
      "('em', 'nofile', 'saved', NULL)");
  ASSERT_TRUE(reopen_links_saved_as_copies(db.conn()));
  // A reopened link has lost its path and starts with no failed tries. "failed" was already
  // 'retry' but still has its path, so its absence from the result shows that the step did not
  // touch it. Neither twin is kept as the owner of the shared file; both are asked again.
  EXPECT_EQ(query_texts(db.conn(), "SELECT link_url FROM archive_email_links WHERE outcome = 'retry' AND local_path IS "
                                   "NULL AND failed_tries = 0 ORDER BY link_url"),
            (std::vector<std::string>{"attachment", "twin1", "twin2", "unpacked"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM archive_email_links WHERE link_url IN ('own', 'nofile') AND outcome = 'saved'"),
            2);
  EXPECT_EQ(db.count("SELECT is_complete FROM archive_emails"), 0) << "the mail is fetched again";
}

}  // namespace
}  // namespace kvr::db
