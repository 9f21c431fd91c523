/*
 * Keeps the process-wide timings in one slot, built on first use, and sleeps pauses scaled by the
 * value read when each pause begins.
 */
#include "archive_pipeline/pipeline_timing.h"

#include "util/setting.h"

#include <thread>

namespace kvr::archive_pipeline {
namespace {

util::Setting<PipelineTimings>& timings_slot() {
  static util::Setting<PipelineTimings> s;
  return s;
}

}  // namespace

PipelineTimings pipeline_timings() { return timings_slot().get(); }
void set_pipeline_timings(PipelineTimings timings) { timings_slot().set(timings); }

void pace(std::chrono::milliseconds nominal) {
  const double scale = pipeline_timings().pacing_scale;
  if (scale <= 0) return;
  // Fractions survive: 5 ms at scale 0.5 waits 2.5 ms.
  auto wait = std::chrono::duration<double, std::milli>(static_cast<double>(nominal.count()) * scale);
  std::this_thread::sleep_for(wait);
}

}  // namespace kvr::archive_pipeline
