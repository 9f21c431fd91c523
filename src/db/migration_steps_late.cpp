// Migration steps of versions 19 to 36 (35, the ride-hailing link repair,
// lives with its helpers in db/rows_ride_hailing_links.cpp).
#include "attachment_downloader/attachment_naming.h"
#include "db/folio_amount_sql.h"
#include "db/folio_check_in_sql.h"
#include "db/invoice_amount_sql.h"
#include "db/invoice_date_sql.h"
#include "db/invoice_identity.h"
#include "db/migration_steps.h"
#include "db/stay_list_sql.h"
#include "db/trip_activity_sql.h"
#include "db/trip_references.h"

#include "db/schema.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvr::db {

namespace {

StepResult ensure_tables(Connection& conn, std::initializer_list<std::string_view> tables) {
  for (auto t : tables)
    if (auto r = ensure_table(conn, t); !r) return r;
  return {};
}

StepResult ensure_text_columns(Connection& conn, std::string_view table,
                               std::initializer_list<std::string_view> columns) {
  for (auto c : columns)
    if (auto r = ensure_column(conn, table, c, "TEXT"); !r) return r;
  return {};
}

// Rewrites an invoice table's code-key index, where it exists, to the
// current statement unless its stored text already holds `condition`, the
// part of the current condition that the older form lacks. The current
// condition leaves out more rows than any older one, so the new index always
// accepts the stored rows.
StepResult rewrite_invoice_key_index(Connection& conn, std::string_view index, std::string_view condition) {
  auto sql = conn.query_text("SELECT sql FROM sqlite_master WHERE type='index' AND name=?1", index);
  if (!sql || !*sql) return {};
  if ((*sql)->find(condition) != std::string::npos) return {};
  if (auto r = conn.exec(fmt::format("DROP INDEX IF EXISTS {}", index)); !r) return r;
  return conn.exec(schema_index_statement(index));
}

// Older databases carry the combined-key index that counts '' and '_' as a
// key; rewrite it to leave them out like the current one.
StepResult relax_empty_invoice_key_index(Connection& conn, std::string_view index) {
  return rewrite_invoice_key_index(conn, index, "NOT IN ('', '_')");
}

StepResult ensure_code_number_triggers_for(Connection& conn, std::string_view table, std::string_view insert_trigger,
                                           std::string_view update_trigger, std::string_view batch,
                                           std::string_view index) {
  if (!has_invoice_code_number_column(conn, table)) return {};
  if (auto r = backfill_invoice_code_number(conn, table); !r) return r;
  if (!trigger_exists(conn, insert_trigger) || !trigger_exists(conn, update_trigger))
    if (auto r = conn.exec(batch); !r) return r;
  return relax_empty_invoice_key_index(conn, index);
}

}  // namespace

StepResult migrate_create_train_and_dining_tables(Connection& conn) {
  return ensure_tables(conn, {"train_tickets", "dining_invoices"});
}

StepResult migrate_fix_train_ticket_unique_index(Connection& conn) {
  if (auto r = conn.exec("DROP INDEX IF EXISTS idx_train_tickets_code_number_unique"); !r) return r;
  return conn.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_train_tickets_code_number_unique ON train_tickets(invoice_code_number) "
      "WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_')");
}

StepResult migrate_add_archive_emails_source(Connection& conn) {
  return ensure_column(conn, "archive_emails", "source", "TEXT DEFAULT 'email'");
}

StepResult migrate_create_servers_table(Connection& conn) { return ensure_table(conn, "servers"); }

StepResult migrate_add_train_refund_flag(Connection& conn) {
  return ensure_column(conn, "train_tickets", "refund_flag", "TEXT");
}

StepResult migrate_relax_folio_content_hash_index(Connection& conn) {
  if (auto r = conn.exec("DROP INDEX IF EXISTS idx_hotel_folios_hash_unique"); !r) return r;
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_hotel_folios_content_hash ON hotel_folios(content_hash) "
      "WHERE deleted_at IS NULL AND content_hash IS NOT NULL");
}

StepResult migrate_add_intent_log_plan_columns(Connection& conn) {
  return ensure_text_columns(conn, "intent_query_log",
                             {"plan_fingerprint", "metric_ids_json", "effective_time_range_json"});
}

StepResult migrate_create_statistics_warehouse(Connection& conn) {
  for (auto table : {"dim_ticket_type_group", "dwd_ticket_fact", "dwd_accommodation_stay", "dwd_transport_leg",
                     "dwd_cluster_ticket", "dws_night_grain", "dws_day_amount_by_type", "dws_day_stay_nights",
                     "dws_day_transport", "dws_day_ticket_count", "dws_etl_watermark"}) {
    if (auto r = conn.exec(schema_batch(table)); !r) return r;
  }
  return {};
}

StepResult migrate_drop_stay_links_add_fact_refund_flag(Connection& conn) {
  if (auto r = conn.exec("DROP TABLE IF EXISTS stay_invoice_links"); !r) return r;
  if (auto r = conn.exec("DROP TABLE IF EXISTS stay_folio_links"); !r) return r;
  return ensure_column(conn, "dwd_ticket_fact", "refund_flag", "TEXT");
}

StepResult migrate_add_ticket_fact_detail_columns(Connection& conn) {
  return ensure_text_columns(conn, "dwd_ticket_fact",
                             {"invoice_number", "flight_train_number", "seat_class", "departure_time", "arrival_time"});
}

