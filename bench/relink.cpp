// The batch relink of every hotel folio, as every archive run and import
// ends with it, on the generated ticket mixes of 3,000 and 30,000 tickets
// (450 and 4,500 folios and stays, 600 and 6,000 hotel invoices), each run
// on a fresh copy of the generated database:
//   relink_3000, relink_30000   seconds of relink_all_hotel_folios, median of 5
//   relink_growth               30,000 against 3,000: the median of 5 rounds'
//                               ratios, each round relinking both sizes
//   relink_stage_30000          seconds of the hotel clean-up stage that ends
//                               an import (folio de-duplication, redundant
//                               folios, the relink, invoice de-duplication)
//   relink_stage_save_wait      the longest a small save waited behind that
//                               stage (a save every millisecond beside it)
//   relink_import5_30000        seconds until the manual import command
//                               (start_virtual_archive, through the command
//                               dispatcher) of 5 PDFs (a hotel invoice, three
//                               folios, a flight itinerary) answers, median of 3
//   relink_import5_save_wait    the longest a small save waited beside it
// On standard error, per size, a digest of every stay row after the relink
// (ids, names, dates, member lists, whether deleted) and every folio's hotel
// name, so that two builds' results can be compared line by line.
// KVR_BENCH_KEEP=1 keeps the generated and relinked databases (also for
// timing single statements); KVR_BENCH_RELINK_SEEDS names a kept folder whose
// seed-3000.db and seed-30000.db are used instead of new ones (the generated
// rows carry the second they were made in, which orders ties).
#include "archive_pipeline/ticket_paths.h"
#include "archive_record_service/store_operation.h"
#include "baidu_ocr/client.h"
#include "db/migrations.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_maintenance.h"
#include "lib/dispatch.h"
#include "lib/test_support.h"
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "support/etl_seed.h"
#include "support/ocr_fake.h"
#include "util/crypto.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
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

// A fresh copy of `seed` as dir/kvr.db.
fs::path fresh_copy(const fs::path& seed, const fs::path& dir) {
  const fs::path file = dir / "kvr.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir / ("kvr.db" + std::string(suffix)));
  fs::copy_file(seed, file);
  return file;
}

// Seconds of one relink of every folio on a fresh copy of `seed`.
double relink_once(const fs::path& seed, const fs::path& dir, std::string* result_digest) {
  kvr::bench::InstalledDatabase database(fresh_copy(seed, dir));
  const auto start = Clock::now();
  auto r = kvr::hotel_stay::relink_all_hotel_folios();
  const double secs = kvr::bench::seconds_since(start);
  if (!r) die(r.error());
  if (r->second != 0) die(fmt::format("{} folios failed to relink", r->second));
  if (result_digest) *result_digest = digest(database.manager());
  return secs;
}

std::vector<std::string> digests;  // printed once standard error is back

// The seed database of `tickets` tickets: generated, or a kept one.
fs::path seed_of(std::size_t tickets, const kvr::bench::TempDir& dir) {
  const fs::path seed = dir.path() / fmt::format("seed-{}.db", tickets);
  // The generated rows carry their creation second, which orders ties in
  // the linking flow: two builds compare their results on the same files.
  if (const char* from = std::getenv("KVR_BENCH_RELINK_SEEDS"))
    fs::copy_file(fs::path(from) / seed.filename(), seed);
  else
    generate(seed, tickets, dir.path() / fmt::format("scratch-{}.db", tickets));
  return seed;
}

struct RelinkFigures {
  double small = 0, large = 0, growth = 0;
};

// Rounds of one relink of each size, the sizes taking turns, so that a
// change of the machine's speed meets both sizes of a round alike: the
// growth is the median of the rounds' ratios.
RelinkFigures relink_rounds(const fs::path& small_seed, const fs::path& large_seed, const kvr::bench::TempDir& dir) {
  constexpr int kRounds = 5;
  std::vector<double> small, large, ratios;
  std::string first_small, first_large, again;
  for (int i = 0; i < kRounds; ++i) {
    small.push_back(relink_once(small_seed, dir.path(), i == 0 ? &first_small : &again));
    if (i > 0 && again != first_small) die("two relinks of one database disagree");
    if (i == 0 && std::getenv("KVR_BENCH_KEEP")) fs::copy_file(dir.path() / "kvr.db", dir.path() / "relinked-3000.db");
    large.push_back(relink_once(large_seed, dir.path(), i == 0 ? &first_large : &again));
    if (i > 0 && again != first_large) die("two relinks of one database disagree");
    ratios.push_back(large.back() / small.back());
    if (i == 0 && std::getenv("KVR_BENCH_KEEP")) fs::copy_file(dir.path() / "kvr.db", dir.path() / "relinked-30000.db");
  }
  digests.push_back(fmt::format("relink digest 3000: {}", first_small));
  digests.push_back(fmt::format("relink digest 30000: {}", first_large));
  return {kvr::bench::median(small), kvr::bench::median(large), kvr::bench::median(ratios)};
}

