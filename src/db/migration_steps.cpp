// Migration steps of versions 7 to 17 and the catalogue helpers every step
// shares. Each step probes before it changes and returns the failing
// statement's error unchanged; the runner owns the transaction and the log.
#include "db/migration_steps.h"

#include "ai/plan/dispatch_helpers.h"
#include "db/rows.h"
#include "db/schema.h"
#include "util/crypto.h"

#include <fmt/format.h>

namespace kvr::db {

using ai::plan::is_valid_sql_identifier;

namespace {

std::string table_probe(std::string_view table) {
  return fmt::format("SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}'", table);
}
std::string index_probe(std::string_view index) {
  return fmt::format("SELECT 1 FROM sqlite_master WHERE type='index' AND name='{}'", index);
}

StepResult exec(Connection& conn, std::string_view sql) { return conn.exec(sql); }

// Creates `index` with `create_sql` when the index probe finds it absent.
StepResult ensure_index(Connection& conn, std::string_view index, std::string_view create_sql) {
  if (probe_present(conn, index_probe(index))) return {};
  return exec(conn, create_sql);
}

// One invoice table of step 8: column, back-fill, triggers, unique key.
StepResult code_number_for(Connection& conn, std::string_view table, std::string_view insert_trigger,
                           std::string_view update_trigger, std::string_view trigger_batch,
                           std::string_view index, std::string_view index_sql) {
  if (!has_invoice_code_number_column(conn, table))
    if (auto r = exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN invoice_code_number TEXT", table)); !r) return r;
  if (auto r = backfill_invoice_code_number(conn, table); !r) return r;
  if (!trigger_exists(conn, insert_trigger) || !trigger_exists(conn, update_trigger))
    if (auto r = exec(conn, trigger_batch); !r) return r;
  return ensure_index(conn, index, index_sql);
}

// One fingerprint table of step 8: the column (a "duplicate column" failure
// means it is there after all) and its unique index over live rows.
StepResult content_hash_for(Connection& conn, std::string_view table, std::string_view index,
                            std::string_view index_sql) {
  if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = 'content_hash'", table))) {
    auto r = exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN content_hash TEXT", table));
    if (!r && r.error().find("duplicate column") == std::string::npos) return r;
  }
  return ensure_index(conn, index, index_sql);
}

}  // namespace

bool has_invoice_code_number_column(Connection& conn, std::string_view table) {
  constexpr std::string_view kColumn = "invoice_code_number";
  if (!is_valid_sql_identifier(table) || !is_valid_sql_identifier(kColumn)) return false;
  {
    auto st = conn.prepare(fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table));
    if (st && st->bind(1, kColumn)) {
      auto has = st->step();
      if (has && *has) return true;
    }
  }
  // The catalogue said no (or could not be read): ask the table itself. A
  // double-quoted name that is no column silently becomes a text literal, so
  // the result column must also originate from a table column.
  auto st = conn.prepare(fmt::format("SELECT \"{}\" FROM \"{}\" LIMIT 0", kColumn, table));
  if (!st) return false;
  const char* origin = sqlite3_column_origin_name(st->raw(), 0);
  if (!origin || kColumn != origin) return false;
  return st->step().has_value();
}

StepResult backfill_invoice_code_number(Connection& conn, std::string_view table) {
  if (!is_valid_sql_identifier(table)) return {};
  return exec(conn, fmt::format("UPDATE {} SET invoice_code_number = COALESCE(invoice_code, '') || '_' || "
                                "COALESCE(invoice_number, '')",
                                table));
}

bool trigger_exists(Connection& conn, std::string_view name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='trigger' AND name=?1");
  if (!st || !st->bind(1, name)) return false;
  auto has = st->step();
  return has && *has;
}

StepResult ensure_table(Connection& conn, std::string_view table) {
  if (probe_present(conn, table_probe(table))) return {};
  return exec(conn, schema_batch(table));
}

StepResult ensure_column(Connection& conn, std::string_view table, std::string_view column,
                         std::string_view declaration) {
  if (probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = '{}'", table, column)))
    return {};
  return exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

StepResult migrate_add_itinerary_summary_columns(Connection& conn) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"apply_date", "TEXT"}, {"trip_start_date", "TEXT"}, {"trip_end_date", "TEXT"}, {"trip_count", "INTEGER"}};
  for (auto [column, type] : kColumns)
    if (auto r = ensure_column(conn, "ride_hailing_itineraries", column, type); !r) return r;
  return {};
}