StepResult migrate_add_ticket_fact_hotel_name(Connection& conn) {
  return ensure_column(conn, "dwd_ticket_fact", "hotel_name", "TEXT");
}

StepResult migrate_create_trip_activity(Connection& conn) { return ensure_table(conn, "dwd_trip_activity"); }

// A ticket keeps its rows of live clusters at its latest ticket date; rows of
// deleted or unknown clusters go.
StepResult migrate_dedupe_cluster_tickets(Connection& conn) {
  return conn.exec(R"sql(
DELETE FROM cluster_tickets
WHERE cluster_id IN (SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NOT NULL);
DELETE FROM cluster_tickets
WHERE (ticket_record_id, cluster_id) NOT IN (
    SELECT ct.ticket_record_id, ct.cluster_id
    FROM cluster_tickets ct
    JOIN trip_clusters tc ON tc.cluster_id = ct.cluster_id AND tc.deleted_at IS NULL
    WHERE ct.ticket_date = (
        SELECT MAX(ct2.ticket_date)
        FROM cluster_tickets ct2
        JOIN trip_clusters tc2 ON tc2.cluster_id = ct2.cluster_id AND tc2.deleted_at IS NULL
        WHERE ct2.ticket_record_id = ct.ticket_record_id));
)sql");
}

StepResult migrate_create_conversation_tables(Connection& conn) {
  return ensure_tables(conn, {"conversations", "conversation_messages"});
}

StepResult migrate_add_message_metadata(Connection& conn) {
  return ensure_column(conn, "conversation_messages", "metadata_json", "TEXT");
}

StepResult ensure_invoice_code_number_triggers(Connection& conn) {
  if (auto r = ensure_code_number_triggers_for(conn, "hotel_invoices", "trg_hotel_invoices_code_number_insert",
                                               "trg_hotel_invoices_code_number_update", schema_batch("hotel_invoices_triggers"),
                                               "idx_hotel_invoices_code_number_unique");
      !r)
    return r;
  if (auto r = ensure_code_number_triggers_for(
          conn, "ride_hailing_invoices", "trg_ride_hailing_invoices_code_number_insert",
          "trg_ride_hailing_invoices_code_number_update", schema_batch("ride_hailing_invoices_triggers"),
          "idx_ride_hailing_invoices_code_number_unique");
      !r)
    return r;
  return relax_empty_invoice_key_index(conn, "idx_dining_invoices_code_number_unique");
}

StepResult migrate_remove_local_ai_keys(Connection& conn) {
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='ai_config'")) return {};
  return conn.execute("DELETE FROM ai_config WHERE config_key IN (?1, ?2, ?3, ?4, ?5, ?6)", "llm_api_key",
                      "llm_base_url", "llm_model", "embedding_api_key", "embedding_base_url", "embedding_model");
}

StepResult add_speed_indexes(Connection& conn) {
  // The archive store finds a ticket by its file path on every save; without
  // this index each lookup scans archive_tickets. An old layout without the
  // column has nothing to index.
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'local_path'")) return {};
  return conn.exec("CREATE INDEX IF NOT EXISTS idx_archive_tickets_local_path ON archive_tickets(local_path)");
}

StepResult add_statistics_speed_indexes(Connection& conn) {
  // The statistics commands read the fact table by business-date range, and
  // by line type within one; with only the plain date indexes every row in
  // range is a second lookup in the wide table. These two carry the columns
  // those queries read, so they are answered from the index alone.
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='dwd_ticket_fact'")) return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_biz_cover ON dwd_ticket_fact(biz_start_date, line_type, "
           "ticket_record_id, amount)",
           "CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_line_biz_cover ON dwd_ticket_fact(line_type, "
           "biz_start_date, ticket_record_id, dest_city, refund_flag)",
       })
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

StepResult add_ticket_list_speed_index(Connection& conn) {
  // The ticket list takes the newest live tickets and the ticket count counts
  // them; without this index both scan every archive ticket (bench/ticket_commands,
  // 100,000 tickets). With it the live rows are one index range, in creation
  // order, and the count reads only the index.
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'deleted_at'")) return {};
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_archive_tickets_deleted_created ON archive_tickets(deleted_at, created_at)");
}

StepResult add_deleted_ticket_speed_index(Connection& conn) {
  // The statistics ask of many tickets whether they are live (and when they
  // were created): the second index answers from the index alone instead of
  // a lookup in the wide table per ticket. The trip statistics also read the
  // few deleted ids once; without table statistics the planner scans every
  // archive ticket for them, so the partial index holds just those ids
  // (bench/etl, 100,000 tickets).
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'deleted_at'")) return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_archive_tickets_deleted_ids ON archive_tickets(ticket_record_id) WHERE "
           "deleted_at IS NOT NULL",
           "CREATE INDEX IF NOT EXISTS idx_archive_tickets_live_lookup ON archive_tickets(ticket_record_id, "
           "deleted_at, created_at)",
       })
    if (auto r = conn.exec(sql); !r) return r;
  // The stays the statistics count by date (and city) are then read from
  // these indexes alone, without a lookup in the table per stay.
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('hotel_stays') WHERE name = 'deleted_at'"))
    if (auto r = conn.exec("CREATE INDEX IF NOT EXISTS idx_hotel_stays_dates_cover ON hotel_stays(stay_start_date, "
                           "deleted_at, stay_end_date, city_name, stay_id)");
        !r)
      return r;
  if (probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='dwd_accommodation_stay'"))
    if (auto r = conn.exec("CREATE INDEX IF NOT EXISTS idx_dwd_accommodation_stay_dates_cover ON "
                           "dwd_accommodation_stay(check_in_date, check_out_date, city, stay_id, stay_nights)");
        !r)
      return r;
  return {};
}

