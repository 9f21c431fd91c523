// Testing a mail account: the session test used before a search (IMAP over
// TLS with SELECT and STATUS; POP3 accounts pass untouched) and the login
// test of the page's connection check (IMAP by `use_ssl`, a real POP3 USER /
// PASS dialogue, implicit TLS when `use_ssl` is true). Neither logs, changes
// the account or writes a file; both block their thread, bounded by the
// mail settings' time-outs.
#pragma once

#include "email/email_server.h"

#include <expected>
#include <string>

namespace kvr::email {

// "连接成功" after a full IMAP session, "POP3 连接成功" for a POP3 account.
std::expected<std::string, std::string> test_mail_server_connection(const EmailServer& server);
std::expected<std::string, std::string> test_imap_session(const EmailServer& server);

std::expected<void, std::string> test_server_login(const EmailServer& server);
std::expected<void, std::string> test_imap_login(const EmailServer& server);
std::expected<void, std::string> test_pop3_login(const EmailServer& server);

}  // namespace kvr::email
