// Per-server details of an archive run: one `archive_details` row per mail
// server that a run works on, created "running" and completed with counters.
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kvr::archive_record_service {

struct ArchiveDetail {
  OptText detail_id;
  std::string archive_id;
  std::string server_name;
  std::string email_address;
  std::string server_task_start_time;  // local time of creation
  OptText server_task_end_time;        // UTC (CURRENT_TIMESTAMP) at completion
  std::int32_t server_total_email_count = 0;
  std::int32_t server_ticket_email_count = 0;
  std::int32_t server_non_ticket_email_count = 0;
  std::int32_t server_attachment_count = 0;
  std::int32_t server_downloaded_count = 0;
  std::int32_t server_ocr_api_call_count = 0;
  std::string server_status;  // "running", "completed" or "failed"
  OptText error_message;
  OptText deleted_at;
  OptText created_at;
};

// Creates a running detail of `archive_id`; answers the new detail id.
StoreResult<std::string> create_archive_detail(std::string archive_id, std::string server_name,
                                               std::string email_address);
// Completes a detail: end time now (UTC), status, message, five counters; the
// OCR call count is always written 0. An unknown id changes nothing.
StoreResult<void> complete_archive_detail(const std::string& detail_id, std::int32_t server_total_email_count,
                                          std::int32_t server_ticket_email_count,
                                          std::int32_t server_non_ticket_email_count,
                                          std::int32_t server_attachment_count, std::int32_t server_downloaded_count,
                                          const std::string& server_status, const OptText& error_message);

// Reads a row of `archive_details` by column name.
RowResult<ArchiveDetail> map_archive_detail_row(const util::sqlite::Statement& st);
// camelCase keys in field order, absent values null.
nlohmann::ordered_json to_json(const ArchiveDetail& d);

}  // namespace kvr::archive_record_service
