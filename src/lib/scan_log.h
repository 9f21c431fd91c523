// Scan-log events: progress reports of long work, written to the log and
// pushed to the page as "scan-log" events by one process-wide emitter thread,
// in the order in which they were queued.
#pragma once

#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::lib {

struct ScanLog {
  std::string id;    // "<ms since epoch>-<ns since epoch>" of its creation
  std::string time;  // local "%H:%M:%S" of the same instant
  std::string message;
  std::string log_type;  // "info", "success", "warning", "error" (others pass)
  std::optional<std::string> server_name;
  std::optional<std::uint32_t> email_count;
  std::optional<std::uint32_t> progress;
  std::optional<std::string> current_server;
};

inline constexpr std::size_t kScanLogQueueCapacity = 1000;

// The "scan-log" payload: id, time, message, log_type, server_name,
// email_count, progress, current_server; absent values are null.
nlohmann::ordered_json scan_log_payload(const ScanLog& log);

// The log level of a log_type: "info"/"success" INFO, "warning" WARN,
// "error" ERROR, anything else DEBUG (compared exactly).
std::string_view scan_log_level(std::string_view log_type);

// Writes "[扫描] " + message to the log, then queues the record with a copy of
// `app` for the emitter thread (started on the first call). Returns once the
// record is queued; waits only while 1000 records are still undelivered.
// Reports no failure; an event that cannot be delivered is dropped.
void emit_scan_log(const AppHandlePtr& app, std::string_view message, std::string_view log_type,
                   std::optional<std::string> server_name, std::optional<std::uint32_t> email_count,
                   std::uint32_t progress, std::optional<std::string> current_server);

}  // namespace kvr::lib
