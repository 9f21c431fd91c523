/*
 * Keeps the row of a run from its insertion as "running", through its counters, to its end time
 * and final status. The functions without a Connection parameter hand a lambda to
 * run_store_operation together with the text that introduces a failure; those with one work
 * directly on the caller's connection. A run is closed in one of three ways: complete_archive_task
 * overwrites whatever stands there, while the other two touch only rows still "running" and also
 * close the run's server parts in archive_details.
 */
#include "archive_record_service/archive_records.h"

#include "archive_record_service/row_fields.h"
#include "util/clock.h"

namespace kvr::archive_record_service {

StoreResult<std::string> create_archive_record(std::string run_mode, OptText email_start_date, OptText email_end_date,
                                               OptText archive_dir_absolute, OptText archive_dir_relative,
                                               OptText archive_dir_cloud) {
  // This error goes back directly, before a record is built or a start time taken.
  if (!db::database_manager()) return std::unexpected(std::string(kDatabaseNotInitialized));
  ArchiveRecord record;
  record.run_mode = std::move(run_mode);
  record.task_start_time = util::Clock::local_now();
  record.email_start_date = std::move(email_start_date);
  record.email_end_date = std::move(email_end_date);
  record.archive_dir_absolute = std::move(archive_dir_absolute);
  record.archive_dir_relative = std::move(archive_dir_relative);
  record.archive_dir_cloud = std::move(archive_dir_cloud);
  record.status = "running";
  return run_store_operation("创建归档记录失败: ",
                             [&](Connection& conn) { return insert_archive_record(conn, record); });
}

// The id is made here, and record.archive_id is not looked at. Just the listed columns are
// written: counters, end time and timestamps set in `record` are not stored, they start from what
// the table gives a new row.
RowResult<std::string> insert_archive_record(Connection& conn, const ArchiveRecord& record) {
  std::string id = new_record_id();
  auto r = conn.execute(
      "INSERT INTO archive_records (archive_id, run_mode, task_start_time, email_start_date, email_end_date, "
      "archive_dir_absolute, archive_dir_relative, archive_dir_cloud, status, error_message) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      id, record.run_mode, record.task_start_time, record.email_start_date, record.email_end_date,
      record.archive_dir_absolute, record.archive_dir_relative, record.archive_dir_cloud, record.status,
      record.error_message);
  if (!r) return std::unexpected(r.error());
  return id;
}

// The values are totals, not increments: a call with 3 mails followed by one with 5 leaves 5, so
// the caller keeps the sums.
StoreResult<void> update_archive_statistics(const std::string& archive_id, std::int32_t total_email_count,
                                            std::int32_t ticket_email_count, std::int32_t non_ticket_email_count,
                                            std::int32_t attachment_count, std::int32_t downloaded_count,
                                            std::int32_t ocr_api_call_count) {
  return run_store_operation("更新统计信息失败: ", [&](Connection& conn) {
    return conn.execute(
        "UPDATE archive_records SET total_email_count = ?1, ticket_email_count = ?2, non_ticket_email_count = ?3, "
        "attachment_count = ?4, downloaded_count = ?5, ocr_api_call_count = ?6, updated_at = ?7 "
        "WHERE archive_id = ?8",
        total_email_count, ticket_email_count, non_ticket_email_count, attachment_count, downloaded_count,
        ocr_api_call_count, util::Clock::local_now(), archive_id);
  });
}

// There is no condition on the current status, so the last call wins, and a message from an
// earlier close is overwritten too.
StoreResult<void> complete_archive_task(const std::string& archive_id, const std::string& status,
                                        const OptText& error_message) {
  return run_store_operation("完成任务失败: ", [&](Connection& conn) {
    // Read once and bound twice, so task_end_time and updated_at of one close are equal.
    std::string now = util::Clock::local_now();
    return conn.execute(
        "UPDATE archive_records SET task_end_time = ?1, status = ?2, error_message = ?3, updated_at = ?4 "
        "WHERE archive_id = ?5",
        now, status, error_message, now, archive_id);
  });
}

StoreResult<void> close_archive_run_left_open(const std::string& archive_id, const std::string& status,
                                              const OptText& error_message) {
  return run_store_operation("完成任务失败: ", [&](Connection& conn) -> RowResult<void> {
    // Parts are picked by their own status: of three parts "completed", "running" and "running",
    // the last two become "failed" and the first keeps its outcome. Their end time is SQLite's UTC
    // clock, while the run below gets local time.
    auto details = conn.execute(
        "UPDATE archive_details SET server_task_end_time = CURRENT_TIMESTAMP, server_status = 'failed', "
        "error_message = ?2 WHERE archive_id = ?1 AND server_status = 'running'",
        archive_id, kInterruptedRunText);
    if (!details) return std::unexpected(details.error());
    const std::string now = util::Clock::local_now();
    // The status condition turns this into a no-op for a run that has been closed already, so its
    // first end time and message survive.
    return conn.execute(
        "UPDATE archive_records SET task_end_time = ?1, status = ?2, error_message = ?3, updated_at = ?1 "
        "WHERE archive_id = ?4 AND status = 'running'",
        now, status, error_message, archive_id);
  });
}

RowResult<int> close_interrupted_archive_runs(Connection& conn) {
  // Takes the write lock before the first UPDATE, so parts and runs change together or not at all.
  // SQLite refuses a BEGIN inside an open transaction, which is why the connection must come
  // without one.
  if (auto r = detail::begin_immediate(conn); !r) return std::unexpected(r.error());
  const std::string now = util::Clock::local_now();
  auto details = conn.execute(
      "UPDATE archive_details SET server_task_end_time = CURRENT_TIMESTAMP, server_status = 'failed', "
      "error_message = ?1 WHERE server_status = 'running'",
      kInterruptedRunText);
  if (!details) {
    // The shared connection must not be left inside the transaction, or the next BEGIN on it would
    // fail.
    detail::rollback_if_open(conn);
    return std::unexpected(details.error());
  }
  auto runs = conn.execute(
      "UPDATE archive_records SET task_end_time = ?1, status = 'failed', error_message = ?2, updated_at = ?1 "
      "WHERE status = 'running'",
      now, kInterruptedRunText);
  if (!runs) {
    detail::rollback_if_open(conn);
    return std::unexpected(runs.error());
  }
  // Holds the row count of the latest UPDATE only, so it is read before another statement runs:
  // one run with three open parts answers 1, not 3 or 4.
  const int closed = conn.changes();
  if (auto r = detail::commit_or_rollback(conn); !r) return std::unexpected(r.error());
  return closed;
}

RowResult<ArchiveRecord> map_archive_record_row(const util::sqlite::Statement& st) {
  ArchiveRecord r;
  FieldReader f(st);
  // The reads are not checked one by one; done() at the end yields either the row or the error, so
  // a new column has to be read before it.
  f.text(r.archive_id, "archive_id");
  f.text(r.run_mode, "run_mode");
  f.text(r.task_start_time, "task_start_time");
  f.text(r.task_end_time, "task_end_time");
  f.text(r.email_start_date, "email_start_date");
  f.text(r.email_end_date, "email_end_date");
  f.i32(r.total_email_count, "total_email_count");
  f.i32(r.ticket_email_count, "ticket_email_count");
  f.i32(r.non_ticket_email_count, "non_ticket_email_count");
  f.i32(r.attachment_count, "attachment_count");
  f.i32(r.downloaded_count, "downloaded_count");
  f.i32(r.ocr_api_call_count, "ocr_api_call_count");
  f.text(r.archive_dir_absolute, "archive_dir_absolute");
  f.text(r.archive_dir_relative, "archive_dir_relative");
  f.text(r.archive_dir_cloud, "archive_dir_cloud");
  f.text(r.status, "status");
  f.text(r.error_message, "error_message");
  f.text(r.deleted_at, "deleted_at");
  f.text(r.created_at, "created_at");
  f.text(r.updated_at, "updated_at");
  return f.done(std::move(r));
}

nlohmann::ordered_json to_json(const ArchiveRecord& r) {
  // ordered_json keeps insertion order, so moving an assignment moves its key in the output.
  nlohmann::ordered_json j;
  j["archive_id"] = opt_json(r.archive_id);
  j["run_mode"] = r.run_mode;
  j["task_start_time"] = r.task_start_time;
  j["task_end_time"] = opt_json(r.task_end_time);
  j["email_start_date"] = opt_json(r.email_start_date);
  j["email_end_date"] = opt_json(r.email_end_date);
  j["total_email_count"] = r.total_email_count;
  j["ticket_email_count"] = r.ticket_email_count;
  j["non_ticket_email_count"] = r.non_ticket_email_count;
  j["attachment_count"] = r.attachment_count;
  j["downloaded_count"] = r.downloaded_count;
  j["ocr_api_call_count"] = r.ocr_api_call_count;
  j["archive_dir_absolute"] = opt_json(r.archive_dir_absolute);
  j["archive_dir_relative"] = opt_json(r.archive_dir_relative);
  j["archive_dir_cloud"] = opt_json(r.archive_dir_cloud);
  j["status"] = r.status;
  j["error_message"] = opt_json(r.error_message);
  j["deleted_at"] = opt_json(r.deleted_at);
  j["created_at"] = opt_json(r.created_at);
  j["updated_at"] = opt_json(r.updated_at);
  return j;
}

}  // namespace kvr::archive_record_service
