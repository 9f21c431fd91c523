/*
 * Gives the benchmarks their clocks, statistics, process figures and scoped resources. Measured
 * times pass through percentile(), which median() calls with 50, and leave through print_figure()
 * on standard output; messages go to standard error, so the two streams stay apart. Failures end
 * in die(), which doesn't return, so callers need no error path after it.
 */
#include "support/bench_support.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace kvr::bench {

void die(std::string_view what) {
  // The program's own name, so that a message from any benchmark says whose it is.
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  // exit() flushes the C streams but unwinds no stack: destructors of the callers' local objects
  // do not run.
  std::exit(1);
}

void print_figure(std::string_view name, double value, int decimals, std::string_view unit) {
  fmt::print("bench {}: {:.{}f} {}\n", name, value, decimals, unit);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 50);
}

double percentile(std::vector<double> values, int percent) {
  if (values.empty()) die("no runs to take a figure from");
  // The division rounds down: 200 values at 95 percent give index 190, and 4 values at 50 give
  // index 2. 100 percent would give an index past the end.
  const std::size_t at = values.size() * static_cast<std::size_t>(percent) / 100;
  // Puts only this index in its sorted place, which is cheaper than a full sort; `values` is a
  // copy, so the caller keeps its call order.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

double cpu_seconds(CpuOf of) {
  rusage u{};
  ::getrusage(of == CpuOf::thread ? RUSAGE_THREAD : RUSAGE_SELF, &u);
  auto sec = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

namespace {

double status_mb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // The kernel writes these fields in kB: "VmRSS:  2048 kB" reads as 2048 and returns 2.0.
      const auto digits = line.find_first_of("0123456789");
      long kb = 0;
      if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kb);
      return static_cast<double>(kb) / 1024.0;
    }
  die(fmt::format("no {} in /proc/self/status", field));
}

}  // namespace

double resident_mb() { return status_mb("VmRSS"); }
double peak_resident_mb() { return status_mb("VmHWM"); }
// Writing 5 makes Linux set VmHWM back to the present VmRSS; the temporary stream flushes as it
// closes at the end of the statement.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TempDir::TempDir(std::string_view name) {
  // A string rather than a path, because mkdtemp() overwrites the X's in place.
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("kvr-bench-{}-XXXXXX", name)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) die(fmt::format("cannot make {}: {}", tmpl, std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) {
    fmt::print(stderr, "{}: kept {}\n", program_invocation_short_name, path_.string());
    return;
  }
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::keep() { keep_ = true; }

// The duplicate must be taken before freopen() closes the original stream.
QuietStderr::QuietStderr() : saved_(::dup(STDERR_FILENO)) {
  if (saved_ < 0 || std::freopen("/dev/null", "w", stderr) == nullptr) die("cannot silence standard error");
}

void QuietStderr::restore() {
  if (saved_ < 0) return;
  // Text still buffered has to go to /dev/null before the descriptor changes back.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Makes a second call, such as the destructor's after an explicit restore(), do nothing.
  saved_ = -1;
}

}  // namespace kvr::bench
