#include "ai/rag_engine/home_line.h"

#include "ai/trip_cluster/home_city.h"
#include "db/connection.h"
#include "util/sqlite.h"
#include "util/sqlite_stamp.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

namespace kvr::ai::rag_engine {

namespace {

// The file a kept connection reads: the same path may name another file
// later (a database replaced or created anew), and the kept connection would
// still read the old one.
struct FileId {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(util::sqlite::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!name || !*name) return std::nullopt;
  struct stat st {};
  if (::stat(name, &st) != 0) return std::nullopt;
  return FileId{name, st.st_dev, st.st_ino};
}

struct Kept {
  std::mutex mutex;
  std::optional<FileId> file;
  std::optional<util::sqlite::Connection> conn;
  std::optional<util::sqlite::DataStamp> stamp;  // of `line`
  std::string line;
};

Kept& kept() {
  static Kept k;
  return k;
}

// The kept connection for the file of `conn`, opened anew when the file
// changed; none when it cannot be had. Called with the mutex held.
util::sqlite::Connection* kept_connection(Kept& k, util::sqlite::Connection& conn) {
  // Inside a transaction of the caller's, only its own connection sees what
  // it has written so far.
  if (!sqlite3_get_autocommit(conn.raw())) return nullptr;
  auto id = file_id(conn);
  if (!id) return nullptr;
  if (k.conn && k.file == id) return &*k.conn;
  k.conn.reset();
  k.stamp.reset();
  k.file.reset();
  auto opened = util::sqlite::Connection::open(id->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!opened) return nullptr;
  // Closing a kept connection must never checkpoint and unlink "<path>-wal"
  // by name: when the file was replaced, that name belongs to the new one.
  sqlite3_db_config(opened->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (!db::apply_connection_pragmas(*opened)) return nullptr;
  k.conn = std::move(*opened);
  k.file = std::move(id);
  return &*k.conn;
}

}  // namespace

std::string home_city_line(util::sqlite::Connection& conn) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  auto* c = kept_connection(k, conn);
  if (!c) return trip_cluster::home_city_context_line(conn);
  const auto stamp = util::sqlite::data_stamp(*c);
  if (stamp && k.stamp == stamp) return k.line;
  k.line = trip_cluster::home_city_context_line(*c);
  k.stamp = stamp;
  return k.line;
}

void record_answer_intent_log(util::sqlite::Connection& conn, std::string_view query_text,
                              const IntentLogEntry& intent, std::string_view response_text,
                              std::uint64_t query_time_ms) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  auto* c = kept_connection(k, conn);
  if (!c) return record_rag_intent_log(conn, query_text, intent, response_text, query_time_ms);
  const auto before = util::sqlite::data_stamp(*c);
  record_rag_intent_log(*c, query_text, intent, response_text, query_time_ms);
  const auto after = util::sqlite::data_stamp(*c);
  // Another connection's commit in between moves data_version; then the
  // line is left to be computed again.
  if (before && after && k.stamp == before && after->data_version == before->data_version &&
      after->schema_version == before->schema_version)
    k.stamp = after;
}

void write_keeping_home_city(util::sqlite::Connection& conn, const std::function<void()>& write) {
  Kept& k = kept();
  // Held across the write so that the kept connection neither computes nor
  // writes in between: then a data_version of `conn` that did not move over
  // the window means that no other connection committed in it, and the only
  // change the kept connection can see across it is `write`'s. Never waited
  // for: the caller holds `conn`, which others may be waiting for, and a line
  // being computed takes a while; the kept line is then left alone.
  std::unique_lock lock(k.mutex, std::try_to_lock);
  util::sqlite::Connection* kc =
      lock.owns_lock() && k.conn && k.file && k.file == file_id(conn) ? &*k.conn : nullptr;
  // The kept connection's stamps are read inside the window of `conn`'s.
  const auto before = util::sqlite::data_stamp(conn);
  const auto kept_before = kc ? util::sqlite::data_stamp(*kc) : std::nullopt;
  write();
  const auto kept_after = kc ? util::sqlite::data_stamp(*kc) : std::nullopt;
  const auto after = util::sqlite::data_stamp(conn);
  if (!before || !after || after->data_version != before->data_version ||
      after->schema_version != before->schema_version)
    return;
  trip_cluster::keep_home_city_across(*before, *after);
  if (kept_before && kept_after && k.stamp == kept_before && kept_after->schema_version == kept_before->schema_version &&
      kept_after->own_changes == kept_before->own_changes)
    k.stamp = kept_after;
}

}  // namespace kvr::ai::rag_engine