StepResult add_retrieval_speed_indexes(Connection& conn) {
  // A retrieval answer with a date range reads the tickets of one type dated
  // in the range, and those with OCR text (whose first date may be in it).
  // Without these indexes it reads every ticket of the type (bench/rag_answer).
  static constexpr std::array<std::array<std::string_view, 3>, 5> kIndexes{{
      {"train_tickets", "departure_date",
       "CREATE INDEX IF NOT EXISTS idx_train_tickets_departure_date ON train_tickets(departure_date)"},
      {"flight_tickets", "departure_date",
       "CREATE INDEX IF NOT EXISTS idx_flight_tickets_departure_date ON flight_tickets(departure_date)"},
      {"hotel_invoices", "invoice_date",
       "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_invoice_date ON hotel_invoices(invoice_date)"},
      {"dining_invoices", "invoice_date",
       "CREATE INDEX IF NOT EXISTS idx_dining_invoices_invoice_date ON dining_invoices(invoice_date)"},
      {"archive_tickets", "ocr_content",
       "CREATE INDEX IF NOT EXISTS idx_archive_tickets_type_with_ocr ON archive_tickets(ticket_type) "
       "WHERE ocr_content IS NOT NULL"},
  }};
  for (const auto& [table, column, sql] : kIndexes) {
    // An old layout without the table or column has nothing to index.
    if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = '" +
                                 std::string(column) + "'"))
      continue;
    if (auto r = conn.exec(std::string(sql)); !r) return r;
  }
  return {};
}

StepResult add_store_speed_indexes(Connection& conn) {
  // Each ride-hailing save counts the live rows and looks for candidates by
  // date, by amount and by itinerary id; without these every save read each
  // row of the three tables (bench/ride_hailing_saving). Values in the plain
  // form are found by value; the partial indexes hold the rows in any other
  // form, which the readers then judge as before. The conditions are the
  // readers' own texts (ride_hailing/trip_store.cpp).
  for (const char* table : {"ride_hailing_invoices", "ride_hailing_itineraries", "ride_hailing_trips"})
    if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='" + std::string(table) + "'"))
      return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_deleted_at ON ride_hailing_invoices(deleted_at)",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_invoice_date ON ride_hailing_invoices(invoice_date)",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_odd_date ON ride_hailing_invoices(invoice_date) "
           "WHERE invoice_date IS NOT NULL AND invoice_date NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_deleted_at ON ride_hailing_itineraries(deleted_at)",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_amount_value "
           "ON ride_hailing_itineraries(CAST(total_amount AS REAL))",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_odd_amount ON ride_hailing_itineraries(total_amount) "
           "WHERE total_amount IS NULL OR total_amount = '' OR total_amount GLOB '*[^0-9.]*' "
           "OR total_amount GLOB '*.*.*'",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_trips_itinerary_ids ON ride_hailing_trips(related_itinerary_ids)",
           "CREATE INDEX IF NOT EXISTS idx_ride_hailing_trips_odd_itinerary_ids "
           "ON ride_hailing_trips(related_itinerary_ids) WHERE related_itinerary_ids IS NOT NULL AND "
           "(length(related_itinerary_ids) != 36 OR related_itinerary_ids GLOB '*[^0-9a-f-]*')",
       })
    if (auto r = conn.exec(sql); !r) return r;
  // Linking a hotel document looks up stays by their exact hotel name, and
  // moving invoices into a stay reads the invoices dated in its window
  // (bench/stay_linking, bench/hotel_invoice_linking); the partial index holds
  // the invoices whose date is not in the plain form (hotel_stay/invoice_migration.cpp).
  for (const char* table : {"hotel_stays", "hotel_invoices"})
    if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='" + std::string(table) + "'"))
      return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_hotel_name ON hotel_stays(hotel_name_cn)",
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_invoice_day ON hotel_invoices(substr(invoice_date, 1, 10))",
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_odd_date ON hotel_invoices(invoice_date) "
           "WHERE NOT ( invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' )",
       })
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

StepResult add_same_amount_speed_indexes(Connection& conn) {
  // Linking a folio looks for the hotel invoice of the folio's amount. Totals
  // made only of digits, dots, commas, blanks and currency signs are found by
  // their value (the signs, commas and blanks dropped); the partial index holds
  // every other form, which the reader judges row by row as before
  // (bench/stay_linking, hotel_stay/stay_matching.cpp). The expressions are the
  // reader's own texts.
  // An old layout without the column has nothing to index.
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = 'total_amount'")) return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_amount_value ON hotel_invoices(" KVR_INVOICE_AMOUNT_VALUE
           ") WHERE " KVR_VALUED_AMOUNT_CONDITION,
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_odd_amount ON hotel_invoices(total_amount) "
           "WHERE total_amount GLOB '" KVR_ODD_AMOUNT_GLOB "'",
       })
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

