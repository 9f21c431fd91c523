/*
 * Splits a progress report into a log line, written on the caller's thread, and a page event,
 * delivered later by one detached thread. The two sides share only a bounded queue, created under
 * a mutex by the first report. The log line comes first, so it does not depend on the queue or the
 * page.
 */
#include "lib/scan_log.h"

#include "lib/bounded_queue.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kvr::lib {

namespace {

struct QueuedScanLog {
  AppHandlePtr app;
  ScanLog log;
};

using ScanLogQueue = BoundedQueue<QueuedScanLog>;

void scan_log_emitter(ScanLogQueue* queue) {
  for (;;) {
    QueuedScanLog item = queue->pop();
    // The catch sits inside the loop because an exception leaving a thread's function would end
    // the process through std::terminate.
    try {
      if (item.app) item.app->emit("scan-log", scan_log_payload(item.log));
    } catch (...) {
      // A failed delivery loses this record only.
    }
  }
}

// The queue and its emitter thread, made on first use. The queue is never
// freed: the emitter runs until the process ends. A failed thread start
// leaves no queue, and the next call tries again.
ScanLogQueue* scan_log_sender() {
  static std::mutex init_mutex;
  static ScanLogQueue* queue = nullptr;
  std::lock_guard<std::mutex> g(init_mutex);
  if (queue) return queue;
  auto fresh = std::make_unique<ScanLogQueue>(kScanLogQueueCapacity);
  try {
    // `fresh` still owns the queue here: if the thread cannot start, the queue is freed with
    // nobody reading it. Ownership is given up only once the emitter runs.
    std::thread(scan_log_emitter, fresh.get()).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  queue = fresh.release();
  return queue;
}

}  // namespace

nlohmann::ordered_json scan_log_payload(const ScanLog& log) {
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  return nlohmann::ordered_json{{"id", log.id},
                        {"time", log.time},
                        {"message", log.message},
                        {"log_type", log.log_type},
                        {"server_name", opt(log.server_name)},
                        {"email_count", opt(log.email_count)},
                        {"progress", opt(log.progress)},
                        {"current_server", opt(log.current_server)}};
}

std::string_view scan_log_level(std::string_view log_type) {
  if (log_type == "info" || log_type == "success") return "INFO";
  if (log_type == "warning") return "WARN";
  if (log_type == "error") return "ERROR";
  return "DEBUG";
}

void emit_scan_log(const AppHandlePtr& app, std::string_view message, std::string_view log_type,
                   std::optional<std::string> server_name, std::optional<std::uint32_t> email_count,
                   std::uint32_t progress, std::optional<std::string> current_server) {
  // One clock reading feeds both the id and the displayed time. With 1700000000123456789 ns since
  // the epoch, the id is "1700000000123-1700000000123456789".
  const auto now = util::Clock::now();
  const auto since = now.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // system_clock counts nanoseconds in 64 bits here, so the count always fits.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();

  // `l` goes out of scope before the push below, so a wait on a full queue does not keep it alive.
  if (auto l = logger::lock_logger()) {
    std::string line = "[扫描] ";
    line.append(message);
    l->log(scan_log_level(log_type), line);
  }

  // The views are copied into strings because the record outlives this call.
  ScanLog record{std::to_string(ms) + "-" + std::to_string(ns),
                 util::Clock::format_local(now, "%H:%M:%S"),
                 std::string(message),
                 std::string(log_type),
                 std::move(server_name),
                 email_count,
                 progress,
                 std::move(current_server)};
  // With no queue the event is dropped, and the next report tries to start the emitter again.
  if (ScanLogQueue* queue = scan_log_sender()) queue->push(QueuedScanLog{app, std::move(record)});
}

}  // namespace kvr::lib
