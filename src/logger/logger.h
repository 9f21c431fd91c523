// The process-wide logger: one file per start under <data dir>/logs, each line
// "[local timestamp] [LEVEL] message". Calls before the logger is installed,
// or in a run whose file failed to open, write nothing. Thread-safe: every log
// call holds one process-wide lock for the whole call, so lines never
// interleave. Secrets that look like "password=...", "token: ..." or
// "Bearer ..." are masked before a line is written (see redact.h); callers
// still must not pass secrets. A message over 64 KiB keeps its head and ends
// in "…(共 N 字节)" with its full length. Control characters of a message
// (line breaks, NUL, …) are written as escapes ("\n", "\0"), so text from a
// mail can neither forge a line nor put NUL bytes into the file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kvr::logger {

enum class Level { Info, Warn, Debug, Error };

// "INFO", "WARN", "DEBUG", "ERROR".
std::string_view level_text(Level level);

class Logger {
 public:
  Logger() = default;  // no file yet
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Prepares this start's file: resolves the data directory (a narrowing of
  // it is the WARN line after the first), creates `logs`,
  // deletes every regular file there named "kvr-desk-<date>.log" for a
  // date other than today's "%Y%m%d",
  // opens logs/kvr-desk-<today>.log for appending (0600 when created) and
  // writes its first line. Errors: the data-directory error,
  // "创建日志目录失败: ", "读取日志目录失败: " or "打开日志文件失败: " + the
  // system error. Call once, before the logger is installed.
  std::expected<void, std::string> init();

  // Writes one line with `level` as given; never fails towards the caller (a
  // failed write is reported on standard error as "写入日志失败: ..." once,
  // and the next write that works as "日志写入已恢复").
  void log(std::string_view level, std::string_view message);

  // The file opened by init(); empty before.
  const std::filesystem::path& file_path() const { return path_; }

 private:
  void cleanup_old_logs(const std::filesystem::path& logs_dir, const std::string& today, std::string& error);

  std::mutex file_mutex_;
  int fd_ = -1;
  bool failed_ = false;  // the last write failed (told once on standard error)
  std::filesystem::path path_;
};

// Puts `logger` into the process-wide slot. False when a logger is installed
// already; `logger` is then dropped and its file closed.
bool install_logger(std::unique_ptr<Logger> logger);

// The locked process-wide slot: holds the lock while a logger is installed,
// holds nothing (and converts to false) when none is.
class LoggerLock {
 public:
  LoggerLock() = default;
  LoggerLock(std::unique_lock<std::mutex> lock, Logger* logger) : lock_(std::move(lock)), logger_(logger) {}
  explicit operator bool() const { return logger_ != nullptr; }
  Logger* operator->() const { return logger_; }
  Logger& operator*() const { return *logger_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Logger* logger_ = nullptr;
};
LoggerLock lock_logger();

void log(Level level, std::string_view message);
inline void info(std::string_view m) { log(Level::Info, m); }
inline void warn(std::string_view m) { log(Level::Warn, m); }
inline void debug(std::string_view m) { log(Level::Debug, m); }
inline void error(std::string_view m) { log(Level::Error, m); }

// Builds the message with `make()` only when a logger is installed, e.g.
//   logger::log_lazy(Level::Info, [&] { return fmt::format("[数据库] {}", n); });
template <class MakeMessage>
void log_lazy(Level level, MakeMessage&& make) {
  if (auto l = lock_logger()) l->log(level_text(level), make());
}

namespace testing {
// Replaces (or with null, empties) the process-wide slot; tests only.
void replace_logger(std::unique_ptr<Logger> logger);
}  // namespace testing

}  // namespace kvr::logger
