// Stage timing of one insight or retrieval request, written to the daily log
// as "[InsightTiming]" lines: a start line, one line per phase (time since
// the previous phase and since start), one first-chunk line, and a done line
// per exit. A record is shared by the stages of its request, across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace kvr::ai::insight {

class InsightTiming {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes "[InsightTiming] <label> start"; the label must be a static text.
  static std::shared_ptr<InsightTiming> start(std::string_view label);

  // "... phase=<p> step_ms=<since previous phase> total_ms=<since start>".
  void phase(std::string_view phase);
  void phase_with_detail(std::string_view phase, std::string_view detail);
  // Only the first call of a record writes "... first_chunk_ms=<n> source=<s>".
  void first_chunk(std::string_view source);
  // "... done outcome=<o> total_ms=<n> first_chunk=yes|no"; may be called again.
  void finish(std::string_view outcome) const;

  std::string_view label() const { return label_; }

  // Whole milliseconds from `from` to `to`; 0 when `to` is not later.
  static std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to);

 private:
  InsightTiming(std::string_view label, Clock::time_point now) : start_(now), label_(label), last_mark_(now) {}
  void mark(std::string_view phase, const std::string_view* detail);

  const Clock::time_point start_;
  const std::string_view label_;
  std::mutex mark_mutex_;
  Clock::time_point last_mark_;  // guarded by mark_mutex_
  std::atomic<bool> first_chunk_logged_{false};
};

using InsightTimingPtr = std::shared_ptr<InsightTiming>;

}  // namespace kvr::ai::insight
