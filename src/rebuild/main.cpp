// kvr_rebuild: the console tool that rebuilds the derived data of one existing
// kvr.db. It finds the database (KVR_DB_PATH, else two default places),
// brings it to the current schema with the desktop program's migrations,
// re-clusters the trips, rebuilds dwd_cluster_ticket and refreshes the whole
// statistics warehouse, in that order. Every line goes to standard error;
// exit status 0 after a complete run, 1 when no database is found, 101 after
// any later failure. It reads no arguments and installs no logger, so the
// shared code's log calls write nothing. A complete run closes every
// connection before it ends, leaving no -wal or -shm beside the database.
// Each writing step begins its transaction immediate and waits for a lock
// that another program holds, as long as the desktop program waits (or
// KVR_REBUILD_BUSY_TIMEOUT_MS milliseconds, 0 to 600000), saying so on its
// first pause; a lock held longer fails the step ("database is locked").
#include "ai/trip_cluster/cluster_sync.h"
#include "ai/trip_cluster/reclustering.h"
#include "db/connection.h"
#include "db/etl/etl_run.h"
#include "db/migrations.h"
#include "lib/setup.h"
#include "util/text.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#ifndef KVR_REBUILD_PROJECT_DIR
#error "KVR_REBUILD_PROJECT_DIR must name the project directory at build time"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::string_view kProjectDir = KVR_REBUILD_PROJECT_DIR;
constexpr std::string_view kDataFile = ".kvr-data/kvr.db";
constexpr int kExitNotLocated = 1;
constexpr int kExitFatal = 101;

// Writes all of `text` to standard error; answers 0 or the errno of the
// failing write.
int write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Ends the run after a failed step: "[kvr-rebuild] <step>: <description>",
// then exit status 101 at once. An open transaction is not committed; SQLite
// discards it when the process ends.
[[noreturn]] void fatal(std::string_view step, std::string_view description) {
  (void)write_stderr(fmt::format("[kvr-rebuild] {}: {}\n", step, description));
  std::_Exit(kExitFatal);
}

// One console line; a line that cannot be written ends the run.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (const int err = write_stderr(line); err != 0)
    fatal("failed printing to stderr", fmt::format("{} (os error {})", std::strerror(err), err));
}

// The two default places, in the order they are tried: the project
// directory's data file, then the same relative path under the current
// directory.
std::array<fs::path, 2> default_db_path() {
  std::string first(kProjectDir);
  if (first.empty() || first.back() != '/') first += '/';
  first += kDataFile;
  return {fs::path(first), fs::path(std::string(kDataFile))};
}

// An entry that exists and is not a directory, symbolic links followed; one
// that cannot be queried counts as absent.
bool is_existing_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// KVR_DB_PATH trimmed of Unicode white space and taken as written, else the
// first existing default, else the first default. A value that is not UTF-8
// counts as unset.
std::expected<fs::path, std::string> resolve_db_path() {
  if (const char* raw = std::getenv("KVR_DB_PATH"); raw && kvr::util::text::is_valid_utf8(raw)) {
    const std::string_view value = kvr::util::text::trim(raw);
    if (value.empty()) return std::unexpected(std::string("KVR_DB_PATH 不能为空"));
    return fs::path(std::string(value));
  }
  const auto candidates = default_db_path();
  for (const auto& c : candidates)
    if (is_existing_file(c)) return c;
  return candidates[0];
}

void print_missing_db_help(const fs::path& path) {
  print_line(fmt::format("[kvr-rebuild] 错误: 数据库文件不存在: {}", path.native()));
  print_line("[kvr-rebuild] 请任选其一：");
  print_line(fmt::format("  - 设置 KVR_DB_PATH，例如: KVR_DB_PATH=/path/to/kvr.db {}/tools/rebuild", kProjectDir));
  print_line(fmt::format("  - 在 {} 下准备 .kvr-data/kvr.db（可先启动一次桌面端生成）", kProjectDir));
  for (const auto& c : default_db_path()) print_line(fmt::format("  - 候选路径: {}", c.native()));
}

// The refresh's progress on the console: only reports at a multiple of ten
// percent (with the refresh's stages: 80, 90 and the final 100).
void print_etl_progress(kvr::db::etl::EtlProgress p) {
  if (p.percent % 10 != 0) return;
  print_line(fmt::format("[kvr-rebuild] ETL {}% {} — {}", p.percent, p.stage, p.message));
}