StepResult add_statistics_anomaly_speed_index(Connection& conn) {
  // The anomaly check asks first whether any two hotel invoices share a code
  // number, which a walk of this index answers; without it every check ran
  // the grouped duplicate statement, a join and sort of every invoice
  // (bench/etl, 100,000 tickets), although a group is rare: the live codes
  // are unique.
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = 'invoice_code_number'"))
    return {};
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_code_number ON hotel_invoices(invoice_code_number)");
}

StepResult add_stay_member_list_speed_indexes(Connection& conn) {
  // Linking a folio asks which live stays mention it or hold an invoice, by a
  // substring test on the member lists that no index can answer. These hold
  // just the lists of the live stays that have one, so those tests read them
  // instead of every stay row, soft-deleted ones included
  // (bench/stay_linking, hotel_stay/folio_linking.cpp, stay_repository.cpp,
  // invoice_migration.cpp). deleted_at (NULL in every entry) is a column too,
  // so that a test naming it reads the index alone. The readers leave the
  // choice to the planner: without these they answer the same, only slower.
  for (const char* column : {"related_invoice_ids", "related_folio_ids", "deleted_at"})
    if (!probe_present(conn, std::string("SELECT 1 FROM pragma_table_info('hotel_stays') WHERE name = '") + column +
                                 "'"))
      return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_live_invoice_lists ON hotel_stays(related_invoice_ids, deleted_at) "
           "WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL",
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_live_folio_lists ON hotel_stays(related_folio_ids, deleted_at) "
           "WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL",
       })
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

StepResult add_hotel_invoice_number_speed_index(Connection& conn) {
  // The hotel invoice save looks for the live invoice of the same trimmed
  // number and code (db/invoice_identity.h); a number stored with blanks must
  // be found too, which the plain number index cannot answer, so without this
  // every save read every invoice (bench/stay_linking).
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = 'invoice_number'"))
    return {};
  return conn.exec(trimmed_number_index_sql(InvoiceTable::Hotel));
}

StepResult rekey_numberless_invoices(Connection& conn) {
  // An invoice whose number OCR missed held the key "<code>_", so a second one
  // of the same code took the first one's row over (or could not be saved).
  for (std::string_view index : {"idx_hotel_invoices_code_number_unique",
                                 "idx_ride_hailing_invoices_code_number_unique",
                                 "idx_dining_invoices_code_number_unique"})
    if (auto r = rewrite_invoice_key_index(conn, index, invoice_number_not_blank_condition()); !r) return r;
  // The ride-hailing save and the duplicate check find invoices by trimmed
  // number as the hotel save does (version 46), which the plain number
  // indexes cannot answer.
  const std::pair<std::string_view, InvoiceTable> kTables[] = {{"ride_hailing_invoices", InvoiceTable::RideHailing},
                                                               {"dining_invoices", InvoiceTable::Dining}};
  for (auto [table, which] : kTables) {
    if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = 'invoice_number'", table)))
      continue;
    if (auto r = conn.exec(trimmed_number_index_sql(which)); !r) return r;
  }
  return {};
}

StepResult add_hotel_line_money_speed_index(Connection& conn) {
  // Every trip and period total reads the hotel invoice lines' invoice ids
  // and amounts (all of them for the stay book, a date range for a period);
  // the line-type indexes hold neither, so each line was a second lookup in
  // the wide table, most of the statistics commands' time (bench/etl).
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='dwd_ticket_fact'")) return {};
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_line_biz_money ON dwd_ticket_fact(line_type, biz_start_date, "
      "source_id, amount)");
}

StepResult add_archive_email_completeness(Connection& conn) {
  // A skip run leaves out complete mails only. Rows from before are taken
  // as complete where their run got through the server and the mail either
  // yields no ticket (no ticket type) or has a ticket row, live or deleted
  // (a ticket the user deleted is a part done, not one missing); a ticket
  // mail stored with no ticket row proves nothing (a write that failed, a
  // link that was down) and is fetched once more, its saved files reused.
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_emails'")) return {};
  // Once the column is there, the marks are the runs' own: never redone.
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'is_complete'")) return {};
  if (auto r = conn.exec("ALTER TABLE archive_emails ADD COLUMN is_complete INTEGER NOT NULL DEFAULT 0"); !r) return r;
  // A layout older than the columns the proof reads marks nothing: its mails
  // are fetched once more.
  for (const char* probe : {"SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'ticket_type'",
                            "SELECT 1 FROM pragma_table_info('archive_details') WHERE name = 'server_status'",
                            "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'deleted_at'"})
    if (!probe_present(conn, probe)) return {};
  return conn.exec(
      "UPDATE archive_emails SET is_complete = 1 WHERE deleted_at IS NULL AND detail_id IN "
      "(SELECT detail_id FROM archive_details WHERE server_status = 'completed') AND (ticket_type IS NULL OR "
      "EXISTS (SELECT 1 FROM archive_tickets t WHERE t.email_record_id = archive_emails.email_record_id))");
}

