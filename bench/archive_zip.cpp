// Packs a folder of 1,000 JSON-like files (about 8 KB each) with the archive
// ZIP writer and with `zip -6 -r` on the same files in the same run, and
// prints the writer's time divided by zip's (median of five runs each).

#include "archive/zip_writer.h"
#include "support/bench_support.h"
#include "util/process.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace kvr;
namespace fs = std::filesystem;

int main() {
  const bench::TempDir dir("zip");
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
  const double ours = bench::median_ms(5, [&] { ok = ok && archive::zip_directory(src, dir / "ours.zip").has_value(); });
  const double theirs = bench::median_ms(5, [&] {
    std::error_code ec;
    fs::remove(dir / "zip.zip", ec);
    util::ProcessOptions o;
    o.working_directory = src;
    auto r = util::run_process({"zip", "-6", "-r", "-q", (dir / "zip.zip").string(), "."}, o);
    ok = ok && r && r->succeeded();
  });
  if (!ok || theirs <= 0) bench::die("a packing run failed");
  bench::print_figure("archive_zip_ratio", ours / theirs, 2, "x");
  return 0;
}
