// The mail-account list in servers.json: the EmailServer record, its JSON
// form, whole-list load and save, the status patch the mail scans use, and
// the archive run's account selection.
//
// Every load and save of the file holds the file's process-wide lock, saves
// replace the file atomically, and passwords are stored protected
// (lib/password_protection.h); every holder of a record sees the plain text.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::lib {

struct EmailServer {
  std::string id;
  std::string name;
  std::string server_type;  // "imap", "pop3", "exchange", "manual_import"
  std::string server_address;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool use_ssl = false;
  bool auto_check = false;
  std::uint32_t check_interval = 0;
  bool is_default = false;
  std::optional<std::string> last_connection_time;  // RFC 3339, written by the mail scan
  std::optional<std::string> connection_status;     // "connected" / "error"
  // Not in the file: the load found the password in a locked keyring, which
  // withheld it (`password` is then empty). Nothing logs in with such an
  // account: its empty password is not the account's.
  bool password_locked = false;
  bool operator==(const EmailServer&) const = default;
};

// What a run or a scan says of an account whose password the locked keyring
// withholds, instead of logging in.
inline constexpr std::string_view kKeyringLockedRunSkip = "系统密钥环已锁定，无法读取该账户的密码，已跳过（解锁后再归档）";
inline constexpr std::string_view kKeyringLockedScanSkip = "系统密钥环已锁定，无法读取该账户的密码，已跳过（解锁后再扫描）";

constexpr auto json_record(std::type_identity<EmailServer>) {
  using namespace util::json;
  using S = EmailServer;
  return record<S>("EmailServer", field("id", &S::id), field("name", &S::name), field("server_type", &S::server_type),
                   field("server_address", &S::server_address), field("port", &S::port),
                   field("username", &S::username), secret_field("password", &S::password),
                   field("use_ssl", &S::use_ssl), field("auto_check", &S::auto_check),
                   field("check_interval", &S::check_interval), field("is_default", &S::is_default),
                   field("last_connection_time", &S::last_connection_time),
                   field("connection_status", &S::connection_status));
}

// Whether a load may ask the user to unlock a locked keyring: only the
// page's own load of the list, with the user at it, does (once per start);
// archive runs and scans never do.
enum class KeyringUnlock { never, ask_once };

// The list in the data directory's servers.json (resolved and created), in
// file order; an absent file is an empty list. A password the keyring keeps
// locked loads empty, marked `password_locked`, and its reference stays in
// the file; the load never writes the file and never waits on an unlock
// prompt. Errors: the data directory's, "读取服务器文件失败: ...",
// "解析服务器数据失败: ... at line L column C".
std::expected<std::vector<EmailServer>, std::string> load_email_servers(
    KeyringUnlock unlock = KeyringUnlock::never);
// Replaces the whole list. Errors: the data directory's, "保存服务器文件失败: ...".
std::expected<void, std::string> save_email_servers(std::vector<EmailServer> servers);

// The same on an explicit data directory (which must exist).
std::expected<std::vector<EmailServer>, std::string> load_email_servers_in(
    const std::filesystem::path& dir, KeyringUnlock unlock = KeyringUnlock::never);
std::expected<void, std::string> save_email_servers_in(const std::filesystem::path& dir,
                                                       std::vector<EmailServer> servers);

// What a mail scan or an archive run learnt about one account, and the
// account as it used it.
struct EmailServerStatus {
  EmailServer used;
  std::optional<std::string> last_connection_time;
  std::optional<std::string> connection_status;
};

// Writes only the two status fields of the accounts whose id is in `updates`
// (every account with that id), under the file's lock: read, change, write.
// Only where the account's address, port, user name and password are still
// those the update used: of an account edited meanwhile the status is not
// known. Accounts the page removed meanwhile stay removed, other fields keep
// what the page saved last, and the stored passwords are written back as
// they are. Ids not in the file are skipped.
std::expected<void, std::string> update_email_server_status(std::span<const EmailServerStatus> updates);
std::expected<void, std::string> update_email_server_status_in(const std::filesystem::path& dir,
                                                               std::span<const EmailServerStatus> updates);

// One account from a command argument (object or 13-value array form).
util::json::Result<EmailServer> email_server_from_json_value(const nlohmann::json& value);

// The list as JSON (13 keys per account in declared order, plain passwords).
nlohmann::ordered_json email_servers_json(const std::vector<EmailServer>& servers);

// Moves `cursor` to just past the next account an archive run uses and
// returns it; nullopt at the end. Manual-import mode takes server_type
// "manual_import" exactly; otherwise lower-cased "imap", "pop3", "exchange".
const EmailServer* next_archive_source_server(std::span<const EmailServer> servers, std::size_t& cursor,
                                              bool manual_import);

}  // namespace kvr::lib