StepResult add_archive_email_content_digest(Connection& conn) {
  // Rows from before have none: they are told apart by their files, or not at all.
  if (probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'content_digest'")) return {};
  return conn.exec("ALTER TABLE archive_emails ADD COLUMN content_digest TEXT");
}

StepResult add_archive_email_link_outcomes(Connection& conn) {
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_emails'")) return {};
  // Once the table is there, its rows are the runs' own: never redone.
  if (probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_email_links'")) return {};
  // link_url '' with outcome 'before' stands for every link of a mail stored
  // before outcomes were kept; times are milliseconds since the epoch.
  if (auto r = conn.exec(
          "CREATE TABLE archive_email_links ("
          "email_record_id TEXT NOT NULL REFERENCES archive_emails(email_record_id) ON DELETE CASCADE, "
          "link_url TEXT NOT NULL, "
          "outcome TEXT NOT NULL CHECK(outcome IN ('saved', 'final', 'retry', 'given_up', 'before')), "
          "local_path TEXT, failure_text TEXT, failed_tries INTEGER NOT NULL DEFAULT 0, "
          "first_failed_at INTEGER, last_tried_at INTEGER, "
          "PRIMARY KEY (email_record_id, link_url)) WITHOUT ROWID");
      !r)
    return r;
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'links_retry_at'"))
    if (auto r = conn.exec("ALTER TABLE archive_emails ADD COLUMN links_retry_at INTEGER"); !r) return r;
  // A mail from before is marked only where it was complete: no link of it
  // was left failing then. Whether a link of it gave a ticket is read when
  // the mail is fetched again, from its tickets' names.
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'is_complete'") ||
      !probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'ticket_type'"))
    return {};
  return conn.exec(
      "INSERT INTO archive_email_links (email_record_id, link_url, outcome) "
      "SELECT email_record_id, '', 'before' FROM archive_emails "
      "WHERE deleted_at IS NULL AND is_complete = 1 AND ticket_type IS NOT NULL");
}

namespace {

// The file of the mail's ticket (live, else deleted) whose file name is the
// one `path` ends in; nullopt when the mail has none.
std::expected<std::optional<std::string>, std::string> mail_ticket_file_named(Connection& conn,
                                                                             const std::string& email_record_id,
                                                                             const std::string& path) {
  const auto name = std::filesystem::path(path).filename();
  if (name.empty()) return std::nullopt;
  auto st = conn.prepare(
      "SELECT local_path FROM archive_tickets WHERE email_record_id = ?1 AND local_path IS NOT NULL "
      "ORDER BY deleted_at IS NOT NULL, ticket_record_id");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, email_record_id); !b) return std::unexpected(b.error());
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    std::string file = st->column_text_or_empty(0);
    if (std::filesystem::path(file).filename() == name) return file;
  }
}

// The link becomes a try that may pass, due at the next run, and its mail
// is fetched again; the mail's other links keep their outcomes.
StepResult reopen_link(Connection& conn, const std::string& email_record_id, const std::string& url,
                       const std::string& why) {
  if (auto r = conn.execute(
          "UPDATE archive_email_links SET outcome = 'retry', local_path = NULL, failure_text = ?3, failed_tries = 0, "
          "first_failed_at = NULL, last_tried_at = NULL WHERE email_record_id = ?1 AND link_url = ?2",
          email_record_id, url, why);
      !r)
    return r;
  return conn.execute("UPDATE archive_emails SET is_complete = 0, links_retry_at = NULL WHERE email_record_id = ?1",
                      email_record_id);
}

}  // namespace

StepResult reopen_links_saved_without_file(Connection& conn) {
  // A `saved` outcome names the file its link gave. One that names none, or
  // a file that is gone and that no ticket names, was written for a link
  // that gave nothing (a failed download taken for a done one), and no run
  // would ask it again: it becomes a try that may pass, due at once, and its
  // mail is fetched again by the next run. Its other links keep their
  // outcomes, so only this link is asked. A path that does not open but
  // whose file name a ticket of the mail has is that ticket's file spelt by
  // another way to the data folder (an earlier start re-spelt the tickets'
  // paths but not the links'): it names that file and stays saved, so the
  // link is never asked again (a ticket deleted stays so).
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_email_links'")) return {};
  struct Saved {
    std::string email_record_id, url;
    std::optional<std::string> path;
  };
  std::vector<Saved> saved;
  {
    auto st = conn.prepare("SELECT email_record_id, link_url, local_path FROM archive_email_links WHERE outcome = 'saved'");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      saved.push_back({st->column_text_or_empty(0), st->column_text_or_empty(1), st->column_text(2)});
    }
  }
  for (const auto& link : saved) {
    if (link.path && !link.path->empty()) {
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::path(*link.path), ec) || ec) continue;
      auto named = conn.query_int64("SELECT COUNT(*) FROM (SELECT 1 FROM archive_tickets WHERE local_path = ?1 LIMIT 1)",
                                    *link.path);
      if (!named) return std::unexpected(named.error());
      if (named->value_or(0) > 0) continue;
      auto ticket = mail_ticket_file_named(conn, link.email_record_id, *link.path);
      if (!ticket) return std::unexpected(ticket.error());
      if (*ticket) {
        if (auto r = conn.execute(
                "UPDATE archive_email_links SET local_path = ?3 WHERE email_record_id = ?1 AND link_url = ?2",
                link.email_record_id, link.url, **ticket);
            !r)
          return r;
        continue;
      }
    }
    if (auto r = reopen_link(conn, link.email_record_id, link.url, "链接此前未取得文件"); !r) return r;
  }
  return {};
}

