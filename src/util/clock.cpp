/*
 * Answers the current time from a fixed instant if one is set, else from the system clock, and
 * formats times as text. The fixed instant is process-wide and guarded by a mutex, so setting it
 * changes the time for all threads.
 */
#include "util/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace kvr::util {

namespace {
std::mutex g_mutex;
std::optional<Clock::time_point> g_fixed;

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[256];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}
}  // namespace

Clock::time_point Clock::now() {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_fixed) return *g_fixed;
  return std::chrono::system_clock::now();
}

void Clock::set(std::optional<time_point> t) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_fixed = t;
}

void Clock::advance(std::chrono::system_clock::duration d) {
  std::lock_guard<std::mutex> g(g_mutex);
  // A negative duration moves the fixed time back.
  if (g_fixed) *g_fixed += d;
}

std::string Clock::format_local(time_point t, const char* pattern) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads don't overwrite each other's result as
  // they could with localtime.
  localtime_r(&tt, &tm);
  return format_tm(tm, pattern);
}

std::string Clock::format_utc(time_point t, const char* pattern) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return format_tm(tm, pattern);
}

std::string Clock::local_now(const char* pattern) { return format_local(now(), pattern); }
std::string Clock::utc_now(const char* pattern) { return format_utc(now(), pattern); }

}  // namespace kvr::util
