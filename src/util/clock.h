// The one source of "now" and "today". Tests set a fixed instant; everything
// else reads the system clock. Local time follows the process time zone (TZ).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kvr::util {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  static time_point now();
  // Fixes now() at `t` (tests); std::nullopt returns to the system clock.
  static void set(std::optional<time_point> t);
  // Moves a fixed clock forward; no effect on the system clock.
  static void advance(std::chrono::system_clock::duration d);

  // now() formatted in local time / UTC with strftime patterns.
  static std::string local_now(const char* pattern = "%Y-%m-%d %H:%M:%S");
  static std::string utc_now(const char* pattern = "%Y-%m-%d %H:%M:%S");
  // Today's local date as "%Y-%m-%d".
  static std::string local_today() { return local_now("%Y-%m-%d"); }

  static std::string format_local(time_point t, const char* pattern);
  static std::string format_utc(time_point t, const char* pattern);
};

}  // namespace kvr::util