StepResult reopen_links_saved_as_copies(Connection& conn) {
  // A link whose download was taken for a copy of one of its mail's tickets
  // kept that ticket's file as its outcome, and its own file went. The
  // earlier judge took a folio, an itinerary or a red reversal that printed
  // an invoice's number for that invoice, so such an outcome may stand for
  // a document that was never kept: the link is asked once more and its
  // file judged again. A copy's outcome names a file the link did not give:
  // one not named as a mail's file (an unpacked entry), an attachment's
  // (numbered below the mail's saved attachments; a link's file is numbered
  // past all of them), or one that another link of the mail names too.
  for (const char* probe : {"SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_email_links'",
                            "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'links_retry_at'",
                            "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'email_uid'",
                            "SELECT 1 FROM pragma_table_info('archive_emails') WHERE name = 'downloaded_attachment_count'"})
    if (!probe_present(conn, probe)) return {};
  struct Saved {
    std::string email_record_id, url, path, mail_id;
    std::int64_t attachments = 0;
  };
  std::vector<Saved> saved;
  {
    auto st = conn.prepare(
        "SELECT l.email_record_id, l.link_url, l.local_path, e.email_uid, IFNULL(e.downloaded_attachment_count, 0) "
        "FROM archive_email_links l JOIN archive_emails e ON e.email_record_id = l.email_record_id "
        "WHERE l.outcome = 'saved' AND l.link_url <> '' AND IFNULL(l.local_path, '') <> ''");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      saved.push_back({st->column_text_or_empty(0), st->column_text_or_empty(1), st->column_text_or_empty(2),
                       st->column_text_or_empty(3), st->column_int64(4).value_or(0)});
    }
  }
  // Every outcome is judged before any is changed: of two links naming one
  // file, either may be the copy, and both are asked.
  std::vector<const Saved*> copies;
  for (const auto& link : saved) {
    const auto n = attachment_downloader::mail_file_sequence(std::filesystem::path(link.path).filename().string(),
                                                             link.mail_id);
    bool copy = !n || *n < static_cast<std::uint64_t>(std::max<std::int64_t>(link.attachments, 0));
    if (!copy) {
      auto shared = conn.query_int64(
          "SELECT COUNT(*) FROM archive_email_links WHERE email_record_id = ?1 AND link_url <> ?2 AND "
          "outcome = 'saved' AND local_path = ?3",
          link.email_record_id, link.url, link.path);
      if (!shared) return std::unexpected(shared.error());
      copy = shared->value_or(0) > 0;
    }
    if (copy) copies.push_back(&link);
  }
  for (const Saved* link : copies)
    if (auto r = reopen_link(conn, link->email_record_id, link->url, "链接的文件此前被当作已有票据的副本"); !r) return r;
  return {};
}

StepResult add_unusual_invoice_date_speed_index(Connection& conn) {
  // Moving invoices into a stay reads the hotel invoices dated in its window:
  // plain dates through the index of their day, "YYYY年MM月DD日" through a
  // range of the odd-date index (both sort by date). Only the dates of other
  // forms must be read whatever the window; without this index that meant
  // every odd-dated invoice on every folio link (bench/relink).
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = 'invoice_date'"))
    return {};
  return conn.exec("CREATE INDEX IF NOT EXISTS idx_hotel_invoices_unusual_date ON hotel_invoices(invoice_date) WHERE "
                   KVR_UNUSUAL_INVOICE_DATE_CONDITION);
}

