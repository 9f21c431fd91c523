// What every benchmark program needs besides the work it measures: timing on
// the steady clock, medians and percentiles of the runs, the figure line that
// tools/bench reads, a fatal-error exit and a private temporary directory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvr::bench {

using Clock = std::chrono::steady_clock;

// Prints "<program>: <what>" on standard error and exits with status 1.
[[noreturn]] void die(std::string_view what);

// Prints the figure line "bench <name>: <value> <unit>" on standard output,
// the value with `decimals` digits after the point and nothing after the unit.
void print_figure(std::string_view name, double value, int decimals, std::string_view unit);

// Time from `start` until now.
double seconds_since(Clock::time_point start);
double ms_since(Clock::time_point start);

// Time of one call of `body`.
template <class F>
double seconds_of(F&& body) {
  const auto start = Clock::now();
  std::forward<F>(body)();
  return seconds_since(start);
}
template <class F>
double ms_of(F&& body) {
  const auto start = Clock::now();
  std::forward<F>(body)();
  return ms_since(start);
}

// The middle value after sorting (for an even count the upper of the two
// middle ones, as every figure here has always been counted). `values` must
// not be empty.
double median(std::vector<double> values);
// The value at index size * percent / 100 after sorting; `values` must not be
// empty and `percent` lies in 0..99.
double percentile(std::vector<double> values, int percent);

// Milliseconds of each of `runs` calls of `body`, in call order. A body that
// answers bool ends the program (die) when it answers false.
template <class F>
std::vector<double> ms_of_runs(int runs, F&& body) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(std::max(runs, 0)));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, bool>) {
      if (!body()) die("a measured call failed");
    } else {
      body();
    }
    ms.push_back(ms_since(start));
  }
  return ms;
}
// The median of ms_of_runs(runs, body); `runs` must be positive.
template <class F>
double median_ms(int runs, F&& body) {
  return median(ms_of_runs(runs, std::forward<F>(body)));
}

// Processor seconds (user and system) used so far by the whole process, or
// by the calling thread alone; a loaded machine disturbs them less than the
// wall clock.
enum class CpuOf { process, thread };
double cpu_seconds(CpuOf of = CpuOf::process);

// This process's resident memory in MB: now (VmRSS), and the most it has
// held since the last reset_peak_resident() or its start (VmHWM).
double resident_mb();
double peak_resident_mb();
void reset_peak_resident();

// A fresh directory "kvr-bench-<name>-XXXXXX" (random, mode 0700) under the
// system's temporary directory, removed with everything in it when the
// object goes, unless keep() was called. Exits the program (die) when it
// cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }
  // Leaves the directory in place and says where on standard error.
  void keep();

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Sends standard error to /dev/null (the saving code writes a debug line per
// call, which would drown a run) until restore() or destruction, then gives
// the program its standard error back. Messages written meanwhile, die's
// included, are lost. Exits the program (die) when /dev/null cannot be opened.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr() { restore(); }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  void restore();

 private:
  int saved_ = -1;
};

}  // namespace kvr::bench
