// The deadline and cancel flag of the generated statement running on a
// guarded connection. SQLite's progress handler asks it between statement
// steps, SQLite's allocator before each allocation of the stepping thread
// (util/sqlite_memory.h), and the connection's own SQL functions between the
// bounded steps of one call: a run of built-in calls inside one step never
// reaches the progress handler, but each of them allocates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kvr::ai::nl2sql {

// Why a run was stopped.
enum class StopReason { none, time_limit, cancelled, memory };

struct RunWatch {
  bool armed = false;
  std::chrono::steady_clock::time_point deadline{};
  std::function<bool()> cancelled;  // true stops the run
  StopReason reason = StopReason::none;

  // True when the armed run must stop now; `reason` then says why. Always
  // false while nothing is armed.
  bool must_stop() {
    if (!armed) return false;
    if (cancelled && cancelled()) {
      reason = StopReason::cancelled;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      reason = StopReason::time_limit;
      return true;
    }
    return false;
  }
};

// Work of one function call counted in bytes compared or copied; the watch
// is asked once per `kUnitsPerCheck` (a few milliseconds of work at most), so
// a call overruns the deadline by about that much.
class StepBudget {
 public:
  static constexpr std::uint64_t kUnitsPerCheck = std::uint64_t{1} << 20;
  explicit StepBudget(RunWatch* watch) : watch_(watch) {}
  // Counts `units` of work done; false when the run must stop.
  bool spend(std::uint64_t units) {
    spent_ += units;
    if (spent_ < kUnitsPerCheck) return true;
    spent_ = 0;
    return !(watch_ && watch_->must_stop());
  }

 private:
  RunWatch* watch_;
  std::uint64_t spent_ = 0;
};

}  // namespace kvr::ai::nl2sql
