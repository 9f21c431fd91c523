// The store operation frame: the one way a store operation reaches the shared
// connection. It checks the process-wide manager, takes the connection lock
// (taking over a poisoned lock with a warning), runs the body inside one
// "BEGIN DEFERRED" transaction, commits or rolls back, and hands back the
// body's value or one error text "<prefix><database error>".
//
// The lock is not re-entrant: a body must never call another operation that
// runs its own frame. A body may log while it holds the lock (logger after
// connection, never the other way round).
#pragma once

#include "db/connection.h"
#include "util/crypto.h"
#include "util/sqlite.h"

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kvr::archive_record_service {

using util::sqlite::Connection;

template <class T>
using StoreResult = std::expected<T, std::string>;

// The error of every operation while the database could not be opened.
inline constexpr std::string_view kDatabaseNotInitialized = "数据库未初始化";

// A failure of a body that is not a database error travels as one, with this
// lead text, so the caller sees "<prefix>Invalid parameter name: <text>".
std::unexpected<std::string> plain_failure(std::string_view text);

// A new record id: UUID version 4, 36 lower-case hex characters in groups.
inline std::string new_record_id() { return util::uuid_v4(); }

namespace detail {
// Writes the poisoned-lock warning.
void warn_poisoned_lock();
// "BEGIN DEFERRED"; the database error on failure.
StoreResult<void> begin_deferred(Connection& conn);
// "BEGIN IMMEDIATE": the write lock from the start, waited for as any
// write is; the database error on failure.
StoreResult<void> begin_immediate(Connection& conn);
// "ROLLBACK" when a transaction is still open; its outcome is ignored.
void rollback_if_open(Connection& conn);
// "COMMIT", then a ROLLBACK if the transaction is still open; COMMIT's error.
StoreResult<void> commit_or_rollback(Connection& conn);

template <class R>
struct store_result_value;
template <class T>
struct store_result_value<std::expected<T, std::string>> {
  using type = T;
};

// The frame itself, begun by `begin`.
template <class Begin, class Body>
auto run_store_frame(const std::string_view* prefix, Begin begin, Body&& body)
    -> StoreResult<typename store_result_value<std::invoke_result_t<Body&, Connection&>>::type> {
  using T = typename store_result_value<std::invoke_result_t<Body&, Connection&>>::type;
  auto fail = [&](const std::string& text) { return StoreResult<T>(std::unexpect, std::string(*prefix) + text); };

  auto manager = db::database_manager();
  if (!manager) return StoreResult<T>(std::unexpect, std::string(kDatabaseNotInitialized));

  auto guard = manager->connection().lock();
  if (guard.was_poisoned()) warn_poisoned_lock();
  Connection& conn = *guard;

  if (auto b = begin(conn); !b) return fail(b.error());

  std::optional<StoreResult<T>> result;
  try {
    result.emplace(body(conn));
  } catch (...) {
    rollback_if_open(conn);
    guard.poison();
    throw;
  }
  if (!*result) {
    rollback_if_open(conn);
    return fail(result->error());
  }
  if (auto c = commit_or_rollback(conn); !c) return fail(c.error());
  return std::move(*result);
}
}  // namespace detail

// The frame for a body of several steps that read and then write what they
// read, each step with a message of its own: the body points `*prefix` at the
// message of the step it is in, and a failure (of BEGIN, a step or COMMIT)
// carries the message pointed at then. The transaction holds the write lock
// from BEGIN, so no other writer comes between a lookup and the write that
// depends on it.
template <class Body>
auto run_store_steps_for_writing(const std::string_view* prefix, Body&& body) {
  return detail::run_store_frame(prefix, detail::begin_immediate, std::forward<Body>(body));
}

// Runs `body(Connection&)` inside the frame. The body returns
// std::expected<T, std::string> (its error is the database error's text);
// the result is the body's value or prefix + error, or kDatabaseNotInitialized
// when no manager is installed (then nothing is locked or sent).
// An exception leaving the body rolls the transaction back, poisons the
// connection lock and continues to the caller.
template <class Body>
auto run_store_operation(std::string_view prefix, Body&& body)
    -> StoreResult<typename detail::store_result_value<std::invoke_result_t<Body&, Connection&>>::type> {
  return detail::run_store_frame(&prefix, detail::begin_deferred, std::forward<Body>(body));
}

// The direct-lock variant's errors: no manager, and a poisoned lock (which
// this variant refuses instead of taking over).
inline constexpr std::string_view kManagerNotInitialized = "数据库管理器未初始化";
inline constexpr std::string_view kPoisonedLockError = "获取数据库连接失败: poisoned lock: another task failed inside";

// Runs `body(Connection&)` on the locked shared connection in autocommit mode
// (no transaction). The body's result is answered unchanged (it adds its own
// prefixes); kManagerNotInitialized or kPoisonedLockError before it runs.
template <class Body>
auto run_with_direct_lock(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
  using R = std::invoke_result_t<Body&, Connection&>;
  auto manager = db::database_manager();
  if (!manager) return R(std::unexpect, std::string(kManagerNotInitialized));
  auto guard = manager->connection().lock();
  if (guard.was_poisoned()) return R(std::unexpect, std::string(kPoisonedLockError));
  return body(*guard);
}

}  // namespace kvr::archive_record_service