// `body` on a fresh copy of `seed`, with a small save through the shared
// connection beside it every millisecond; (seconds of body, longest save in ms).
template <class Body>
std::pair<double, double> with_saves(const fs::path& seed, const fs::path& dir, Body&& body) {
  kvr::bench::InstalledDatabase database(fresh_copy(seed, dir));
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
  body();
  const double secs = kvr::bench::seconds_since(start);
  done = true;
  saver.join();
  return {secs, longest};
}

// The options of a manual import of the five fixture PDFs, as the page sends
// them after the pre-classification.
nlohmann::json import_options() {
  const fs::path pdf = fs::path(KVR_SOURCE_DIR) / "tests/fixtures/pdf";
  const std::pair<const char*, const char*> files[] = {
      {"invoice_hotel_stsong.pdf", "hotel_invoice"}, {"folio_crowne_stsong.pdf", "hotel_folio"},
      {"folio_hilton_stsong.pdf", "hotel_folio"},    {"folio_urcove_embedded.pdf", "hotel_folio"},
      {"flight_itinerary_stsong.pdf", "flight_itinerary"},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, type] : files) {
    const fs::path path = pdf / name;
    list.push_back({{"path", path.string()}, {"filename", name}, {"size", fs::file_size(path)},
                    {"ticket_type", type}, {"confidence", 0.95}, {"is_ticket", true}});
  }
  return {{"options", {{"files", list}}}};
}

// One manual import through the command dispatcher, waited for (bounded).
void import_five(const std::shared_ptr<kvr::test::FakeApp>& app) {
  auto answer = std::make_shared<std::promise<kvr::lib::CommandResult>>();
  auto answered = answer->get_future();
  if (!kvr::lib::dispatch_command(kvr::lib::Invoke{"start_virtual_archive", import_options(),
                                                   [answer](kvr::lib::CommandResult r) { answer->set_value(std::move(r)); },
                                                   app}))
    die("start_virtual_archive was not dispatched");
  if (answered.wait_for(std::chrono::minutes(10)) != std::future_status::ready) die("the import did not answer");
  if (auto r = answered.get(); !r) die("the import failed: " + r.error());
}

// Live tickets of the import (every ticket of the seed is of one mail).
std::int64_t imported_tickets(kvr::db::DatabaseManager& manager) {
  auto g = manager.connection().lock();
  auto n = g->query_int64(
      "SELECT COUNT(*) FROM archive_tickets WHERE email_record_id != 'seed-mail' AND deleted_at IS NULL");
  if (!n) die(n.error());
  return n->value_or(0);
}

}  // namespace

int main() {
  // update_relations writes one diagnostic line per call to standard error.
  kvr::bench::QuietStderr quiet;
  kvr::bench::TempDir dir("relink");
  if (std::getenv("KVR_BENCH_KEEP")) dir.keep();
  const fs::path small_seed = seed_of(3000, dir);
  const fs::path large_seed = seed_of(30000, dir);
  const RelinkFigures relink = relink_rounds(small_seed, large_seed, dir);
  std::vector<double> stage, wait;
  for (int i = 0; i < 3; ++i) {
    auto [s, w] = with_saves(large_seed, dir.path(), [] { kvr::archive_pipeline::run_hotel_cleanup(nullptr, "手工导入"); });
    stage.push_back(s);
    wait.push_back(w);
  }

  // The import stores its files in the data folder and extracts them as a
  // run does; an image would go to OCR, which is a fake here.
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  kvr::hotel_stay::install_hotel_invoice_linker();
  kvr::test::OcrFake ocr;
  kvr::baidu_ocr::BaiduOcrSettings ocr_settings;
  ocr_settings.base_url = ocr.base_url();
  kvr::baidu_ocr::set_default_ocr_settings(ocr_settings);
  auto app = std::make_shared<kvr::test::FakeApp>();
  std::vector<double> import, import_wait;
  std::ostringstream silenced;
  std::streambuf* shown = std::cout.rdbuf(silenced.rdbuf());
  for (int i = 0; i < 3; ++i) {
    std::int64_t stored = 0;
    auto [s, w] = with_saves(large_seed, dir.path(), [&] {
      import_five(app);
      stored = imported_tickets(*kvr::db::database_manager());
    });
    digests.push_back(fmt::format("import {}: {} tickets stored from the 5 files", i + 1, stored));
    import.push_back(s);
    import_wait.push_back(w);
  }
  std::cout.rdbuf(shown);
  quiet.restore();
  for (const auto& d : digests) fmt::print(stderr, "{}\n", d);
  kvr::bench::print_figure("relink_3000", relink.small, 3, "s");
  kvr::bench::print_figure("relink_30000", relink.large, 3, "s");
  kvr::bench::print_figure("relink_growth", relink.growth, 2, "x");
  kvr::bench::print_figure("relink_stage_30000", kvr::bench::median(stage), 3, "s");
  kvr::bench::print_figure("relink_stage_save_wait", kvr::bench::median(wait), 1, "ms");
  kvr::bench::print_figure("relink_import5_30000", kvr::bench::median(import), 3, "s");
  kvr::bench::print_figure("relink_import5_save_wait", kvr::bench::median(import_wait), 1, "ms");
  return 0;
}
