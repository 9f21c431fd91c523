#include "logger/logger.h"

#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "logger/redact.h"
#include "util/clock.h"
#include "util/debug_text.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace kvr::logger {

namespace {

// The slot lives until the process ends; it is never freed (outside tests), so
// detached threads may still log while the process exits.
std::mutex g_slot_mutex;
Logger* g_logger = nullptr;
std::atomic<bool> g_installed{false};

std::string timestamp_now() {
  const auto now = util::Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return util::Clock::format_local(now, "%Y-%m-%d %H:%M:%S") + fmt::format(".{:03}", ms < 0 ? ms + 1000 : ms);
}

void write_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The date of a file named as the program names its logs,
// "kvr-desk-" + "%Y%m%d" + ".log"; empty for any other name.
std::string log_file_date(const std::string& name) {
  constexpr std::string_view prefix = "kvr-desk-", suffix = ".log";
  if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return {};
  std::string date = name.substr(prefix.size(), 8);
  if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return date;
}

// True when the file exists and was last written more than a day ago.
bool is_new_day_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = util::Clock::now();
  if (mtime > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() > 86400;
}

// The most bytes of one message that reach the file: a longer message keeps
// its head (cut back to a whole UTF-8 character) and ends in "…(共 N 字节)"
// with its full length, so no runaway argument, model reply or statement
// makes the day's file grow by more than that per line. Ordinary lines,
// a service's error body or a model request among them, stay whole.
constexpr std::size_t kMaxLoggedBytes = 64 * 1024;

// The largest offset up to `at` where no UTF-8 character is cut.
std::size_t char_boundary(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Writes control characters of `text` as escapes: a message carries text
// from outside (a mail's subject, an attachment's name), and a line break,
// a NUL or a terminal control in it would forge a line or garble the file.
// The notation of util::debug_quoted (util::append_control_escape: "\n",
// "\r", "\t", "\0", else "\u{hex}"), for the C0 controls, DEL, the C1
// controls and the Unicode line and paragraph separators; everything else
// (Chinese text, bytes that are not UTF-8, quotes) stays as it is.
std::string escape_controls(std::string text) {
  // The length of the control character at `i`, 0 when there is none.
  const auto control_at = [&](std::size_t i) -> std::size_t {
    const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (byte(0) < 0x20 || byte(0) == 0x7F) return 1;
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
  };
  std::size_t i = 0;
  while (i < text.size() && control_at(i) == 0) ++i;
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  while (i < text.size()) {
    const std::size_t n = control_at(i);
    const auto b = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out += text[i];
    } else {
      const unsigned code = n == 1   ? b
                            : n == 2 ? static_cast<unsigned char>(text[i + 1])
                                     : 0x2028u + (static_cast<unsigned char>(text[i + 2]) - 0xA8u);
      util::append_control_escape(out, code);
    }
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Debug: return "DEBUG";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::cleanup_old_logs(const std::filesystem::path& logs_dir, const std::string& today, std::string& error) {
  // Judged again before anything in it is removed: never a link or a folder
  // someone else may fill.
  if (auto ec = lib::keep_private_subfolder(logs_dir.parent_path(), logs_dir.filename().string())) {
    error = "创建日志目录失败: " + lib::os_error_text(ec);
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  if (ec) {
    error = "读取日志目录失败: " + lib::os_error_text(ec);
    return;
  }
  // Only the program's own logs of other days go: the user's files, and
  // anything that is not a regular file, stay whatever their names.
  std::vector<std::filesystem::path> selected;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string date = log_file_date(it->path().filename().native());
    std::error_code type_ec;
    if (date.empty() || date == today || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    selected.push_back(it->path());
  }
  for (const auto& path : selected) {
    if (::unlink(path.c_str()) == 0) {
      std::printf("已清理旧日志文件: %s\n", lib::quoted_path(path).c_str());
    } else {
      const int err = errno;
      write_stderr("删除旧日志文件失败 " + lib::quoted_path(path) + ": " + lib::os_error_text(err) + "\n");
    }
  }
}

std::expected<void, std::string> Logger::init() {
  auto dir = lib::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto logs_dir = *dir / "logs";
  // cleanup_old_logs makes sure of the folder first.
  std::string error;
  cleanup_old_logs(logs_dir, util::Clock::local_now("%Y%m%d"), error);
  if (!error.empty()) return std::unexpected(error);

  const auto path = logs_dir / ("kvr-desk-" + util::Clock::local_now("%Y%m%d") + ".log");
  const bool new_day = is_new_day_file(path);
  const int fd = lib::open_private_append(path);
  if (fd < 0) return std::unexpected("打开日志文件失败: " + lib::os_error_text(errno));
  {
    std::lock_guard<std::mutex> g(file_mutex_);
    fd_ = fd;
    path_ = path;
  }
  log("INFO", new_day ? "日志系统初始化完成，新的一天开始记录，日志文件: " + lib::quoted_path(path)
                      : "日志系统初始化完成，继续追加日志到: " + lib::quoted_path(path));
  // A narrowing of the folder before there was a log is told now.
  if (auto narrowed = lib::take_unlogged_narrowing(*dir); !narrowed.empty()) log("WARN", narrowed);
  return {};
}

void Logger::log(std::string_view level, std::string_view message) {
  // Masking reads twice the kept length only: a secret that starts inside
  // the kept part is still masked whole, and a long value costs no more.
  std::string text = redact_secrets(message.substr(0, char_boundary(message, 2 * kMaxLoggedBytes)));
  if (message.size() > kMaxLoggedBytes) {
    text.resize(char_boundary(text, kMaxLoggedBytes));
    text += fmt::format("…(共 {} 字节)", message.size());
  }
  std::string line = "[" + timestamp_now() + "] [";
  line.append(level).append("] ").append(escape_controls(std::move(text))).append("\n");
  std::lock_guard<std::mutex> g(file_mutex_);
  if (fd_ < 0) return;
  // A full disk fails every line: say so once, and again when it is over
  // (failed_ holds "the last write failed").
  if (auto ec = lib::write_all(fd_, line)) {
    if (!failed_) write_stderr("写入日志失败: " + lib::os_error_text(ec) + "\n");
    failed_ = true;
  } else if (failed_) {
    write_stderr("日志写入已恢复\n");
    failed_ = false;
  }
}

bool install_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  if (g_logger) return false;
  g_logger = logger.release();
  g_installed.store(true, std::memory_order_release);
  return true;
}

LoggerLock lock_logger() {
  if (!g_installed.load(std::memory_order_acquire)) return {};
  std::unique_lock<std::mutex> lock(g_slot_mutex);
  if (!g_logger) return {};
  return LoggerLock(std::move(lock), g_logger);
}

void log(Level level, std::string_view message) {
  if (auto l = lock_logger()) l->log(level_text(level), message);
}

namespace testing {
void replace_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard<std::mutex> g(g_slot_mutex);
  delete g_logger;
  g_logger = logger.release();
  g_installed.store(g_logger != nullptr, std::memory_order_release);
}
}  // namespace testing

}  // namespace kvr::logger
