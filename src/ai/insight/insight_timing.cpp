/*
 * Measures a request on the steady clock, so changes of the wall clock do not distort the figures.
 * Phase marks from several threads take turns under a mutex, which protects the time of the last
 * mark. The first-chunk flag is atomic and the start time is constant, so first_chunk and finish
 * need no lock.
 */
#include "ai/insight/insight_timing.h"

#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::ai::insight {

// The guard keeps a negative difference from wrapping to a huge unsigned number. Fractions are cut
// off: 1.9 ms gives 1.
std::uint64_t InsightTiming::elapsed_ms(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::shared_ptr<InsightTiming> InsightTiming::start(std::string_view label) {
  const auto now = Clock::now();
  logger::log(logger::Level::Info, fmt::format("[InsightTiming] {} start", label));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<InsightTiming>(new InsightTiming(label, now));
}

void InsightTiming::mark(std::string_view phase, const std::string_view* detail) {
  const auto now = Clock::now();  // read before waiting for the lock
  std::lock_guard lock(mark_mutex_);
  const auto step = elapsed_ms(last_mark_, now);
  const auto total = elapsed_ms(start_, now);
  if (detail)
    logger::log(logger::Level::Info, fmt::format("[InsightTiming] {} phase={} step_ms={} total_ms={} detail={}", label_,
                                                 phase, step, total, *detail));
  else
    logger::log(logger::Level::Info,
                fmt::format("[InsightTiming] {} phase={} step_ms={} total_ms={}", label_, phase, step, total));
  // Keeps the mark from moving back. If readings of 100 and 105 ms get the lock in reverse order,
  // the later holder logs a step of 0 and the mark stays at 105.
  if (now > last_mark_) last_mark_ = now;
}

void InsightTiming::phase(std::string_view phase) { mark(phase, nullptr); }

void InsightTiming::phase_with_detail(std::string_view phase, std::string_view detail) { mark(phase, &detail); }

void InsightTiming::first_chunk(std::string_view source) {
  // exchange returns the old value, so of several racing threads just one sees false and logs.
  if (first_chunk_logged_.exchange(true)) return;
  logger::log(logger::Level::Info, fmt::format("[InsightTiming] {} first_chunk_ms={} source={}", label_,
                                               elapsed_ms(start_, Clock::now()), source));
}

void InsightTiming::finish(std::string_view outcome) const {
  logger::log(logger::Level::Info,
              fmt::format("[InsightTiming] {} done outcome={} total_ms={} first_chunk={}", label_, outcome,
                          elapsed_ms(start_, Clock::now()), first_chunk_logged_.load() ? "yes" : "no"));
}

}  // namespace kvr::ai::insight
