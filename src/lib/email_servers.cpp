#include "lib/email_servers.h"

#include "lib/data_dir.h"
#include "lib/password_protection.h"
#include "lib/secret_service.h"
#include "lib/store_file.h"
#include "logger/logger.h"
#include "util/text.h"

#include <algorithm>

namespace kvr::lib {

namespace {

std::filesystem::path servers_path(const std::filesystem::path& dir) { return dir / "servers.json"; }

// Reads, loads and saves without the lock (callers hold it). The read gives
// the list as the file holds it, passwords in their stored form; an absent
// file is an empty list.
std::expected<std::vector<EmailServer>, std::string> read_stored_list(const std::filesystem::path& dir) {
  auto text = read_store_text(servers_path(dir));
  if (!text) return std::unexpected("读取服务器文件失败: " + text.error());
  if (!*text) return std::vector<EmailServer>();
  auto list = util::json::read<std::vector<EmailServer>>(**text);
  if (!list) return std::unexpected("解析服务器数据失败: " + list.error().to_string());
  return std::move(*list);
}

std::expected<std::vector<EmailServer>, std::string> load_locked(const std::filesystem::path& dir,
                                                                 KeyringUnlock unlock) {
  auto list = read_stored_list(dir);
  if (!list) return list;
  for (EmailServer& s : *list) {
    OpenedPassword opened = open_stored_password(dir, {s.id, s.password});
    s.password = std::move(opened.password);
    s.password_locked = opened.keyring_locked;
  }
  // Asked only when a lookup met a locked item; the load goes on without
  // waiting, and the load after the unlock reads the passwords.
  if (unlock == KeyringUnlock::ask_once && request_mail_keyring_unlock()) {
    logger::info("[服务器] 系统密钥环已锁定，已请求解锁；解锁后再次加载即可读取邮箱密码");
  }
  return std::move(*list);
}

// The password values the file holds now, as stored; empty when it cannot be
// read (the save then starts afresh, as it would on a new file).
std::vector<StoredPassword> stored_passwords(const std::filesystem::path& dir) {
  std::vector<StoredPassword> out;
  auto list = read_stored_list(dir);
  if (!list) return out;
  for (EmailServer& s : *list) out.push_back({std::move(s.id), std::move(s.password)});
  return out;
}

std::expected<void, std::string> save_locked(const std::filesystem::path& dir, std::vector<EmailServer> servers) {
  PasswordSaver saver(dir, stored_passwords(dir));
  for (EmailServer& s : servers) {
    auto sealed = saver.protect(s.id, s.password);
    if (!sealed) {
      saver.abandon();
      return std::unexpected("保存服务器文件失败: " + sealed.error());
    }
    s.password = std::move(*sealed);
  }
  const std::string text = util::json::pretty(util::json::to_json(servers));
  if (auto ok = write_store_text(servers_path(dir), text); !ok) {
    saver.abandon();
    return std::unexpected("保存服务器文件失败: " + ok.error());
  }
  saver.finish();
  return {};
}

}  // namespace

std::expected<std::vector<EmailServer>, std::string> load_email_servers_in(const std::filesystem::path& dir,
                                                                          KeyringUnlock unlock) {
  std::lock_guard lock(store_file_mutex(servers_path(dir)));
  return load_locked(dir, unlock);
}

std::expected<void, std::string> save_email_servers_in(const std::filesystem::path& dir,
                                                       std::vector<EmailServer> servers) {
  std::lock_guard lock(store_file_mutex(servers_path(dir)));
  return save_locked(dir, std::move(servers));
}

std::expected<std::vector<EmailServer>, std::string> load_email_servers(KeyringUnlock unlock) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return load_email_servers_in(*dir, unlock);
}

std::expected<void, std::string> save_email_servers(std::vector<EmailServer> servers) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return save_email_servers_in(*dir, std::move(servers));
}

std::expected<void, std::string> update_email_server_status_in(const std::filesystem::path& dir,
                                                               std::span<const EmailServerStatus> updates) {
  std::lock_guard lock(store_file_mutex(servers_path(dir)));
  // The list as stored: its passwords are compared, never sealed again.
  auto list = read_stored_list(dir);
  if (!list) return std::unexpected(list.error());
  bool changed = false;
  for (EmailServer& s : *list) {
    // The last update for an id wins, as if the scans had saved in order.
    auto it = std::find_if(updates.rbegin(), updates.rend(),
                           [&](const EmailServerStatus& u) { return u.used.id == s.id; });
    if (it == updates.rend()) continue;
    const EmailServer& used = it->used;
    if (s.server_address != used.server_address || s.port != used.port || s.username != used.username) continue;
    if (open_stored_password(dir, {s.id, s.password}).password != used.password) continue;
    s.last_connection_time = it->last_connection_time;
    s.connection_status = it->connection_status;
    changed = true;
  }
  if (!changed) return {};
  if (auto ok = write_store_text(servers_path(dir), util::json::pretty(util::json::to_json(*list))); !ok)
    return std::unexpected("保存服务器文件失败: " + ok.error());
  return {};
}

std::expected<void, std::string> update_email_server_status(std::span<const EmailServerStatus> updates) {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return update_email_server_status_in(*dir, updates);
}

util::json::Result<EmailServer> email_server_from_json_value(const nlohmann::json& value) {
  return util::json::from_json<EmailServer>(value);
}

nlohmann::ordered_json email_servers_json(const std::vector<EmailServer>& servers) {
  return util::json::to_json(servers);
}

const EmailServer* next_archive_source_server(std::span<const EmailServer> servers, std::size_t& cursor,
                                              bool manual_import) {
  while (cursor < servers.size()) {
    const EmailServer& s = servers[cursor++];
    if (manual_import) {
      if (s.server_type == "manual_import") return &s;
      continue;
    }
    const std::string type = util::text::to_lower(s.server_type);
    if (type == "imap" || type == "pop3" || type == "exchange") return &s;
  }
  return nullptr;
}

}  // namespace kvr::lib
