/*
 * Reads the account list from servers.json in the data directory and patches connection states
 * back into it. Both public functions take the same mutex, and the write-back holds it from
 * reading to renaming, so two write-backs in this process cannot undo each other. Loading decodes
 * into typed accounts, while the write-back edits the ordered JSON itself, so fields unknown to
 * this code and the order of keys survive.
 */
#include "email/mail_accounts.h"

#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "util/json_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace kvr::email {
namespace fs = std::filesystem;
namespace {

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::expected<fs::path, std::string> servers_file() {
  auto dir = lib::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "servers.json";
}

// The file's text, or nullopt when it does not exist.
std::expected<std::optional<std::string>, std::string> read_servers_text(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = lib::read_whole_file(p.native());
  if (!text) return std::unexpected("读取服务器文件失败: " + lib::os_error_text(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::expected<std::vector<EmailServer>, std::string> load_mail_accounts() {
  auto path = servers_file();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(file_mutex());
  auto text = read_servers_text(*path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<EmailServer>{};
  auto list = util::json::read<std::vector<EmailServer>>(**text);
  if (!list) return std::unexpected("解析服务器数据失败: " + list.error().to_string());
  return std::move(*list);
}

std::expected<void, std::string> record_connection_states(const std::vector<ConnectionState>& states) {
  auto path = servers_file();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(file_mutex());
  auto text = read_servers_text(*path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto doc = nlohmann::ordered_json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::unexpected("解析服务器数据失败: 不是服务器列表");
  for (auto& account : doc) {
    // An entry without a string id cannot be matched; it is skipped but written back as it was.
    if (!account.is_object() || !account.contains("id") || !account["id"].is_string()) continue;
    for (const auto& s : states)
      if (account["id"].get<std::string>() == s.id) {
        account["last_connection_time"] = s.last_connection_time;
        account["connection_status"] = s.connection_status;
      }
  }
  std::string out = util::json::pretty(doc);
  // The temporary file lies beside the target, so the rename stays within one file system and
  // readers see the old or the new file, never half of one.
  fs::path tmp = path->native() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("保存服务器文件失败: " + lib::os_error_text(errno));
  std::error_code ec = lib::write_all(fd, out);
  // A write error may surface only at close; an earlier error is kept in preference to it, and the
  // rename below runs only without one.
  if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
  if (!ec && ::rename(tmp.c_str(), path->c_str()) != 0) ec = {errno, std::system_category()};
  if (ec) {
    ::unlink(tmp.c_str());
    return std::unexpected("保存服务器文件失败: " + lib::os_error_text(ec));
  }
  return {};
}

}  // namespace kvr::email
