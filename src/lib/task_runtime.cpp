/*
 * Runs jobs on a pool of detached threads that grows with demand and shrinks when idle. spawn()
 * queues a job and either wakes a waiting worker or starts another one; a delayed job waits on a
 * separate timer thread and then enters the same queue. The queue and both counters share one
 * mutex, which is not held while a job runs, so a job may spawn others.
 */
#include "lib/task_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kvr::lib {

namespace {
// An idle worker beyond the first few ends after this long without work.
constexpr auto kIdleExit = std::chrono::seconds(30);
constexpr std::size_t kKeptWorkers = 4;
}  // namespace

struct TaskRuntime::State {
  mutable std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  std::size_t workers = 0;
  std::size_t idle = 0;

  asio::io_context timers;
  // Keeps timers.run() from returning while no timer is pending; otherwise the timer thread would
  // end before the first run_after.
  asio::executor_work_guard<asio::io_context::executor_type> guard{timers.get_executor()};

  void worker_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      const bool got = work.wait_for(lock, kIdleExit, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        // With five workers, one that waited in vain leaves and four remain; at four it goes back
        // to waiting.
        if (workers > kKeptWorkers) {
          --workers;
          return;
        }
        continue;
      }
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      // An exception leaving a detached thread would end the process, so a throwing job is dropped
      // and the worker goes on.
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // release what the job held before waiting again
      lock.lock();
    }
  }

  void spawn(Job job) {
    std::unique_lock<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    // The queue already includes the new job. A notified worker counts as idle until it wakes, so
    // with one idle worker and two queued jobs the test is 1 >= 2 and a second thread starts,
    // rather than both jobs relying on one worker. The number of workers has no upper limit.
    if (idle >= jobs.size()) {
      work.notify_one();
      return;
    }
    ++workers;
    try {
      std::thread([this] { worker_loop(); }).detach();
    } catch (const std::system_error&) {
      --workers;
      // The job stays queued for a running worker; without any, nothing could run it.
      if (workers == 0) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
      }
    }
  }
};

TaskRuntime::TaskRuntime() : state_(new State) {
  State* s = state_;
  std::thread([s] { s->timers.run(); }).detach();
}

// The runtime outlives every thread it started; its state is never freed.
TaskRuntime::~TaskRuntime() = default;

TaskRuntime& TaskRuntime::shared() {
  // Allocated and never deleted, so no destructor runs at exit while detached threads still use
  // it.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

void TaskRuntime::spawn(Job job) { state_->spawn(std::move(job)); }

void TaskRuntime::run_after(std::chrono::milliseconds delay, Job job) {
  State* s = state_;
  auto timer = std::make_shared<asio::steady_timer>(s->timers, delay);
  // The handler holds the timer's own pointer, which keeps the timer alive until it fires. It only
  // queues the job, so a long job does not delay other timers.
  timer->async_wait([s, timer, job = std::move(job)](const std::error_code&) mutable { s->spawn(std::move(job)); });
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->workers;
}

std::size_t TaskRuntime::idle_count() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->idle;
}

}  // namespace kvr::lib