namespace {

// The indexes `sqls` create on `table`, where the table has every column of
// `columns`; a table lacking one gets none of them, and the step succeeds.
StepResult indexes_where_columns(Connection& conn, std::string_view table,
                                 std::initializer_list<const char*> columns,
                                 std::initializer_list<std::string_view> sqls) {
  for (const char* column : columns)
    if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = '{}'", table, column)))
      return {};
  for (std::string_view sql : sqls)
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

}  // namespace

StepResult add_single_member_list_speed_indexes(Connection& conn) {
  // Relinking a folio asks which live stays list it, and which hold each
  // invoice it may take. The indexes of step 45 hold every live list, so each
  // question tested them all: per folio the cost grew with the database
  // (bench/relink). Nearly every list holds one id alone: those are found by
  // their value (invoice lists in ASCII case or not, for the LIKE readers),
  // and the few other lists are tested apart (hotel_stay/member_lists.cpp).
  // The conditions are db/stay_list_sql.h's, spelt as the readers spell them.
  return indexes_where_columns(
      conn, "hotel_stays", {"related_invoice_ids", "related_folio_ids", "deleted_at", "hotel_name_cn"},
      {
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_single_invoice_ids ON hotel_stays(related_invoice_ids "
           "COLLATE NOCASE, hotel_name_cn, deleted_at) WHERE deleted_at IS NULL AND "
           KVR_SINGLE_ID_LIST("related_invoice_ids"),
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_other_invoice_lists ON hotel_stays(hotel_name_cn, "
           "related_invoice_ids, deleted_at) WHERE deleted_at IS NULL AND "
           KVR_NOT_SINGLE_ID_LIST("related_invoice_ids"),
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_single_folio_ids ON hotel_stays(related_folio_ids, deleted_at) "
           "WHERE deleted_at IS NULL AND " KVR_SINGLE_ID_LIST("related_folio_ids"),
           "CREATE INDEX IF NOT EXISTS idx_hotel_stays_other_folio_lists ON hotel_stays(related_folio_ids, deleted_at) "
           "WHERE deleted_at IS NULL AND " KVR_NOT_SINGLE_ID_LIST("related_folio_ids"),
      });
}

StepResult add_unvalued_amount_window_speed_indexes(Connection& conn) {
  // The stay window read takes from the invoices of the window only those a
  // folio's amounts cannot rule out: the ones whose total is not a plain
  // number (NULL or of another form), read through the first two indexes by
  // day or by "YYYY年MM月DD日", and the ones of a folio's value, found in the
  // third with their dates (it takes over step 43's value index). Without
  // them every invoice of the window was read and tested on every folio link,
  // which grew with the invoices per day (bench/relink).
  for (const char* column : {"invoice_date", "total_amount"})
    if (!probe_present(conn, std::string("SELECT 1 FROM pragma_table_info('hotel_invoices') WHERE name = '") + column +
                                 "'"))
      return {};
  for (std::string_view sql : {
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_unvalued_day ON hotel_invoices(substr(invoice_date, 1, 10)) "
           "WHERE " KVR_UNVALUED_AMOUNT_CONDITION,
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_unvalued_date ON hotel_invoices(invoice_date) "
           "WHERE " KVR_UNVALUED_AMOUNT_CONDITION,
           // The value with the date (and the total, so that no row is read):
           // the window's invoices of one value without their rows.
           "CREATE INDEX IF NOT EXISTS idx_hotel_invoices_value_date ON hotel_invoices(" KVR_INVOICE_AMOUNT_VALUE
           ", invoice_date, total_amount) WHERE " KVR_VALUED_AMOUNT_CONDITION,
           // It serves every read of step 43's value index, which each save
           // of an invoice would otherwise keep up as well.
           "DROP INDEX IF EXISTS idx_hotel_invoices_amount_value",
       })
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

// The step that lets a re-clustering remove the trips it replaced: the table
// of trip rows a re-clustering soft-deleted, the table of texts naming a
// trip, and both filled in for what is already stored.
namespace {

// Records the trips that the stored rows of `table` name, `columns` being
// its id column and then its text columns.
StepResult record_stored_trip_references(Connection& conn, std::string_view table,
                                         std::initializer_list<std::string_view> columns) {
  if (!probe_present(conn, fmt::format("SELECT 1 FROM sqlite_master WHERE type='table' AND name='{}'", table)))
    return {};
  std::string list;
  for (std::string_view c : columns) {
    if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = '{}'", table, c)))
      continue;  // a column an old layout lacks names nothing
    if (!list.empty()) list += ", ";
    list += c;
  }
  if (list.empty()) return {};
  auto st = conn.prepare(fmt::format("SELECT {} FROM {}", list, table));
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    const auto id = st->column_text(0);
    if (!id) continue;
    std::vector<std::string> texts;
    for (int i = 1; i < st->column_count(); ++i)
      if (auto t = st->column_text(i)) texts.push_back(std::move(*t));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    if (auto r = record_trip_references(conn, trip_reference_holder(table, *id), views); !r) return r;
  }
}

}  // namespace

StepResult add_trip_cluster_retirement(Connection& conn) {
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='trip_clusters'")) return {};
  // Once the tables are there, their rows are the program's own: never redone.
  if (probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='retired_trip_clusters'")) return {};
  for (std::string_view sql : {
           "CREATE TABLE IF NOT EXISTS trip_cluster_references (cluster_id TEXT NOT NULL, holder TEXT NOT NULL, "
           "PRIMARY KEY (cluster_id, holder)) WITHOUT ROWID",
           "CREATE TABLE retired_trip_clusters (cluster_id TEXT PRIMARY KEY) WITHOUT ROWID",
       })
    if (auto r = conn.exec(sql); !r) return r;
  for (const char* column : {"deleted_at", "created_at", "summary_text", "summary_embedding"})
    if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('trip_clusters') WHERE name = '{}'", column)))
      return {};
  // A dead row is a re-clustering's when a new round of trips was written
  // right after it died: a re-clustering soft-deletes every live trip with
  // one time and writes the new ones at once. Anything else (a row deleted
  // by hand, a run that found no trip, times of another form) is kept as a
  // deletion of the user's. The rounds are few, so their times are compared
  // as two small distinct sets.
  if (auto r = conn.exec(
          "WITH rounds(t) AS MATERIALIZED (SELECT DISTINCT deleted_at FROM trip_clusters WHERE deleted_at IS NOT NULL), "
          "created(c) AS MATERIALIZED (SELECT DISTINCT created_at FROM trip_clusters WHERE created_at IS NOT NULL), "
          "replaced(t) AS (SELECT t FROM rounds WHERE EXISTS (SELECT 1 FROM created WHERE c >= t AND "
          "c <= datetime(t, '+60 seconds'))) "
          "INSERT INTO retired_trip_clusters (cluster_id) SELECT cluster_id FROM trip_clusters "
          "WHERE cluster_id IS NOT NULL AND deleted_at IN (SELECT t FROM replaced)");
      !r)
    return r;
  // Their summaries and embeddings are derived and no reader reads a dead
  // trip's.
  if (auto r = conn.exec(
          "UPDATE trip_clusters SET summary_text = NULL, summary_embedding = NULL WHERE cluster_id IN "
          "(SELECT cluster_id FROM retired_trip_clusters) AND (summary_text IS NOT NULL OR summary_embedding IS NOT "
          "NULL)");
      !r)
    return r;
  // What the user kept before references were recorded names its trips too.
  if (auto r = record_stored_trip_references(
          conn, "conversation_messages", {"message_id", "content", "sources_json", "structured_data_json", "metadata_json"});
      !r)
    return r;
  return record_stored_trip_references(conn, "intent_query_log",
                                       {"query_id", "query_text", "slots_json", "response_text", "plan_fingerprint"});
}

StepResult add_folio_value_dates_speed_indexes(Connection& conn) {
  // A hotel invoice looks for the stays holding a live folio of its amount
  // whose dates take its date. That read went through every stay with folios
  // and each of their folios, so each new invoice cost more the more stays
  // were stored (bench/archive_run). The folios are found by their total's
  // value and check-out day instead, and the few of other forms read apart
  // (db/folio_amount_sql.h).
  return indexes_where_columns(
      conn, "hotel_folios", {"total_amount", "check_in_date", "check_out_date", "deleted_at"},
      {
          "CREATE INDEX IF NOT EXISTS idx_hotel_folios_value_dates ON hotel_folios(" KVR_INVOICE_AMOUNT_VALUE
          ", check_out_date, check_in_date) WHERE " KVR_FOLIO_VALUE_DATES_CONDITION,
          "CREATE INDEX IF NOT EXISTS idx_hotel_folios_unusual_totals ON hotel_folios(check_out_date) WHERE "
          KVR_FOLIO_UNUSUAL_CONDITION,
      });
}

StepResult add_period_reads_speed_indexes(Connection& conn) {
  // Two reads went through a whole table for one answer, so that their cost
  // grew with the history stored (bench/data_retrieval). The ticket list of a
  // period shows its folios, dated by check-in: they are sought by their
  // check-in day, and the few of other forms read apart
  // (db/folio_check_in_sql.h). The last visit to a place wants the newest
  // matching trip activity: the activities are walked in that order, their
  // places in the index (db/trip_activity_sql.h). The refresh makes the
  // warehouse's indexes again after each load, this one with them.
  if (auto r = indexes_where_columns(
          conn, "hotel_folios", {"check_in_date", "deleted_at"},
          {
              "CREATE INDEX IF NOT EXISTS idx_hotel_folios_check_in_day ON hotel_folios(" KVR_FOLIO_CHECK_IN_DAY
              ") WHERE " KVR_FOLIO_DAY_CHECK_IN_CONDITION,
              "CREATE INDEX IF NOT EXISTS idx_hotel_folios_other_check_in ON hotel_folios(check_in_date) WHERE "
              KVR_FOLIO_OTHER_CHECK_IN_CONDITION,
          });
      !r)
    return r;
  return indexes_where_columns(
      conn, "dwd_trip_activity",
      {"cluster_id", "activity_date", "end_location", "end_city", "start_location", "start_city"},
      {KVR_ACTIVITY_NEWEST_FIRST_INDEX});
}

StepResult add_ticket_file_keys_and_copies(Connection& conn) {
  // A file re-sent in another mail is known by its bytes (the digest) or by
  // the document's own key, each looked up by its index, never by reading
  // stored files. The copies table names, per mail, its files that another
  // mail's ticket stands for; when that mail goes, its ticket passes to the
  // copy's mail. Additive only: what is stored stays as it is.
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_tickets'")) return {};
  for (const char* column : {"file_digest", "document_key"})
    if (!probe_present(conn, fmt::format("SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = '{}'", column)))
      if (auto r = conn.exec(fmt::format("ALTER TABLE archive_tickets ADD COLUMN {} TEXT", column)); !r) return r;
  if (auto r = conn.exec(
          "CREATE INDEX IF NOT EXISTS idx_archive_tickets_file_digest ON archive_tickets(file_digest) "
          "WHERE file_digest IS NOT NULL;"
          "CREATE INDEX IF NOT EXISTS idx_archive_tickets_document_key ON archive_tickets(document_key) "
          "WHERE document_key IS NOT NULL;"
          "CREATE TABLE IF NOT EXISTS archive_ticket_copies ("
          "email_record_id TEXT NOT NULL REFERENCES archive_emails(email_record_id) ON DELETE CASCADE, "
          "local_path TEXT NOT NULL, "
          "ticket_record_id TEXT NOT NULL REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE, "
          "ticket_name TEXT NOT NULL, file_digest TEXT, document_key TEXT, "
          "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
          "PRIMARY KEY (email_record_id, local_path));"
          "CREATE INDEX IF NOT EXISTS idx_archive_ticket_copies_ticket ON archive_ticket_copies(ticket_record_id);");
      !r)
    return r;
  return {};
}

StepResult add_ticket_deleted_by(Connection& conn) {
  // Who deleted a ticket decides whether the same document arriving again
  // stays deleted: the user's delete holds wherever the document comes from,
  // one by a run's deletion or a duplicate check never. Deletes made before
  // this step are told apart by nothing; they are marked 'unknown' and read
  // as they were read before (a ticket deleted in a mail that stays).
  if (!probe_present(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='archive_tickets'")) return {};
  if (!probe_present(conn, "SELECT 1 FROM pragma_table_info('archive_tickets') WHERE name = 'deleted_by'")) {
    if (auto r = conn.exec("ALTER TABLE archive_tickets ADD COLUMN deleted_by TEXT"); !r) return r;
    if (auto r = conn.exec("UPDATE archive_tickets SET deleted_by = 'unknown' WHERE deleted_at IS NOT NULL"); !r)
      return r;
  }
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_archive_tickets_deleted_by ON archive_tickets(deleted_by) "
      "WHERE deleted_by IS NOT NULL");
}

}  // namespace kvr::db
