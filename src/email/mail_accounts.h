// The mail accounts of servers.json as the mail commands read them, and the
// write-back of the two connection-state fields, patched by account id into
// the file as it is at that moment (other accounts and other fields stay as
// the page last saved them).
#pragma once

#include "email/email_server.h"

#include <expected>
#include <string>
#include <vector>

namespace kvr::email {

// Every account in file order; a missing file is an empty list. Errors: the
// data directory's text, "读取服务器文件失败: ", "解析服务器数据失败: " + cause.
std::expected<std::vector<EmailServer>, std::string> load_mail_accounts();

struct ConnectionState {
  std::string id;
  std::string last_connection_time;
  std::string connection_status;  // "connected" or "error"
};

// Writes each state into the account of the same id (accounts no longer in
// the file are passed over); the file is replaced atomically, mode 0600.
// Errors: the load texts, "序列化服务器数据失败: ", "保存服务器文件失败: ".
std::expected<void, std::string> record_connection_states(const std::vector<ConnectionState>& states);

}  // namespace kvr::email
