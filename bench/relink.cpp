// The batch relink of every hotel folio, as every archive run and import
// ends with it, on the generated ticket mixes of 3,000 and 30,000 tickets
// (450 and 4,500 folios and stays, 600 and 6,000 hotel invoices), each run
// on a fresh copy of the generated database:
//   relink_3000, relink_30000   seconds of relink_all_hotel_folios, median of 3
//   relink_growth               30,000 against 3,000
//   relink_stage_30000          seconds of the hotel clean-up stage that ends
//                               an import (folio de-duplication, redundant
//                               folios, the relink, invoice de-duplication)
//   relink_stage_save_wait      the longest a small save waited behind that
//                               stage (a save every millisecond beside it)
// On standard error, per size, a digest of every stay row after the relink
// (ids, names, dates, member lists, whether deleted) and every folio's hotel
// name, so that two builds' results can be compared line by line.
#include "archive_pipeline/ticket_paths.h"
#include "archive_record_service/store_operation.h"
#include "db/migrations.h"
#include "hotel_stay/stay_maintenance.h"
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "support/etl_seed.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvr::bench::Clock;
using kvr::bench::die;

// The generated mix of `tickets` tickets as a standalone file `seed`.
void generate(const fs::path& seed, std::size_t tickets, const fs::path& scratch) {
  auto m = kvr::bench::open_ticket_mix(scratch, tickets, false);
  auto g = m->connection().lock();
  if (auto r = g->execute("VACUUM INTO ?1", seed.string()); !r) die(r.error());
}

// A digest of the stays and folios after a relink.
std::string digest(kvr::db::DatabaseManager& manager) {
  auto g = manager.connection().lock();
  auto text = kvr::test::etl_seed::stay_links_text(*g);
  if (!text) die(text.error());
  return kvr::util::sha256_hex(*text);
}

// Seconds of one relink of every folio on a fresh copy of `seed`.
double relink_once(const fs::path& seed, const fs::path& dir, std::string* result_digest) {
  const fs::path file = dir / "kvr.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / ("kvr.db" + std::string(suffix)));
  fs::copy_file(seed, file);
  kvr::bench::InstalledDatabase database(file);
  const auto start = Clock::now();
  auto r = kvr::hotel_stay::relink_all_hotel_folios();
  const double secs = kvr::bench::seconds_since(start);
  if (!r) die(r.error());
  if (r->second != 0) die(fmt::format("{} folios failed to relink", r->second));
  if (result_digest) *result_digest = digest(database.manager());
  return secs;
}

std::vector<std::string> digests;  // printed once standard error is back

double relink_seconds(std::size_t tickets, const kvr::bench::TempDir& dir, fs::path* seed_out) {
  const fs::path seed = dir.path() / fmt::format("seed-{}.db", tickets);
  generate(seed, tickets, dir.path() / fmt::format("scratch-{}.db", tickets));
  std::vector<double> runs;
  std::string first, again;
  for (int i = 0; i < 3; ++i) runs.push_back(relink_once(seed, dir.path(), i == 0 ? &first : &again));
  if (first != again) die("two relinks of one database disagree");
  digests.push_back(fmt::format("relink digest {}: {}", tickets, first));
  if (seed_out) *seed_out = seed;
  return kvr::bench::median(runs);
}

// The hotel clean-up stage on a fresh copy of `seed`, with a small save
// beside it every millisecond; (stage seconds, longest save in ms).
std::pair<double, double> stage_with_saves(const fs::path& seed, const fs::path& dir) {
  const fs::path file = dir / "kvr.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / ("kvr.db" + std::string(suffix)));
  fs::copy_file(seed, file);
  kvr::bench::InstalledDatabase database(file);
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread saver([&] {
    int n = 0;
    while (!done.load()) {
      const auto start = Clock::now();
      auto r = kvr::archive_record_service::run_store_operation(
          "保存失败: ", [&](kvr::util::sqlite::Connection& conn) {
            return conn.execute("UPDATE archive_records SET total_email_count = ?1 WHERE archive_id = 'seed-run'",
                                ++n);
          });
      if (!r) die(r.error());
      longest = std::max(longest, kvr::bench::ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = Clock::now();
  kvr::archive_pipeline::run_hotel_cleanup(nullptr, "手工导入");
  const double secs = kvr::bench::seconds_since(start);
  done = true;
  saver.join();
  return {secs, longest};
}

}  // namespace

int main() {
  // update_relations writes one diagnostic line per call to standard error.
  kvr::bench::QuietStderr quiet;
  kvr::bench::TempDir dir("relink");
  const double small = relink_seconds(3000, dir, nullptr);
  fs::path large_seed;
  const double large = relink_seconds(30000, dir, &large_seed);
  std::vector<double> stage, wait;
  for (int i = 0; i < 3; ++i) {
    auto [s, w] = stage_with_saves(large_seed, dir.path());
    stage.push_back(s);
    wait.push_back(w);
  }
  quiet.restore();
  for (const auto& d : digests) fmt::print(stderr, "{}\n", d);
  kvr::bench::print_figure("relink_3000", small, 3, "s");
  kvr::bench::print_figure("relink_30000", large, 3, "s");
  kvr::bench::print_figure("relink_growth", large / small, 2, "x");
  kvr::bench::print_figure("relink_stage_30000", kvr::bench::median(stage), 3, "s");
  kvr::bench::print_figure("relink_stage_save_wait", kvr::bench::median(wait), 1, "ms");
  return 0;
}
