// The shared benchmark helpers: the figure line tools/bench reads, the run
// statistics every figure has been counted with, and the clean-up of what a
// benchmark leaves behind.
#include "support/bench_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvr::bench::median;
using kvr::bench::percentile;

TEST(BenchFigure, PrintsExactlyTheLineWithNothingAfterTheUnit) {
  struct Case {
    const char* name;
    double value;
    int decimals;
    const char* unit;
    const char* line;
  };
  const Case cases[] = {
      {"archive_store_saves", 2536.6, 0, "tickets/s", "bench archive_store_saves: 2537 tickets/s\n"},
      {"document_parsing", 0.026249, 4, "ms/document", "bench document_parsing: 0.0262 ms/document\n"},
      {"etl_growth", 14.0, 2, "x", "bench etl_growth: 14.00 x\n"},
      {"stay_linking_folio_200_stays", 0.2734, 3, "ms", "bench stay_linking_folio_200_stays: 0.273 ms\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    kvr::bench::print_figure(c.name, c.value, c.decimals, c.unit);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.name;
  }
}

TEST(BenchStatistics, CountTheRunsAsTheFiguresAlwaysWere) {
  // Odd counts: the middle run; even counts: the upper of the two middle ones.
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 3);
  EXPECT_EQ(median({7}), 7);
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 99), 100);  // index 99 of the sorted runs
  EXPECT_EQ(percentile(hundred, 95), 96);
  EXPECT_EQ(percentile(hundred, 50), median(hundred));
}

TEST(BenchTempDir, IsRemovedWithItsContentUnlessKept) {
  fs::path removed, kept;
  {
    const kvr::bench::TempDir dir("helper-test");
    removed = dir.path();
    EXPECT_TRUE(removed.filename().string().starts_with("kvr-bench-helper-test-")) << removed;
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file.txt") << "x";
  }
  EXPECT_FALSE(fs::exists(removed));
  ::testing::internal::CaptureStderr();
  {
    kvr::bench::TempDir dir("helper-test");
    kept = dir.path();
    dir.keep();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_NE(said.find(kept.string()), std::string::npos) << said;
  fs::remove_all(kept);
}

TEST(BenchQuietStderr, SilencesUntilRestoredThenGivesStandardErrorBack) {
  ::testing::internal::CaptureStderr();
  {
    kvr::bench::QuietStderr quiet;
    std::fputs("hidden debug line\n", stderr);
    quiet.restore();
    std::fputs("shown after restore\n", stderr);
  }  // a second restore (the destructor) changes nothing
  std::fputs("still shown\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shown after restore\nstill shown\n");
}

}  // namespace
