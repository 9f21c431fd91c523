/*
 * Keeps the row that tracks one server's share of an archive run. A row is inserted as running
 * with empty counters, and the id answered then is what the completing update needs to fill in the
 * end time, status and totals. Both writes go through run_store_operation, which is given the
 * message prefix for failures. Reading is separate: a row is mapped by column name into the
 * struct, which is then turned into JSON.
 */
#include "archive_record_service/archive_details.h"

#include "archive_record_service/row_fields.h"
#include "util/clock.h"

namespace kvr::archive_record_service {

// The caller has to keep the answered id, because completion finds the row by it alone.
StoreResult<std::string> create_archive_detail(std::string archive_id, std::string server_name,
                                               std::string email_address) {
  // Without a database the call fails here, before a start time is taken or an operation begun.
  if (!db::database_manager()) return std::unexpected(std::string(kDatabaseNotInitialized));
  // Taken once, outside the operation's body, so the start time is that of the call and not of the
  // moment the write gets its turn.
  std::string start = util::Clock::local_now();
  return run_store_operation("创建归档明细失败: ", [&](Connection& conn) -> RowResult<std::string> {
    std::string id = new_record_id();
    // End time and error message start as NULL and the six counters as 0. deleted_at and
    // created_at are not named, so the table's defaults fill them.
    auto r = conn.execute(
        "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time, "
        "server_task_end_time, server_total_email_count, server_ticket_email_count, "
        "server_non_ticket_email_count, server_attachment_count, server_downloaded_count, "
        "server_ocr_api_call_count, server_status, error_message) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        id, archive_id, server_name, email_address, start, std::nullopt, 0, 0, 0, 0, 0, 0, "running", std::nullopt);
    if (!r) return std::unexpected(r.error());
    return id;
  });
}

// The update does not look at the row's present status, so completing a row twice overwrites the
// first end time, status and counters. An absent message writes NULL and clears one stored
// earlier. The status text is stored as given, without a check against the known values.
StoreResult<void> complete_archive_detail(const std::string& detail_id, std::int32_t server_total_email_count,
                                          std::int32_t server_ticket_email_count,
                                          std::int32_t server_non_ticket_email_count,
                                          std::int32_t server_attachment_count, std::int32_t server_downloaded_count,
                                          const std::string& server_status, const OptText& error_message) {
  return run_store_operation("完成归档明细失败: ", [&](Connection& conn) {
    // The start time stays untouched and is local, while this end time is UTC, so a duration needs
    // a conversion first. At UTC+8, a run from 10:00 to 10:05 is stored as 10:00 and 02:05.
    return conn.execute(
        "UPDATE archive_details SET server_task_end_time = CURRENT_TIMESTAMP, server_status = ?1, "
        "error_message = ?2, server_total_email_count = ?3, server_ticket_email_count = ?4, "
        "server_non_ticket_email_count = ?5, server_attachment_count = ?6, server_downloaded_count = ?7, "
        "server_ocr_api_call_count = ?8 WHERE detail_id = ?9",
        server_status, error_message, server_total_email_count, server_ticket_email_count,
        server_non_ticket_email_count, server_attachment_count, server_downloaded_count, 0, detail_id);
  });
}

// Columns are found by name, so the order of the SELECT does not matter, but the names must match
// the table's.
RowResult<ArchiveDetail> map_archive_detail_row(const util::sqlite::Statement& st) {
  ArchiveDetail d;
  FieldReader f(st);
  f.text(d.detail_id, "detail_id");
  f.text(d.archive_id, "archive_id");
  f.text(d.server_name, "server_name");
  f.text(d.email_address, "email_address");
  f.text(d.server_task_start_time, "server_task_start_time");
  f.text(d.server_task_end_time, "server_task_end_time");
  f.i32(d.server_total_email_count, "server_total_email_count");
  f.i32(d.server_ticket_email_count, "server_ticket_email_count");
  f.i32(d.server_non_ticket_email_count, "server_non_ticket_email_count");
  f.i32(d.server_attachment_count, "server_attachment_count");
  f.i32(d.server_downloaded_count, "server_downloaded_count");
  f.i32(d.server_ocr_api_call_count, "server_ocr_api_call_count");
  f.text(d.server_status, "server_status");
  f.text(d.error_message, "error_message");
  f.text(d.deleted_at, "deleted_at");
  f.text(d.created_at, "created_at");
  // The single reads above are not checked one by one; only here is the row answered as a value or
  // an error, so a new field has to be read before this line.
  return f.done(std::move(d));
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the
// output. Fields that may be absent go through opt_json; the others are written directly. A new
// field in the struct appears in the output only when it is added here.
nlohmann::ordered_json to_json(const ArchiveDetail& d) {
  nlohmann::ordered_json j;
  j["detailId"] = opt_json(d.detail_id);
  j["archiveId"] = d.archive_id;
  j["serverName"] = d.server_name;
  j["emailAddress"] = d.email_address;
  j["serverTaskStartTime"] = d.server_task_start_time;
  j["serverTaskEndTime"] = opt_json(d.server_task_end_time);
  j["serverTotalEmailCount"] = d.server_total_email_count;
  j["serverTicketEmailCount"] = d.server_ticket_email_count;
  j["serverNonTicketEmailCount"] = d.server_non_ticket_email_count;
  j["serverAttachmentCount"] = d.server_attachment_count;
  j["serverDownloadedCount"] = d.server_downloaded_count;
  j["serverOcrApiCallCount"] = d.server_ocr_api_call_count;
  j["serverStatus"] = d.server_status;
  j["errorMessage"] = opt_json(d.error_message);
  j["deletedAt"] = opt_json(d.deleted_at);
  j["createdAt"] = opt_json(d.created_at);
  return j;
}

}  // namespace kvr::archive_record_service
