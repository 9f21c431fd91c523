// Placeholder bodies of the migration steps of versions 7 to 36, so that the
// runner links before the real steps arrive; the real steps replace this file.
#include "db/migration_steps.h"

namespace kvr::db {

// Lets tests that need the real steps skip while these placeholders are linked.
bool migration_steps_are_placeholders() { return true; }

// Version 7 in the runner's table. The empty result is the success value, so the runner goes
// straight on to record the version; the unnamed parameter shows that the connection is left
// untouched.
StepResult migrate_add_itinerary_summary_columns(Connection&) { return {}; }
StepResult migrate_add_dedup_unique_constraints(Connection&) { return {}; }
StepResult migrate_create_flight_tickets(Connection&) { return {}; }
StepResult migrate_add_ticket_edit_history(Connection&) { return {}; }
StepResult migrate_add_edit_history_original_data(Connection&) { return {}; }
StepResult migrate_create_ride_hailing_trip_tables(Connection&) { return {}; }
StepResult migrate_create_ticket_original_data(Connection&) { return {}; }
StepResult migrate_add_rag_tables(Connection&) { return {}; }
StepResult migrate_create_trip_cluster_tables(Connection&) { return {}; }
StepResult migrate_add_trip_clusters_deleted_at(Connection&) { return {}; }
StepResult migrate_add_trip_clusters_summary_text(Connection&) { return {}; }
// Version 19. The one before it in the runner's table, 18, has its work in migrations.cpp, which
// is why the bodies here go from 17 to 19.
StepResult migrate_create_train_and_dining_tables(Connection&) { return {}; }
StepResult migrate_fix_train_ticket_unique_index(Connection&) { return {}; }
StepResult migrate_add_archive_emails_source(Connection&) { return {}; }
StepResult migrate_create_servers_table(Connection&) { return {}; }
StepResult migrate_add_train_refund_flag(Connection&) { return {}; }
StepResult migrate_relax_folio_content_hash_index(Connection&) { return {}; }
StepResult migrate_add_intent_log_plan_columns(Connection&) { return {}; }
StepResult migrate_create_statistics_warehouse(Connection&) { return {}; }
StepResult migrate_drop_stay_links_add_fact_refund_flag(Connection&) { return {}; }
StepResult migrate_add_ticket_fact_detail_columns(Connection&) { return {}; }
StepResult migrate_add_ticket_fact_hotel_name(Connection&) { return {}; }
StepResult migrate_create_trip_activity(Connection&) { return {}; }
StepResult migrate_dedupe_cluster_tickets(Connection&) { return {}; }
StepResult migrate_create_conversation_tables(Connection&) { return {}; }
StepResult migrate_add_message_metadata(Connection&) { return {}; }
// Version 34. Although the name sounds like a check for each start, the runner treats it like the
// other steps and passes over it once 34 or a higher version is recorded.
StepResult ensure_invoice_code_number_triggers(Connection&) { return {}; }
StepResult cleanup_ride_hailing_trip_links(Connection&) { return {}; }
// Version 36, the last step with a body here. The signature has to stay StepResult (Connection&),
// because the runner stores the address of each step in a table of plain function pointers.
StepResult migrate_remove_local_ai_keys(Connection&) { return {}; }

}  // namespace kvr::db
