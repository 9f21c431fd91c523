// The shared task runtime that carries the command bodies: a pool of worker
// threads that grows while every worker is busy (so a long body never holds
// up a later call) and shrinks when workers stay idle, plus one timer thread
// for delayed continuations. Created on first use; lives until the process
// ends. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kvr::lib {

class TaskRuntime {
 public:
  using Job = std::function<void()>;

  // The process-wide runtime (created on the first call).
  static TaskRuntime& shared();

  // Runs `job` on a worker thread and returns at once. The job may block
  // (database, files, network). An exception that leaves it is swallowed.
  void spawn(Job job);

  // Runs `job` on a worker after `delay`. Used to wait without holding a
  // worker: the timer thread only hands the job over.
  void run_after(std::chrono::milliseconds delay, Job job);

  // Worker threads alive now / waiting for work now (tests, diagnostics).
  std::size_t worker_count() const;
  std::size_t idle_count() const;

  TaskRuntime();
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

 private:
  struct State;
  State* state_;  // shared with the detached threads; never freed
};

}  // namespace kvr::lib
