// The numbered migration steps of versions 7 to 36. Each runs inside the
// migration runner's transaction on the shared connection, probes the
// catalogue before each change, logs nothing and returns the database error of
// its failing statement unchanged.
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::db {

using StepResult = std::expected<void, std::string>;
using util::sqlite::Connection;

StepResult migrate_add_itinerary_summary_columns(Connection& conn);      // 7
StepResult migrate_add_dedup_unique_constraints(Connection& conn);       // 8
StepResult migrate_create_flight_tickets(Connection& conn);              // 9
StepResult migrate_add_ticket_edit_history(Connection& conn);            // 10
StepResult migrate_add_edit_history_original_data(Connection& conn);     // 11
StepResult migrate_create_ride_hailing_trip_tables(Connection& conn);    // 12
StepResult migrate_create_ticket_original_data(Connection& conn);        // 13
StepResult migrate_add_rag_tables(Connection& conn);                     // 14
StepResult migrate_create_trip_cluster_tables(Connection& conn);         // 15
StepResult migrate_add_trip_clusters_deleted_at(Connection& conn);       // 16
StepResult migrate_add_trip_clusters_summary_text(Connection& conn);     // 17
StepResult migrate_create_train_and_dining_tables(Connection& conn);     // 19
StepResult migrate_fix_train_ticket_unique_index(Connection& conn);      // 20
StepResult migrate_add_archive_emails_source(Connection& conn);          // 21
StepResult migrate_create_servers_table(Connection& conn);               // 22
StepResult migrate_add_train_refund_flag(Connection& conn);              // 23
StepResult migrate_relax_folio_content_hash_index(Connection& conn);     // 24
StepResult migrate_add_intent_log_plan_columns(Connection& conn);        // 25
StepResult migrate_create_statistics_warehouse(Connection& conn);        // 26
StepResult migrate_drop_stay_links_add_fact_refund_flag(Connection& conn);  // 27
StepResult migrate_add_ticket_fact_detail_columns(Connection& conn);     // 28
StepResult migrate_add_ticket_fact_hotel_name(Connection& conn);         // 29
StepResult migrate_create_trip_activity(Connection& conn);               // 30
StepResult migrate_dedupe_cluster_tickets(Connection& conn);             // 31
StepResult migrate_create_conversation_tables(Connection& conn);         // 32
StepResult migrate_add_message_metadata(Connection& conn);               // 33
StepResult ensure_invoice_code_number_triggers(Connection& conn);        // 34
StepResult cleanup_ride_hailing_trip_links(Connection& conn);            // 35
StepResult migrate_remove_local_ai_keys(Connection& conn);               // 36
// Steps 37 to 46 add indexes for hot lookups that the tables' keys do not
// serve (see bench/).
StepResult add_speed_indexes(Connection& conn);                          // 37
StepResult add_statistics_speed_indexes(Connection& conn);               // 38
StepResult add_ticket_list_speed_index(Connection& conn);                // 39
StepResult add_deleted_ticket_speed_index(Connection& conn);             // 40
StepResult add_retrieval_speed_indexes(Connection& conn);                // 41
StepResult add_store_speed_indexes(Connection& conn);                    // 42
StepResult add_same_amount_speed_indexes(Connection& conn);              // 43
StepResult add_statistics_anomaly_speed_index(Connection& conn);         // 44
StepResult add_stay_member_list_speed_indexes(Connection& conn);        // 45
StepResult add_hotel_invoice_number_speed_index(Connection& conn);       // 46
// The code keys of the three invoice tables leave out invoices without a
// number (re-created where an older form is stored), and the ride-hailing and
// dining invoices get the trimmed-number index the hotel ones have.
StepResult rekey_numberless_invoices(Connection& conn);                  // 47
// The hotel invoice lines' ids and amounts, as the trip totals read them.
StepResult add_hotel_line_money_speed_index(Connection& conn);           // 48
StepResult add_archive_email_completeness(Connection& conn);             // 49
// A digest of each archived mail's content, kept from now on: what tells a
// mail from its twins where its row has no file to compare.
StepResult add_archive_email_content_digest(Connection& conn);           // 50
// Each link of an archived mail keeps its outcome (the file it gave, its
// final failure, or its failing tries), and a mail waiting only for links
// keeps when the next of them is due; a complete ticket mail from before
// gets the mark that its links were taken up then.
StepResult add_archive_email_link_outcomes(Connection& conn);            // 51
// Hotel invoices dated in neither sorted form, for the stay window read.
StepResult add_unusual_invoice_date_speed_index(Connection& conn);        // 52
// Live stays' member lists holding one id alone, by that id, and the other
// lists apart, for the reads of the stays that hold a folio or an invoice.
StepResult add_single_member_list_speed_indexes(Connection& conn);       // 53
// Hotel invoices whose total is no plain number, by day and by date, for the
// stay window read.
StepResult add_unvalued_amount_window_speed_indexes(Connection& conn);   // 54
StepResult add_trip_cluster_retirement(Connection& conn);                // 55
// Live hotel folios by their total's value and dates, and those of other
// forms apart, for the stays a hotel invoice's amount and date may join.
StepResult add_folio_value_dates_speed_indexes(Connection& conn);        // 56
// A link kept as `saved` without the file it gave (none named, or one gone
// that no ticket names) is a try that may pass, due at the next run, and its
// mail is fetched again.
StepResult reopen_links_saved_without_file(Connection& conn);            // 57
// Live hotel folios by check-in day, and those whose check-in has another
// form apart, for the folios of a period; trip activities in the last
// visit's order with the places it tests.
StepResult add_period_reads_speed_indexes(Connection& conn);             // 58
// A link kept as `saved` with another ticket's file (its download taken for
// a copy: an attachment's file, or one another link names too) is asked
// once more at the next run and its file judged again.
StepResult reopen_links_saved_as_copies(Connection& conn);               // 59
// Archive tickets keep their file's digest and the document's own key, and
// a mail keeps the files it holds that are another mail's ticket (its
// copies of that ticket). Older tickets' digests are filled afterwards, in
// the background, never here.
StepResult add_ticket_file_keys_and_copies(Connection& conn);            // 60
// Archive tickets record who deleted them: 'user' for the user's delete,
// which a document arriving again follows (it stays deleted), none for a
// delete by a run's deletion or a duplicate check. Tickets deleted before
// are 'unknown' and are read as before: deleted in a mail that stays.
StepResult add_ticket_deleted_by(Connection& conn);                      // 61

// Presence probe: true exactly when `sql` returns a row; a failing probe is
// absent. Shared by the runner's inline versions and the steps.
bool probe_present(Connection& conn, const std::string& sql);

// ---- Catalogue helpers of the steps ----------------------------------------

// Whether `table` has a column `invoice_code_number`; false for a name that is
// not a plain identifier (no query then). Never fails.
bool has_invoice_code_number_column(Connection& conn, std::string_view table);
// Sets `invoice_code_number` = code || '_' || number (NULL as '') on every row
// of `table`; succeeds untouched for a name that is not a plain identifier.
StepResult backfill_invoice_code_number(Connection& conn, std::string_view table);
// Whether a trigger of this name exists; a failing probe answers false.
bool trigger_exists(Connection& conn, std::string_view name);

// Runs the table's version-1 statement batch when the table probe finds it absent.
StepResult ensure_table(Connection& conn, std::string_view table);
// Adds `column` (declared `declaration`) to `table` when the column probe
// finds it absent. Names are this code's constants, never input.
StepResult ensure_column(Connection& conn, std::string_view table, std::string_view column,
                         std::string_view declaration);

}  // namespace kvr::db