// The busy timeout: the desktop program's, unless KVR_REBUILD_BUSY_TIMEOUT_MS
// holds a whole number of milliseconds up to ten minutes.
int busy_timeout_ms() {
  const char* raw = std::getenv("KVR_REBUILD_BUSY_TIMEOUT_MS");
  if (!raw) return kvr::db::kBusyTimeoutMs;
  const std::string_view text(raw);
  int ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0 || ms > 600000) return kvr::db::kBusyTimeoutMs;
  return ms;
}

}  // namespace

int main() {
  namespace tc = kvr::ai::trip_cluster;

  auto located = resolve_db_path();
  if (!located) {
    print_line("[kvr-rebuild] 错误: " + located.error());
    return kExitNotLocated;
  }
  const fs::path& path = *located;
  print_line(fmt::format("[kvr-rebuild] 数据库: {}", path.native()));
  if (!is_existing_file(path)) {
    print_missing_db_help(path);
    return kExitNotLocated;
  }

  // Bring-up: the process-wide manager (never used again here), the tool's
  // own working connection, and the migrations on that connection. A path
  // that is the user's own link to their database opens where it leads, as
  // the desktop program's own kvr.db does.
  if (auto r = kvr::lib::init_database(path); !r) fatal("init_database", r.error());
  auto working = kvr::db::DatabaseManager::create(path);
  if (!working) fatal("DatabaseManager::new", working.error());
  // Outlives the working connection, which closes at the end of main.
  static kvr::db::BusyWait busy_wait(busy_timeout_ms(), [] {
    print_line("[kvr-rebuild] 数据库正被其他程序占用，等待其释放…");
  });
  {
    auto guard = (*working)->connection().lock();
    if (auto r = busy_wait.install(*guard); !r) fatal("busy_timeout", r.error());
  }
  if (auto r = kvr::db::run_in_transaction(**working, kvr::db::migrations, kvr::db::TransactionStart::immediate); !r)
    fatal("migrations", r.error());

  // Step 1: the re-clustering, committed on its own.
  print_line("[kvr-rebuild] 1/3 重新聚类 trip_clusters（DWD 活动口径）…");
  tc::ClusteringSummary counts;
  auto clustered = kvr::db::run_in_transaction(**working, [&](kvr::util::sqlite::Connection& conn) {
    auto s = tc::cluster_all_tickets_from_dwd(conn);
    if (!s) return std::expected<void, std::string>(std::unexpected(s.error()));
    counts = *s;
    return std::expected<void, std::string>();
  }, kvr::db::TransactionStart::immediate);
  if (!clustered) fatal("cluster_all_tickets_from_dwd", clustered.error());
  print_line(fmt::format("[kvr-rebuild] 聚类: clusters={} created={} tickets_in_clusters={} unclustered={}",
                         counts.total_clusters, counts.clusters_created, counts.total_tickets_clustered,
                         counts.tickets_unclustered));

  // Steps 2 and 3 lock through a second handle on the same connection.
  print_line("[kvr-rebuild] 2/3 同步 dwd_cluster_ticket …");
  auto connection = (*working)->shared_connection();
  std::int64_t rows = 0;
  {
    auto guard = connection->lock();
    if (guard.was_poisoned()) fatal("db lock", "poisoned lock: another task failed inside");
    auto synced = tc::sync_cluster_to_dwd(*guard);
    if (!synced) fatal("sync_cluster_to_dwd", synced.error());
    rows = *synced;
  }
  print_line(fmt::format("[kvr-rebuild] dwd_cluster_ticket 行数: {}", static_cast<std::uint64_t>(rows)));

  print_line("[kvr-rebuild] 3/3 全量统计 ETL …");
  {
    auto guard = connection->lock();
    if (guard.was_poisoned()) fatal("db lock", "poisoned lock: another task failed inside");
    if (auto r = kvr::db::etl::run_full_statistics_etl(*guard, print_etl_progress); !r)
      fatal("run_full_statistics_etl", r.error());
    print_line("[kvr-rebuild] 完成");
  }
  // Every connection closes here, a checkpoint round's first: the last one
  // to close then copies the log back and removes the -wal and -shm files,
  // so the next program finds no log to recover.
  kvr::db::finish_background_checkpoints();
  connection.reset();
  working->reset();
  kvr::db::take_database_manager().reset();
  return 0;
}
