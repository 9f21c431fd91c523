/*
 * Supplies the non-template steps of the store frame: run_store_frame enters through one of the
 * begin functions and leaves through commit_or_rollback or rollback_if_open.
 */
#include "archive_record_service/store_operation.h"

#include "logger/logger.h"

namespace kvr::archive_record_service {

std::unexpected<std::string> plain_failure(std::string_view text) {
  return std::unexpected("Invalid parameter name: " + std::string(text));
}

namespace detail {

void warn_poisoned_lock() { logger::warn("[数据库] 连接锁被污染，尝试恢复..."); }

StoreResult<void> begin_deferred(Connection& conn) { return conn.exec("BEGIN DEFERRED"); }

StoreResult<void> begin_immediate(Connection& conn) { return conn.exec("BEGIN IMMEDIATE"); }

void rollback_if_open(Connection& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

StoreResult<void> commit_or_rollback(Connection& conn) {
  auto committed = conn.exec("COMMIT");
  // A failed COMMIT, for example on a busy database, can leave the transaction open, and the next
  // BEGIN would fail.
  rollback_if_open(conn);
  return committed;
}

}  // namespace detail
}  // namespace kvr::archive_record_service
