// The fill of older tickets' digests and keys at the program's start, alone
// and beside a user looking around (the ticket list, the trip list and the
// ticket counts over the loopback bridge, back to back), on the generated
// 100,000-ticket mix with a file of its own for every ticket (each ticket's
// keys cleared, as a store written before keys were kept). Figures: the
// fill alone and beside the loop, in seconds, their ratio, and the slowest
// command beside the fill and alone. KVR_BENCH_FILL_TICKETS sets the size,
// KVR_BENCH_FILL_FILE_BYTES each file's (default 4096).
#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/ticket_copies.h"
#include "db/connection.h"
#include "lib/dispatch.h"
#include "support/bench_bridge.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvr::bench::die;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Every ticket's file, of `bytes` bytes that differ from ticket to ticket.
void give_every_ticket_a_file(kvr::db::DatabaseManager& m, const std::filesystem::path& folder, std::size_t bytes) {
  std::filesystem::create_directories(folder);
  auto g = m.connection().lock();
  std::vector<std::string> ids;
  {
    auto st = g->prepare("SELECT ticket_record_id FROM archive_tickets ORDER BY rowid");
    if (!st) die(st.error());
    while (true) {
      auto has = st->step();
      if (!has) die(has.error());
      if (!*has) break;
      ids.push_back(st->column_text_or_empty(0));
    }
  }
  if (!g->exec("BEGIN IMMEDIATE")) die("begin failed");
  std::string body(bytes, 'x');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto path = folder / fmt::format("{}.pdf", i);
    const std::string head = fmt::format("%PDF-1.4 ticket {}\n", i);
    std::ofstream(path, std::ios::binary) << head
                                          << std::string_view(body).substr(0, bytes > head.size() ? bytes - head.size() : 0);
    if (auto r = g->execute("UPDATE archive_tickets SET local_path = ?1 WHERE ticket_record_id = ?2", path.string(),
                            ids[i]);
        !r)
      die(r.error());
  }
  if (!g->exec("COMMIT")) die("commit failed");
}

void clear_keys(kvr::db::DatabaseManager& m) {
  auto g = m.connection().lock();
  if (!g->exec("UPDATE archive_tickets SET file_digest = NULL, document_key = NULL")) die("clearing keys failed");
}

struct Loop {
  std::vector<double> ms;
  std::size_t commands = 0;
};

// The commands back to back until `done`, or `rounds` rounds when given.
Loop look_around(kvr::bench::BenchBridge& bridge, const std::atomic<bool>& done, int rounds = -1) {
  Loop loop;
  for (int round = 0; rounds < 0 ? !done.load() : round < rounds; ++round)
    for (const auto& [name, body] : {std::pair<const char*, const char*>{"db_list_tickets", R"({"limit":1000})"},
                                     {"get_trip_clusters", "{}"},
                                     {"db_get_ticket_count", "{}"}}) {
      const auto t0 = kvr::bench::Clock::now();
      auto r = bridge.post(name, body);
      loop.ms.push_back(kvr::bench::ms_since(t0));
      if (r.status != 200) die(std::string(name) + " failed: " + (r.status ? r.body : std::string("no answer")));
      ++loop.commands;
    }
  return loop;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::size_t tickets = env_size("KVR_BENCH_FILL_TICKETS", 100000);
  const std::size_t bytes = env_size("KVR_BENCH_FILL_FILE_BYTES", 4096);
  const kvr::bench::TempDir dir("ticket-key-fill");
  const auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", tickets, true);
  {
    auto g = manager->connection().lock();
    if (!g->exec("BEGIN IMMEDIATE")) die("begin failed");
    auto clustered = kvr::ai::trip_cluster::cluster_all_tickets_from_dwd(*g);
    if (!clustered) die(clustered.error());
    if (!g->exec("COMMIT")) die("commit failed");
  }
  give_every_ticket_a_file(*manager, dir / "files", bytes);
  kvr::db::testing::replace_database_manager(manager);
  namespace copies = kvr::archive_record_service;

  auto bridge = std::make_unique<kvr::bench::BenchBridge>(
      dir.path(), [](kvr::lib::Invoke call) { return kvr::lib::dispatch_command(std::move(call)); });
  std::atomic<bool> never{false};
  (void)look_around(*bridge, never, 2);  // warm
  const Loop quiet = look_around(*bridge, never, 10);

  clear_keys(*manager);
  auto t0 = kvr::bench::Clock::now();
  copies::fill_missing_ticket_file_digests();
  const double alone = kvr::bench::seconds_since(t0);

  clear_keys(*manager);
  std::atomic<bool> done{false};
  t0 = kvr::bench::Clock::now();
  double beside = 0;
  std::thread fill([&] {
    copies::fill_missing_ticket_file_digests();
    beside = kvr::bench::seconds_since(t0);
    done = true;
  });
  const Loop busy = look_around(*bridge, done);
  fill.join();
  {
    auto g = manager->connection().lock();
    auto left = g->query_int64("SELECT COUNT(*) FROM archive_tickets WHERE file_digest IS NULL");
    if (!left || left->value_or(1) != 0) die("the fill left tickets without a digest");
  }

  fmt::print(stderr, "ticket_key_fill: {} tickets of {} bytes; {} commands beside the fill (median {:.1f} ms), "
                     "alone median {:.1f} ms\n",
             tickets, bytes, busy.commands, kvr::bench::median(busy.ms), kvr::bench::median(quiet.ms));
  kvr::bench::print_figure("ticket_key_fill_alone", alone, 2, "s");
  kvr::bench::print_figure("ticket_key_fill_beside_commands", beside, 2, "s");
  kvr::bench::print_figure("ticket_key_fill_beside_ratio", beside / alone, 2, "x");
  kvr::bench::print_figure("ticket_key_fill_slowest_command_beside",
                           *std::max_element(busy.ms.begin(), busy.ms.end()), 1, "ms");
  kvr::bench::print_figure("ticket_key_fill_slowest_command_alone",
                           *std::max_element(quiet.ms.begin(), quiet.ms.end()), 1, "ms");

  bridge.reset();
  kvr::db::testing::replace_database_manager(nullptr);
  return 0;
}
