/*
 * Holds the fixed list of commands and finds an entry by name without hashing or allocating. At
 * compile time build_index groups the table's positions by name length, and lengths_in_range
 * proves that the length limits cover every row. At run time find_command first refuses lengths
 * outside the limits, then compares the name only with the rows of its own length. All of it is
 * constant data, so any thread may search it without a lock.
 */
#include "lib/command_table.h"

#include <algorithm>

namespace kvr::lib {

namespace {

// The run mode decides which registration the registry accepts: add refuses the OwnThread row, and
// add_async takes Task rows only. Names must be unique, because a search stops at the first match.
// They are views of string literals, so they stay valid for the whole run, which the registry
// relies on for its map keys. A new row needs kCommandCount raised with it.
constexpr std::array<CommandInfo, kCommandCount> kTable{{
    {"load_tickets", RunMode::Task},
    {"save_tickets", RunMode::Task},
    {"load_servers", RunMode::Task},
    {"save_servers", RunMode::Task},
    {"test_email_connection", RunMode::Task},
    {"fetch_emails", RunMode::Task},
    {"scan_all_servers", RunMode::Task},
    {"scan_and_classify_emails", RunMode::Task},
    {"scan_and_classify_emails_stream", RunMode::Task},
    {"create_archive", RunMode::Task},
    {"export_archive", RunMode::Task},
    {"get_data_directory", RunMode::Task},
    {"get_attachments_directory", RunMode::Task},
    {"download_ticket_email_attachments", RunMode::Task},
    {"batch_download_ticket_attachments", RunMode::Task},
    {"archive_task_with_attachment_download", RunMode::Task},
    {"extract_pdf_content", RunMode::Task},
    {"batch_extract_pdf", RunMode::Task},
    {"extract_pdf_text_only", RunMode::Task},
    {"sync_ocr_runtime_config_from_cloud", RunMode::Task},
    {"get_ocr_runtime_public_config", RunMode::Task},
    {"db_create_archive_record", RunMode::Task},
    {"db_update_archive_statistics", RunMode::Task},
    {"db_complete_archive_task", RunMode::Task},
    {"db_get_archive_record", RunMode::Task},
    {"db_list_archive_records", RunMode::Task},
    {"db_soft_delete_archive_record", RunMode::Task},
    {"db_cleanup_orphan_ride_hailing_records", RunMode::Task},
    {"db_cleanup_orphan_hotel_stays", RunMode::Task},
    {"db_relink_hotel_invoices_to_stays", RunMode::Task},
    {"db_relink_hotel_folios_to_stays", RunMode::Task},
    {"db_get_archive_statistics", RunMode::Task},
    {"db_get_archive_trend_statistics", RunMode::Task},
    {"db_list_tickets", RunMode::Task},
    {"get_ticket_local_paths", RunMode::Task},
    {"db_get_other_ticket_count", RunMode::Task},
    {"db_list_hotel_stays", RunMode::Task},
    {"db_manual_transfer_ticket", RunMode::Task},
    {"db_list_ride_hailing_trips", RunMode::Task},
    {"db_list_flight_tickets", RunMode::Task},
    {"db_list_train_tickets", RunMode::Task},
    {"db_get_ticket_count", RunMode::Task},
    {"db_get_archive_count", RunMode::Task},
    {"db_get_hotel_stay_count", RunMode::Task},
    {"db_get_archive_details", RunMode::Task},
    {"db_get_archive_emails", RunMode::Task},
    {"db_get_archive_tickets", RunMode::Task},
    {"db_delete_ticket", RunMode::Task},
    {"db_delete_tickets", RunMode::Task},
    {"db_delete_hotel_stay", RunMode::Task},
    {"db_delete_ride_hailing_trip", RunMode::Task},
    {"check_archive_emails_in_range", RunMode::Task},
    {"get_auto_scan_date_range", RunMode::Task},
    {"open_file_with_system", RunMode::Task},
    {"read_file_as_base64", RunMode::Task},
    {"save_file_dialog", RunMode::Task},
    {"detect_duplicate_folios", RunMode::Task},
    {"auto_deduplicate_folios", RunMode::Task},
    {"check_duplicate_folios_in_stay", RunMode::Task},
    {"update_ticket_classification", RunMode::Task},
    {"update_ticket_content", RunMode::Task},
    {"get_ticket_edit_history", RunMode::Task},
    {"get_ticket_original_data", RunMode::Task},
    {"check_ticket_duplicate", RunMode::Task},
    {"get_ticket_detail", RunMode::Task},
    {"select_export_directory", RunMode::Task},
    {"export_tickets_command", RunMode::Task},
    {"rag_query", RunMode::Task},
    {"rag_query_stream", RunMode::Task},
    {"cancel_ai_stream", RunMode::AtOnce},
    {"sync_ticket_embeddings", RunMode::Task},
    {"regenerate_all_embeddings", RunMode::Task},
    {"cleanup_deleted_embeddings", RunMode::Task},
    {"resync_all_embeddings", RunMode::Task},
    {"sync_ai_runtime_config_from_cloud", RunMode::Task},
    {"get_ai_config", RunMode::Task},
    {"set_ai_config", RunMode::Task},
    {"get_embedding_status", RunMode::Task},
    {"recluster_all_tickets", RunMode::Task},
    {"get_trip_clusters", RunMode::Task},
    {"get_trip_cluster_detail", RunMode::Task},
    {"ai_insight_query", RunMode::Task},
    {"ai_insight_query_stream", RunMode::Task},
    {"calculate_trip_statistics", RunMode::Task},
    {"run_statistics_etl", RunMode::OwnThread},
    {"calculate_hotel_nights", RunMode::Task},
    {"compare_trip_periods", RunMode::Task},
    {"detect_trip_anomalies", RunMode::Task},
    {"select_import_files", RunMode::Task},
    {"preclassify_files", RunMode::Task},
    {"start_virtual_archive", RunMode::Task},
    {"create_conversation", RunMode::Task},
    {"list_conversations", RunMode::Task},
    {"get_conversation_messages", RunMode::Task},
    {"save_conversation_messages", RunMode::Task},
    {"update_conversation_title", RunMode::Task},
    {"delete_conversation", RunMode::Task},
    {"get_cloud_device_info", RunMode::AtOnce},
    {"get_build_capabilities", RunMode::AtOnce},
}};

// The shortest name in the table, rag_query, has 9 characters.
constexpr std::size_t kMinLength = 9;
// The longest name, db_cleanup_orphan_ride_hailing_records, has 38. A longer new name needs this
// limit raised, which also adds rows to the index.
constexpr std::size_t kMaxLength = 38;

// The table's indexes grouped by name length: a name of another length is
// refused without a comparison, one of a listed length is compared only
// with the names of that length.
struct LengthIndex {
  // The first subscript is the name length itself, so rows 0 to 8 exist but stay empty. Each row
  // has room for the whole table, so no grouping of lengths can overflow it. An unsigned char
  // holds every position, 0 to 98, and would do so up to 255.
  std::array<std::array<unsigned char, kCommandCount>, kMaxLength + 1> slots{};
  // How many slots of each row are filled. Slots past the count are zero, which would read as
  // position 0, so a reader must stop at the count.
  std::array<unsigned char, kMaxLength + 1> counts{};
};

// Walks the table in order, so positions within a row rise. Length 12, for example, begins with 0,
// 1, 2, 3 and 5, since row 4, test_email_connection, has 21 characters.
constexpr LengthIndex build_index() {
  LengthIndex idx{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::size_t len = kTable[i].name.size();
    // The count serves as the next free slot and is raised after use. A name longer than
    // kMaxLength would index past the array, which a constant expression does not allow, so the
    // build stops here.
    idx.slots[len][idx.counts[len]++] = static_cast<unsigned char>(i);
  }
  return idx;
}

// Being constexpr, the index is finished before any code runs, so static initializers elsewhere
// can already call find_command.
constexpr LengthIndex kIndex = build_index();

// Guards the early refusal in find_command: a shorter name would be indexed and yet never found.
// It also catches a kCommandCount larger than the list, since the rows left over have empty names
// of length 0.
constexpr bool lengths_in_range() {
  for (const auto& c : kTable)
    if (c.name.size() < kMinLength || c.name.size() > kMaxLength) return false;
  return true;
}
static_assert(lengths_in_range());

}  // namespace

const std::array<CommandInfo, kCommandCount>& command_table() { return kTable; }

const CommandInfo* find_command(std::string_view name) {
  // Has to come before the subscript below, because the caller's text can have any length,
  // including 0 or more than 38.
  if (name.size() < kMinLength || name.size() > kMaxLength) return nullptr;
  const auto& slots = kIndex.slots[name.size()];
  // For save_servers the row of length 12 is tried at positions 0, 1 and 2, and position 3 matches
  // on the fourth comparison. A length within the limits that no command has gives a count of 0
  // and falls through to null.
  for (std::size_t k = 0; k < kIndex.counts[name.size()]; ++k) {
    const CommandInfo& c = kTable[slots[k]];
    // The pointer leads into the constant table, so callers may keep it and need not free it.
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace kvr::lib
