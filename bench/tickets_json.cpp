// Load and save of a 10,000-ticket tickets.json (median of a few runs).
#include "lib/legacy_tickets.h"
#include "support/bench_support.h"
#include "support/bench_tickets.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

using namespace kvr::lib;
using kvr::bench::median;

int main() {
  const kvr::bench::TempDir temp("tickets-json");
  const std::filesystem::path& dir = temp.path();
  const std::vector<Ticket> list = kvr::bench::bench_tickets(10000);
  using clock = kvr::bench::Clock;
  std::vector<double> save_ms, load_ms, text_ms, write_ms;
  for (int run = 0; run < 7; ++run) {
    auto t0 = clock::now();
    // The save_tickets command's path: the text made and written piece by piece.
    if (!save_tickets_in(dir, list)) return 1;
    auto t1 = clock::now();
    // Diagnostics: the text alone, and the whole text then written at once.
    const auto d0 = clock::now();
    const std::string text = serialize_tickets_json(list);
    const auto d1 = clock::now();
    if (!store_tickets_text_in(dir, text)) return 1;
    const auto d2 = clock::now();
    auto loaded = load_legacy_tickets_in(dir);
    auto t2 = clock::now();
    if (!loaded || loaded->size() != list.size()) return 1;
    save_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    text_ms.push_back(std::chrono::duration<double, std::milli>(d1 - d0).count());
    write_ms.push_back(std::chrono::duration<double, std::milli>(d2 - d1).count());
    load_ms.push_back(std::chrono::duration<double, std::milli>(t2 - d2).count());
  }
  // Where the save's time goes (diagnostics, not figures).
  fmt::print(stderr, "tickets_json save: text alone {:.1f} ms, its write with fsync {:.1f} ms\n", median(text_ms),
             median(write_ms));
  kvr::bench::print_figure("tickets_json_load", median(load_ms), 1, "ms");
  kvr::bench::print_figure("tickets_json_save", median(save_ms), 1, "ms");
  return 0;
}
