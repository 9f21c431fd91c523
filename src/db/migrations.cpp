/*
 * Brings a database up to the current schema by walking one table of numbered steps and running
 * those above the highest version recorded in data_migrations. After a step succeeds, its number
 * and description are inserted there, so the change and its record commit or roll back together.
 * The steps written out here for old tables look into the catalogue first and leave a column or
 * table that exists already as it is. The first error ends the walk and goes back to the caller,
 * whose transaction has to undo the steps before it.
 */
#include "db/migrations.h"

#include "db/migration_steps.h"
#include "db/schema.h"
#include "db/schema_generator.h"

#include <array>
#include <cstdint>

namespace kvr::db {

namespace {

using util::sqlite::Connection;
using Work = StepResult (*)(Connection&);

StepResult exec(Connection& conn, std::string_view sql) { return conn.exec(sql); }

// Once this step ends, the table data_migrations has to exist, because the runner inserts the
// record of version 1 right after it. The batches run in the order of SCHEMA_STATEMENTS, and the
// first failing one ends the step.
StepResult version_1_initial_schema(Connection& conn) {
  for (const auto& batch : SCHEMA_STATEMENTS)
    if (auto r = conn.exec(batch.sql); !r) return r;
  return {};
}

StepResult version_2_ticket_ocr_content(Connection& conn) {
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'ocr_content'")) return {};
  return exec(conn, "ALTER TABLE archive_tickets ADD COLUMN ocr_content TEXT");
}

// The column is added without a default, so the rows already in the table read NULL in it.
StepResult version_3_detail_deleted_at(Connection& conn) {
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_details') WHERE name = 'deleted_at'")) return {};
  return exec(conn, "ALTER TABLE archive_details ADD COLUMN deleted_at DATETIME");
}

// The two indexes come only with the column: a table that already has the
// column keeps whatever indexes it has.
StepResult version_4_email_server_id(Connection& conn) {
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'server_id'")) return {};
  // The column comes first because both indexes name it. If an index fails, the column just added
  // is undone by the rollback of the surrounding transaction, not here.
  for (std::string_view sql : {
           "ALTER TABLE archive_emails ADD COLUMN server_id TEXT",
           "CREATE INDEX IF NOT EXISTS idx_archive_emails_server_id ON archive_emails(server_id)",
           "CREATE INDEX IF NOT EXISTS idx_archive_emails_server_uid ON archive_emails(server_id, email_uid)",
       })
    if (auto r = exec(conn, sql); !r) return r;
  return {};
}

// The table names are constants of this function, never outside input.
StepResult version_5_updated_at(Connection& conn) {
  // The three statements for one table, in the order they are used: look for the column, add it,
  // fill it.
  struct Table {
    const char* probe;
    const char* alter;
    const char* fill;
  };
  // The recorded description names archive_emails alone, but the step covers four tables. The time
  // is filled in by a separate UPDATE because SQLite's ADD COLUMN does not accept
  // CURRENT_TIMESTAMP as a default.
  static constexpr Table kTables[] = {
      {"SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'updated_at'",
       "ALTER TABLE archive_emails ADD COLUMN updated_at DATETIME",
       "UPDATE archive_emails SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"},
      {"SELECT 1 FROM pragma_table_info('hotel_folios') WHERE name = 'updated_at'",
       "ALTER TABLE hotel_folios ADD COLUMN updated_at DATETIME",
       "UPDATE hotel_folios SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"},
      {"SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = 'updated_at'",
       "ALTER TABLE hotel_invoices ADD COLUMN updated_at DATETIME",
       "UPDATE hotel_invoices SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"},
      {"SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'updated_at'",
       "ALTER TABLE archive_tickets ADD COLUMN updated_at DATETIME",
       "UPDATE archive_tickets SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL"},
  };
  for (const auto& t : kTables) {
    // A table that has the column already is passed over whole, fill included, so NULLs in its
    // updated_at stay. The loop then goes on, since the other tables may still lack the column.
    if (probe_present(conn, t.probe)) continue;
    if (auto r = exec(conn, t.alter); !r) return r;
    if (auto r = exec(conn, t.fill); !r) return r;
  }
  return {};
}

// The invoice table comes without its triggers here; version 8 adds them.
StepResult version_6_ride_hailing_tables(Connection& conn) {
  // Each table is probed on its own, so a database that has one of the two gets just the other.
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='ride_hailing_itineraries'"))
    if (auto r = exec(conn, schema_batch("ride_hailing_itineraries")); !r) return r;
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='ride_hailing_invoices'"))
    if (auto r = exec(conn, schema_batch("ride_hailing_invoices")); !r) return r;
  return {};
}

// There is no probe before this batch, so whether an existing intent_query_log is accepted rests
// on the batch's own text.
StepResult version_18_intent_query_log(Connection& conn) { return exec(conn, schema_batch("intent_query_log")); }

// Ties a version to the function that does its work. A plain function pointer is enough, as the
// steps take nothing but the connection, and it lets the whole table be built at compile time.
struct VersionWork {
  MigrationVersion version;
  Work work;
};

// The runner goes through this table from front to back, so the entries must stand in ascending
// order. A new step is appended with the next number, and kCurrentSchemaVersion is raised with it.
// The descriptions are stored in databases as they stand here, so rewording one makes newly
// migrated databases differ from those migrated before.
constexpr auto kVersions = std::to_array<VersionWork>({
    {{1, "Initial schema creation"}, version_1_initial_schema},
    {{2, "Add ocr_content column to archive_tickets"}, version_2_ticket_ocr_content},
    {{3, "Add deleted_at column to archive_details"}, version_3_detail_deleted_at},
    {{4, "Add server_id column to archive_emails"}, version_4_email_server_id},
    {{5, "Add updated_at column to archive_emails"}, version_5_updated_at},
    {{6, "Add ride_hailing_itineraries and ride_hailing_invoices tables"}, version_6_ride_hailing_tables},
    {{7, "Add didi-specific columns to ride_hailing_itineraries"}, migrate_add_itinerary_summary_columns},
    {{8, "Add unique constraints for deduplication"}, migrate_add_dedup_unique_constraints},
    {{9, "Add flight_tickets table"}, migrate_create_flight_tickets},
    {{10, "Add ticket_edit_history table and is_manually_edited column"}, migrate_add_ticket_edit_history},
    {{11, "Add original_data column to ticket_edit_history"}, migrate_add_edit_history_original_data},
    {{12, "Add ride_hailing_trips and related link tables"}, migrate_create_ride_hailing_trip_tables},
    {{13, "Add ticket_original_data table and migrate existing data"}, migrate_create_ticket_original_data},
    {{14, "Add RAG tables and embedding sync columns"}, migrate_add_rag_tables},
    {{15, "Add trip_clusters and cluster_tickets tables"}, migrate_create_trip_cluster_tables},
    {{16, "Add deleted_at column to trip_clusters"}, migrate_add_trip_clusters_deleted_at},
    {{17, "Add summary_text column to trip_clusters"}, migrate_add_trip_clusters_summary_text},
    {{18, "Add intent_query_log table"}, version_18_intent_query_log},
    {{19, "Add train_tickets and dining_invoices tables"}, migrate_create_train_and_dining_tables},
    {{20, "Fix train_tickets unique index constraint"}, migrate_fix_train_ticket_unique_index},
    {{21, "Add source column to archive_emails for manual import support"}, migrate_add_archive_emails_source},
    {{22, "Add servers table for manual import virtual server"}, migrate_create_servers_table},
    {{23, "Add train_tickets.refund_flag for OCR refund indicator"}, migrate_add_train_refund_flag},
    {{24, "hotel_folios: drop unique content_hash; non-unique index for cross-ticket dedup"},
     migrate_relax_folio_content_hash_index},
    {{25, "intent_query_log: plan audit columns"}, migrate_add_intent_log_plan_columns},
    {{26, "DWD/DWS statistics warehouse tables"}, migrate_create_statistics_warehouse},
    {{27, "Remove unused link tables; add refund_flag to dwd_ticket_fact"},
     migrate_drop_stay_links_add_fact_refund_flag},
    {{28, "Add new fields to dwd_ticket_fact: invoice_number, flight_train_number, seat_class, departure_time, "
          "arrival_time"},
     migrate_add_ticket_fact_detail_columns},
    {{29, "Add hotel_name to dwd_ticket_fact; update service_provider logic"}, migrate_add_ticket_fact_hotel_name},
    {{30, "Add dwd_trip_activity table for trip activity fact"}, migrate_create_trip_activity},
    {{31, "Clean up duplicate cluster_tickets data"}, migrate_dedupe_cluster_tickets},
    {{32, "Add conversations and conversation_messages tables"}, migrate_create_conversation_tables},
    {{33, "Add metadata_json to conversation_messages"}, migrate_add_message_metadata},
    {{34, "Ensure invoice_code_number triggers on hotel/ride_hailing invoices"}, ensure_invoice_code_number_triggers},
    {{35, "Fix stale ride_hailing trip links after re-archive"}, cleanup_ride_hailing_trip_links},
    {{36, "Remove legacy ai_config runtime keys (Cloud-only now)"}, migrate_remove_local_ai_keys},
    {{37, "Speed indexes: archive_tickets.local_path"}, add_speed_indexes},
    {{38, "Speed indexes: covering indexes of dwd_ticket_fact for statistics"}, add_statistics_speed_indexes},
    {{39, "Speed indexes: live archive tickets by creation time"}, add_ticket_list_speed_index},
    {{40, "Speed indexes: archive ticket liveness and stay dates for the statistics"}, add_deleted_ticket_speed_index},
    {{41, "Speed indexes: ticket dates and tickets with OCR text for retrieval"}, add_retrieval_speed_indexes},
    {{42, "Speed indexes: ride-hailing save candidates, hotel names and invoice days"}, add_store_speed_indexes},
    {{43, "Speed indexes: hotel invoices by amount value for folio linking"}, add_same_amount_speed_indexes},
    {{44, "Speed indexes: hotel invoice code numbers for the anomaly check"}, add_statistics_anomaly_speed_index},
    {{45, "Speed indexes: member lists of live hotel stays for folio linking"}, add_stay_member_list_speed_indexes},
    {{46, "Speed indexes: hotel invoices by trimmed number for the save's lookup"},
     add_hotel_invoice_number_speed_index},
    {{47, "Invoice code keys leave out invoices without a number; invoices by trimmed number"},
     rekey_numberless_invoices},
    {{48, "Speed indexes: hotel invoice lines' ids and amounts for the trip and period totals"},
     add_hotel_line_money_speed_index},
    {{49, "Archive mails record whether every part of the mail is saved and stored"}, add_archive_email_completeness},
    {{50, "Archive mails keep a digest of their content"}, add_archive_email_content_digest},
    {{51, "Archive mails keep each link's outcome"}, add_archive_email_link_outcomes},
    {{52, "Speed indexes: hotel invoices dated in an unusual form for the stay window"},
     add_unusual_invoice_date_speed_index},
    {{53, "Speed indexes: hotel stays' member lists holding a single id, and the other lists"},
     add_single_member_list_speed_indexes},
    {{54, "Speed indexes: hotel invoices whose total is no plain number, for the stay window"},
     add_unvalued_amount_window_speed_indexes},
    {{55, "Trips a re-clustering replaced are marked as its own; texts naming a trip are recorded"},
     add_trip_cluster_retirement},
    {{56, "Speed indexes: live hotel folios by total value and check-out day, for an invoice's stays"},
     add_folio_value_dates_speed_indexes},
    {{57, "Archive mail links kept as saved without their file are tried again"}, reopen_links_saved_without_file},
    {{58, "Speed indexes: live hotel folios by check-in day, and trip activities newest first, for a period's folios and the last visit"},
     add_period_reads_speed_indexes},
    {{59, "Archive mail links kept as saved with another ticket's file are tried again"}, reopen_links_saved_as_copies},
    {{60, "Archive tickets keep their file's digest and document key; mails keep their copies of another mail's ticket"},
     add_ticket_file_keys_and_copies},
    {{61, "Archive tickets record whether the user deleted them"}, add_ticket_deleted_by},
});
// The last number and the count of entries must both equal the constant, 61 here. Appending a step
// 62 without raising the constant, or raising it without a step, therefore stops the build.
static_assert(kVersions.back().version.version == kCurrentSchemaVersion);
static_assert(kVersions.size() == kCurrentSchemaVersion, "steps are numbered 1..N without gaps");

// A compile-time copy of the version halves alone. A span needs the MigrationVersion values side
// by side in memory, and in kVersions they are separated by function pointers.
constexpr auto kVersionList = [] {
  std::array<MigrationVersion, kVersions.size()> list{};
  for (std::size_t i = 0; i < kVersions.size(); ++i) list[i] = kVersions[i].version;
  return list;
}();

// The highest recorded version; a missing record table or a failing query
// counts as 0.
std::int32_t current_version(Connection& conn) {
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='data_migrations'")) return 0;
  auto v = conn.query_int64("SELECT COALESCE(MAX(version), 0) FROM data_migrations");
  // The layers are the query's result, the optional value of the row and the number itself. A
  // maximum outside 32 bits, such as 3000000000, also counts as 0 instead of being cut down by the
  // cast.
  if (!v || !*v || **v < INT32_MIN || **v > INT32_MAX) return 0;
  return static_cast<std::int32_t>(**v);
}

}  // namespace

// True when the query gives at least one row. A query that cannot be prepared or stepped answers
// false, just like one without rows, so a step then goes on to its ALTER or CREATE, and an error
// shows up there.
bool probe_present(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

// The span looks at a constant with static storage, so it stays valid for the whole program.
std::span<const MigrationVersion> migration_versions() { return kVersionList; }

std::expected<void, std::string> record_migration(Connection& conn, std::int32_t version,
                                                  std::string_view description) {
  return conn.execute("INSERT INTO data_migrations (version, description) VALUES (?1, ?2)", version, description);
}

// Begins and ends no transaction itself, which lets run_migrations and a caller with its own
// transaction share it. On an error the steps already done are still pending in that transaction,
// so the caller must roll back and not commit.
std::expected<void, std::string> migrations(Connection& conn) {
  std::int32_t from = current_version(conn);
  if (from < 0) from = 1;  // a record below 0 runs from version 2, like version 1
  for (const auto& v : kVersions) {
    // With 36 recorded, entries 1 to 36 are passed over and 37 to 61 run. With 61 or more recorded
    // no step runs, and only the cache is cleared.
    if (v.version.version <= from) continue;
    if (auto r = v.work(conn); !r) return r;
    // Recorded right after its own step, not in one go at the end; a failing insert ends the run
    // just as a failing step does.
    if (auto r = record_migration(conn, v.version.version, v.version.description); !r) return r;
  }
  // Before the caller's COMMIT, so a schema text rendered on this thread
  // afterwards sees the migrated catalogue.
  clear_schema_description_cache();
  return {};
}

std::expected<void, std::string> run_migrations(DatabaseManager& manager) {
  return run_in_transaction(manager, migrations);
}

namespace testing {
// When the migration fails, only the error is returned, and the function's own hold on the manager
// ends with it.
std::expected<std::shared_ptr<DatabaseManager>, std::string> open_migrated(const std::filesystem::path& path) {
  auto manager = DatabaseManager::create(path);
  if (!manager) return std::unexpected(manager.error());
  if (auto r = run_migrations(**manager); !r) return std::unexpected(r.error());
  return *manager;
}
}  // namespace testing

}  // namespace kvr::db
