// Vector search over 10,000 stored 1,536-float embeddings (the size of a
// large ticket archive with a common embedding model): the median time of a
// top-20 search, and as baseline the median time SQLite alone takes to step
// through the same rows and hand out their BLOBs.
#include "ai/embedding/vector_store.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "support/bench_support.h"
#include "util/sqlite.h"

#include <fmt/core.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace emb = kvr::ai::embedding;
using SteadyClock = kvr::bench::Clock;
using kvr::bench::median;
using kvr::bench::ms_since;
using kvr::bench::die;

}  // namespace

int main() {
  constexpr int kRows = 10000, kDim = 1536, kRuns = 9;
  const kvr::bench::TempDir dir("vector");
  const fs::path file = dir / "kvr.db";
  {
    auto manager = kvr::db::testing::open_migrated(file);
    if (!manager) die(manager.error());
  }
  auto conn = kvr::util::sqlite::Connection::open(file);
  if (!conn) die(conn.error());
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  {
    if (auto r = conn->exec("BEGIN"); !r) die(r.error());
    auto st = conn->prepare(
        "INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) die(st.error());
    emb::Vector v(kDim);
    for (int i = 0; i < kRows; ++i) {
      for (float& x : v) x = dist(rng);
      const std::string blob = emb::encode_embedding_blob(v);
      st->reset();
      st->bind_all(fmt::format("e{}", i), fmt::format("t{}", i / 3), fmt::format("票据 {} 上海 酒店发票 金额 880.00", i));
      sqlite3_bind_blob(st->raw(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      if (auto r = st->bind(5, fmt::format("2024-01-01 {:02d}:{:02d}:{:02d}", i / 3600, (i / 60) % 60, i % 60)); !r)
        die(r.error());
      if (auto r = st->run(); !r) die(r.error());
    }
    if (auto r = conn->exec("COMMIT"); !r) die(r.error());
  }
  // A settled database: the rows are in the main file, not the write-ahead log.
  if (auto r = conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) die(r.error());
  // Searched on a connection opened as the program opens its shared one (no
  // connection mutex, its page cache and memory map): that is where it runs.
  auto shared = kvr::db::open_connection(file);
  if (!shared) die(shared.error());
  emb::Vector query(kDim);
  for (float& x : query) x = dist(rng);

  // One untimed search first: it maps the file and faults its pages in.
  std::vector<double> search_ms, scan_ms;
  for (int run = 0; run <= kRuns; ++run) {
    const auto t0 = SteadyClock::now();
    auto hits = emb::VectorStore::search(*shared, query, 20);
    if (run > 0) search_ms.push_back(ms_since(t0));
    if (!hits || hits->size() != 20) die(hits ? "wrong hit count" : hits.error());
  }
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = SteadyClock::now();
    auto st = shared->prepare("SELECT ticket_record_id, chunk_text, embedding, created_at FROM ticket_embeddings");
    if (!st) die(st.error());
    std::size_t bytes = 0;
    while (sqlite3_step(st->raw()) == SQLITE_ROW) {
      sqlite3_column_blob(st->raw(), 2);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 2));
    }
    scan_ms.push_back(ms_since(t0));
    if (bytes != static_cast<std::size_t>(kRows) * kDim * 4) die("scan read the wrong size");
  }
  kvr::bench::print_figure("vector_search_10k", median(search_ms), 2, "ms");
  kvr::bench::print_figure("vector_search_10k_sqlite_scan_baseline", median(scan_ms), 2, "ms");
  return 0;
}
