// Archive runs: one `archive_records` row per run, created "running", given
// its counters and completed with an end time and a final status.
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kvr::archive_record_service {

struct ArchiveRecord {
  OptText archive_id;
  std::string run_mode;         // "manual" or "automatic"
  std::string task_start_time;  // local time of creation
  OptText task_end_time;
  OptText email_start_date;
  OptText email_end_date;
  std::int32_t total_email_count = 0;
  std::int32_t ticket_email_count = 0;
  std::int32_t non_ticket_email_count = 0;
  std::int32_t attachment_count = 0;
  std::int32_t downloaded_count = 0;
  std::int32_t ocr_api_call_count = 0;
  OptText archive_dir_absolute;
  OptText archive_dir_relative;
  OptText archive_dir_cloud;
  std::string status;  // "running", "completed", "failed" or "partial"
  OptText error_message;
  OptText deleted_at;
  OptText created_at;  // UTC, column default
  OptText updated_at;  // UTC at insertion, local time after an update
};

// Creates a running run; the start time is the moment of the call. Answers the new id.
StoreResult<std::string> create_archive_record(std::string run_mode, OptText email_start_date, OptText email_end_date,
                                               OptText archive_dir_absolute, OptText archive_dir_relative,
                                               OptText archive_dir_cloud);
// Replaces the six counters (also of a soft-deleted run); an unknown id changes nothing.
StoreResult<void> update_archive_statistics(const std::string& archive_id, std::int32_t total_email_count,
                                            std::int32_t ticket_email_count, std::int32_t non_ticket_email_count,
                                            std::int32_t attachment_count, std::int32_t downloaded_count,
                                            std::int32_t ocr_api_call_count);
// Sets end time, status and message; a completed run can be completed again.
StoreResult<void> complete_archive_task(const std::string& archive_id, const std::string& status,
                                        const OptText& error_message);

// Closes the run `archive_id` when it is still "running" (the close at its
// end could not be written): the status and message it ended with, and its
// server parts still "running" as "failed" with kInterruptedRunText. A run
// closed meanwhile is left as it is.
StoreResult<void> close_archive_run_left_open(const std::string& archive_id, const std::string& status,
                                              const OptText& error_message);

// The note of a run closed by close_interrupted_archive_runs.
inline constexpr std::string_view kInterruptedRunText = "归档任务被中断：程序在任务完成前退出";

// Closes every run and server part still "running" as "failed", with the end
// time now and kInterruptedRunText. Only for the start of the program, before
// any command: one program serves a data folder, nothing archives before its
// setup, and the console tool never archives, so a running row then was left
// by a process that is gone. `conn` is the locked shared connection, outside
// a transaction. Answers the number of runs closed.
RowResult<int> close_interrupted_archive_runs(Connection& conn);

// Body of create_archive_record: inserts `record` under a new id and answers it.
RowResult<std::string> insert_archive_record(Connection& conn, const ArchiveRecord& record);
// Reads a row of `archive_records` by column name.
RowResult<ArchiveRecord> map_archive_record_row(const util::sqlite::Statement& st);
// The page's form: snake_case keys in field order, absent values null.
nlohmann::ordered_json to_json(const ArchiveRecord& r);

}  // namespace kvr::archive_record_service
