// The configured mail account as servers.json stores it. The mail code reads
// the connection fields; the scans write the two connection-state fields.
#pragma once

#include "util/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kvr::email {

struct EmailServer {
  std::string id;
  std::string name;
  std::string server_type;  // "imap", "pop3", "exchange" (compared lower-cased)
  std::string server_address;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool use_ssl = true;
  std::optional<std::string> last_connection_time;
  std::optional<std::string> connection_status;
};

constexpr auto json_record(std::type_identity<EmailServer>) {
  using namespace kvr::util::json;
  return record<EmailServer>("EmailServer", field("id", &EmailServer::id), field("name", &EmailServer::name),
                             field("server_type", &EmailServer::server_type),
                             field("server_address", &EmailServer::server_address), field("port", &EmailServer::port),
                             field("username", &EmailServer::username), field("password", &EmailServer::password),
                             field("use_ssl", &EmailServer::use_ssl),
                             field("last_connection_time", &EmailServer::last_connection_time),
                             field("connection_status", &EmailServer::connection_status));
}

// Which protocol an account's type selects: the type lower-cased with the
// full Unicode mapping, untrimmed; "exchange" is reached as "imap".
enum class MailProtocol { Imap, Pop3, Unsupported };
MailProtocol mail_protocol(const EmailServer& server);

// "不支持的服务器类型: " + the type as stored.
std::string unsupported_server_type(const EmailServer& server);

}  // namespace kvr::email
