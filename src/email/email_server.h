// The mail account of servers.json (the store's EmailServer) and the
// protocol its type selects.
#pragma once

#include "lib/email_servers.h"

#include <string>

namespace kvr::email {

using lib::EmailServer;

// Which protocol an account's type selects: the type lower-cased with the
// full Unicode mapping, untrimmed; "exchange" is reached as "imap".
enum class MailProtocol { Imap, Pop3, Unsupported };
MailProtocol mail_protocol(const EmailServer& server);

// "不支持的服务器类型: " + the type as stored.
std::string unsupported_server_type(const EmailServer& server);

}  // namespace kvr::email
