// Packs a folder of 1,000 JSON-like files (about 8 KB each) with the archive
// ZIP writer and with `zip -6 -r` on the same files in the same run, and
// prints the writer's time divided by zip's (median of five runs each).

#include "archive/zip_writer.h"
#include "util/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

using namespace kvr;
namespace fs = std::filesystem;

template <class F>
double median_seconds(F&& f) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    const auto s = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

int main() {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr_bench_zip_{}", rd());
  const fs::path src = dir / "src";
  fs::create_directories(src);
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    std::string text = "[\n";
    for (int k = 0; k < 60; ++k)
      text += fmt::format("  {{\"id\": \"t{:04}-{:02}\", \"name\": \"票据{}\", \"amount\": {}.{:02}}},\n", i, k,
                          rng() % 1000, rng() % 5000, rng() % 100);
    text += "]";
    std::ofstream(src / fmt::format("file{:04}.json", i), std::ios::binary) << text;
  }
  bool ok = true;
  const double ours = median_seconds([&] { ok = ok && archive::zip_directory(src, dir / "ours.zip").has_value(); });
  const double theirs = median_seconds([&] {
    std::error_code ec;
    fs::remove(dir / "zip.zip", ec);
    util::ProcessOptions o;
    o.working_directory = src;
    auto r = util::run_process({"zip", "-6", "-r", "-q", (dir / "zip.zip").string(), "."}, o);
    ok = ok && r && r->succeeded();
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok || theirs <= 0) {
    std::fprintf(stderr, "archive_zip: a packing run failed\n");
    return 1;
  }
  std::printf("bench archive_zip_ratio: %s x\n", fmt::format("{:.2f}", ours / theirs).c_str());
  return 0;
}
