// Generated SQL that tries to outrun the guarded connection inside single
// function calls and rows: a trim with a 43,001-character set over a
// 524,000-byte text, twenty instr() calls in one row, a row of the widest
// allowed size (128 columns of one 524,000-byte text), thousands of linear
// built-in calls on 500,000-byte values nested so that their arguments are
// all held at once, and 1,500 distinct 500,000-byte constants, each with a
// 1,000 ms limit. Figures: the longest of these runs and how far it went
// past the limit (within the memory budget, and again with none, where the
// time limit alone stops them), the time from a cancel to the end of such a
// run (no memory budget either), the peak
// resident memory while they run and before them, a LIKE scan over the
// warehouse on the guarded connection (its own LIKE, counting its steps)
// against the same scan on a plain one, and an insert-and-read loop on a
// plain connection (every SQLite allocation of the process goes through the
// same allocator).
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "support/bench_database.h"
#include "support/bench_generated_sql.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Inserts and reads back rows on a plain connection to `file`.
bool plain_insert_read(const std::filesystem::path& file) {
  std::filesystem::remove(file);
  auto conn = kvr::util::sqlite::Connection::open(file);
  if (!conn || !conn->exec("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, amount REAL)")) return false;
  if (!conn->exec("BEGIN")) return false;
  auto ins = conn->prepare("INSERT INTO r (name, amount) VALUES (?1, ?2)");
  if (!ins) return false;
  for (int i = 0; i < 20000; ++i) {
    ins->reset();
    if (!ins->bind(1, fmt::format("上海虹桥酒店-{}", i)) || !ins->bind(2, i * 1.5) || !ins->run()) return false;
  }
  if (!conn->exec("COMMIT")) return false;
  auto read = conn->prepare("SELECT name, amount FROM r ORDER BY name");
  if (!read) return false;
  std::size_t bytes = 0;
  for (;;) {
    auto has = read->step();
    if (!has) return false;
    if (!*has) break;
    bytes += read->column_text_or_empty(0).size();
  }
  return bytes > 0;
}

}  // namespace

int main() {
  const kvr::bench::TempDir dir("generated-sql-limits");
  // First, on a fresh heap: after the hostile statements the heap's state,
  // not SQLite's allocator, would set the figure.
  const double plain_loop_ms = kvr::bench::median_ms(5, [&] { return plain_insert_read(dir / "plain.db"); });
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 20000, true);
  auto guarded = kvr::ai::nl2sql::GuardedConnection::open(dir / "kvr.db");
  if (!guarded) kvr::bench::die(guarded.error());

  std::string instr_row;
  for (int i = 0; i < 20; ++i)
    instr_row += fmt::format("{}instr(printf('%.*c', 524000, 'a'), printf('%.*c', {}, 'a') || 'b')", i ? ", " : "",
                             262000 + i);
  const std::vector<std::string> hostile = {
      "SELECT length(ltrim(printf('%.*c', 524000, 'a'), printf('%.*c', 43000, 'b') || 'a'))",
      "SELECT " + instr_row,
      "WITH t(x) AS (SELECT printf('%.*c', 524000, 'x')) SELECT " + kvr::bench::repeated("x", 128) + " FROM t",
  };
  const std::vector<std::string> built_in = kvr::bench::memory_heavy_statements();
  kvr::ai::nl2sql::GuardLimits limits;
  limits.time_limit = std::chrono::milliseconds(1000);
  double longest = 0;
  kvr::bench::reset_peak_resident();
  const double before = kvr::bench::peak_resident_mb();
  for (const auto& sql : hostile) {
    const double ms = kvr::bench::ms_of([&] { kvr::ai::nl2sql::execute_generated_sql(*guarded, sql, limits); });
    longest = std::max(longest, ms);
  }
  double built_in_longest = 0;
  for (const auto& sql : built_in) {
    const double ms = kvr::bench::ms_of([&] {
      const auto r = kvr::ai::nl2sql::execute_generated_sql(*guarded, sql, limits);
      if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "%s\n", r.error.value_or("ok").c_str());
    });
    if (std::getenv("KVR_BENCH_EACH")) std::fprintf(stderr, "%.0f ms, peak %.1f MB\n", ms, kvr::bench::peak_resident_mb());
    built_in_longest = std::max(built_in_longest, ms);
  }
  const double peak = kvr::bench::peak_resident_mb();
  // The same with no memory budget to speak of: the time limit alone stops
  // them (the memory they take then is not part of the peak figure).
  double unbudgeted_longest = 0;
  {
    kvr::ai::nl2sql::GuardLimits unbudgeted = limits;
    unbudgeted.max_memory = std::size_t{64} << 30;
    for (const auto& sql : built_in)
      unbudgeted_longest = std::max(unbudgeted_longest, kvr::bench::ms_of([&] {
        kvr::ai::nl2sql::execute_generated_sql(*guarded, sql, unbudgeted);
      }));
  }
  // A cancel 200 ms into the longest of them: the time from the cancel to the
  // end of the run.
  double cancel_ms = 0;
  {
    std::atomic<bool> flag{false};
    kvr::ai::nl2sql::GuardLimits cancellable;
    cancellable.time_limit = std::chrono::milliseconds(60000);
    cancellable.max_memory = std::size_t{64} << 30;
    cancellable.cancelled = [&] { return flag.load(); };
    kvr::bench::Clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled_at = kvr::bench::Clock::now();
      flag = true;
    });
    kvr::ai::nl2sql::execute_generated_sql(*guarded, built_in.front(), cancellable);
    const auto ended = kvr::bench::Clock::now();
    canceller.join();
    cancel_ms = std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
  }

  const std::string scan = "SELECT COUNT(*) AS n FROM dwd_ticket_fact WHERE hotel_name LIKE '%酒店%' OR dest_city LIKE '%上海%'";
  const double guarded_ms = kvr::bench::median_ms(5, [&] {
    auto r = kvr::ai::nl2sql::execute_generated_sql(*guarded, scan);
    return r.success && !r.data->empty();
  });
  double plain_ms = 0;
  {
    auto g = manager->connection().lock();
    plain_ms = kvr::bench::median_ms(5, [&] { return g->query_int64(scan).has_value(); });
  }
  kvr::bench::print_figure("generated_sql_one_call_longest_run", longest, 0, "ms");
  kvr::bench::print_figure("generated_sql_built_in_calls_past_limit",
                           built_in_longest - static_cast<double>(limits.time_limit.count()), 0, "ms");
  kvr::bench::print_figure("generated_sql_unbudgeted_calls_past_limit",
                           unbudgeted_longest - static_cast<double>(limits.time_limit.count()), 0, "ms");
  kvr::bench::print_figure("generated_sql_cancel_to_stop", cancel_ms, 0, "ms");
  kvr::bench::print_figure("generated_sql_hostile_peak_rss", peak, 1, "MB");
  kvr::bench::print_figure("generated_sql_baseline_rss", before, 1, "MB");
  kvr::bench::print_figure("generated_sql_like_scan_vs_plain", guarded_ms / std::max(plain_ms, 0.001), 2, "x");
  kvr::bench::print_figure("plain_insert_read_loop", plain_loop_ms, 1, "ms");
  return 0;
}
