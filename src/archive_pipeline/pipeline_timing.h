// The archive run's clock: its pacing pauses (which give the page time to
// show progress lines one by one), the overall limit of one smart download,
// and the hand-over of blocking saves to a worker of the task runtime.
#pragma once

#include "lib/task_runtime.h"

#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kvr::archive_pipeline {

// Process-wide; tests shorten both so that runs stay short.
struct PipelineTimings {
  double pacing_scale = 1.0;  // every pacing pause is multiplied by it (0: none)
  std::chrono::milliseconds smart_download_deadline{100'000};
};
PipelineTimings pipeline_timings();
void set_pipeline_timings(PipelineTimings timings);

// A pacing pause of the run (scaled). Holds the run's own worker only.
void pace(std::chrono::milliseconds nominal);

// Runs `work` on a worker of the task runtime and waits for its value. A
// worker that ends by an exception gives "任务执行失败: " + its description.
template <class Work>
auto on_blocking_worker(Work work) -> std::expected<std::invoke_result_t<Work&>, std::string> {
  using R = std::invoke_result_t<Work&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  std::future<R> done = task->get_future();
  lib::TaskRuntime::shared().spawn([task] { (*task)(); });
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("任务执行失败: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("任务执行失败: unknown"));
  }
}

// The same for a save that answers std::expected<T, std::string> itself: a
// worker failure becomes the save's error.
template <class Work>
auto blocking_save(Work work) -> std::invoke_result_t<Work&> {
  auto r = on_blocking_worker(std::move(work));
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

}  // namespace kvr::archive_pipeline
