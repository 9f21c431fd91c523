/*
 * Maps an account's type text to a protocol: "IMAP" and "Exchange" both give Imap, while "imap "
 * with a trailing blank is Unsupported.
 */
#include "email/email_server.h"

#include "util/text.h"

namespace kvr::email {

MailProtocol mail_protocol(const EmailServer& server) {
  std::string t = util::text::to_lower(server.server_type);
  if (t == "imap" || t == "exchange") return MailProtocol::Imap;
  if (t == "pop3") return MailProtocol::Pop3;
  return MailProtocol::Unsupported;
}

std::string unsupported_server_type(const EmailServer& server) {
  return "不支持的服务器类型: " + server.server_type;
}

}  // namespace kvr::email