// The combined invoice keys leave out '' and '_' (no code and no number):
// otherwise a second invoice without both could never be stored, and an old
// database holding two of them could never pass this step.
StepResult migrate_add_dedup_unique_constraints(Connection& conn) {
  if (auto r = ensure_index(conn, "idx_archive_emails_server_uid_unique",
                            "CREATE UNIQUE INDEX idx_archive_emails_server_uid_unique "
                            "ON archive_emails(server_id, email_uid) WHERE deleted_at IS NULL");
      !r)
    return r;
  if (auto r = code_number_for(conn, "hotel_invoices", "trg_hotel_invoices_code_number_insert",
                               "trg_hotel_invoices_code_number_update", schema_batch("hotel_invoices_triggers"),
                               "idx_hotel_invoices_code_number_unique",
                               schema_index_statement("idx_hotel_invoices_code_number_unique"));
      !r)
    return r;
  if (auto r = code_number_for(conn, "ride_hailing_invoices", "trg_ride_hailing_invoices_code_number_insert",
                               "trg_ride_hailing_invoices_code_number_update", schema_batch("ride_hailing_invoices_triggers"),
                               "idx_ride_hailing_invoices_code_number_unique",
                               schema_index_statement("idx_ride_hailing_invoices_code_number_unique"));
      !r)
    return r;
  // Not among the current statements: version 24 drops it again.
  if (auto r = content_hash_for(conn, "hotel_folios", "idx_hotel_folios_hash_unique",
                                "CREATE UNIQUE INDEX IF NOT EXISTS idx_hotel_folios_hash_unique "
                                "ON hotel_folios(content_hash) WHERE deleted_at IS NULL");
      !r)
    return r;
  return content_hash_for(conn, "ride_hailing_itineraries", "idx_ride_hailing_itineraries_hash_unique",
                          schema_index_statement("idx_ride_hailing_itineraries_hash_unique"));
}

StepResult migrate_create_flight_tickets(Connection& conn) { return ensure_table(conn, "flight_tickets"); }

StepResult migrate_add_ticket_edit_history(Connection& conn) {
  if (auto r = ensure_column(conn, "archive_tickets", "is_manually_edited", "INTEGER DEFAULT 0"); !r) return r;
  return ensure_table(conn, "ticket_edit_history");
}

StepResult migrate_add_edit_history_original_data(Connection& conn) {
  return ensure_column(conn, "ticket_edit_history", "original_data", "TEXT");
}

StepResult migrate_create_ride_hailing_trip_tables(Connection& conn) {
  for (auto table : {"ride_hailing_trips", "trip_invoice_links", "trip_itinerary_links"})
    if (auto r = ensure_table(conn, table); !r) return r;
  return {};
}

// Copies each edited ticket's earliest non-empty pre-edit snapshot into the
// write-once store; tickets that already have a row there stay untouched.
StepResult migrate_create_ticket_original_data(Connection& conn) {
  if (auto r = ensure_table(conn, "ticket_original_data"); !r) return r;
  auto st = conn.prepare(
      "SELECT ticket_record_id, original_data, MIN(created_at) AS first_created_at FROM ticket_edit_history "
      "WHERE original_data IS NOT NULL AND original_data != '' GROUP BY ticket_record_id");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    auto ticket = read_required_text(*st, 0);
    if (!ticket) return std::unexpected(ticket.error());
    auto snapshot = read_required_text(*st, 1);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto probe = conn.prepare("SELECT 1 FROM ticket_original_data WHERE ticket_record_id = ?1");
    bool present = false;
    if (probe && probe->bind(1, *ticket)) {
      auto row = probe->step();
      present = row && *row;
    }
    if (present) continue;
    if (auto r = conn.execute(
            "INSERT INTO ticket_original_data (original_id, ticket_record_id, original_data) VALUES (?1, ?2, ?3)",
            util::uuid_v4(), *ticket, *snapshot);
        !r)
      return r;
  }
}

StepResult migrate_add_rag_tables(Connection& conn) {
  if (auto r = ensure_column(conn, "archive_tickets", "embedding_synced", "INTEGER DEFAULT 0"); !r) return r;
  if (auto r = ensure_column(conn, "archive_tickets", "last_embedded_at", "DATETIME"); !r) return r;
  for (auto table : {"ticket_embeddings", "rag_query_log", "ai_config"})
    if (auto r = ensure_table(conn, table); !r) return r;
  return {};
}

StepResult migrate_create_trip_cluster_tables(Connection& conn) {
  for (auto table : {"trip_clusters", "cluster_tickets"})
    if (auto r = ensure_table(conn, table); !r) return r;
  return {};
}

StepResult migrate_add_trip_clusters_deleted_at(Connection& conn) {
  return ensure_column(conn, "trip_clusters", "deleted_at", "DATETIME");
}

StepResult migrate_add_trip_clusters_summary_text(Connection& conn) {
  return ensure_column(conn, "trip_clusters", "summary_text", "TEXT");
}

}  // namespace kvr::db
