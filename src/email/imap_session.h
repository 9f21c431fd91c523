// One IMAP dialogue over its own connection (internal to the email area):
// connect (TLS or plain), LOGIN, SELECT/STATUS of the inbox, UID SEARCH,
// FETCH by UID or by sequence number and LOGOUT, each bounded by the read time-out. Errors are
// causes (the IMAP client's description: the server's text for a refused
// command, or what went wrong on the connection); callers add the step's
// prefix. Never logs; the password is only handed to LOGIN.
#pragma once

#include "email/email_server.h"
#include "email/mail_dates.h"
#include "email/mail_settings.h"
#include "email/mail_transport.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email::detail {

// A message asked for by its UID (UID FETCH) or by its sequence number.
struct MessageKey {
  std::uint32_t number = 0;
  bool uid = false;
};

class ImapSession {
 public:
  // Connects and reads the greeting. Errors are whole texts:
  // "连接服务器失败: " + the cause, with what the failure says of the server
  // (a greeting that does not come is unanswered).
  struct OpenFailure {
    std::string text;
    ConnectFault fault = ConnectFault::Other;
  };
  static std::expected<std::unique_ptr<ImapSession>, OpenFailure> open(const EmailServer& server, bool tls);
  ~ImapSession();

  std::expected<void, std::string> login(const std::string& user, const std::string& password);
  // Whether the last login failed because the server answered it with a
  // refusal (NO or BAD), not because the line or the time went.
  bool login_refused() const;
  // SELECT INBOX; answers the inbox's UIDVALIDITY (0 when the server gave none).
  std::expected<std::uint32_t, std::string> select_inbox();
  std::expected<void, std::string> status_inbox();
  // UID SEARCH with SINCE/BEFORE dates (either may be absent: ALL when both
  // are): the UIDs of the matching messages.
  std::expected<std::vector<std::uint32_t>, std::string> uid_search(const std::optional<CalendarDate>& since,
                                                                    const std::optional<CalendarDate>& before);

  // FETCH n (INTERNALDATE): the RFC 3339 text with the value's own offset.
  enum class DateOutcome { Found, NoMessage, NoDate };
  struct InternalDate {
    DateOutcome outcome = DateOutcome::NoMessage;
    std::string text;
  };
  std::expected<InternalDate, std::string> fetch_internal_date(MessageKey key);
  // FETCH n (RFC822.HEADER): the header texts of the answer, in order.
  std::expected<std::vector<std::string>, std::string> fetch_header(MessageKey key);
  // Both fetches above for one mail, the second command sent before the
  // first answer is read (one round trip instead of two); each outcome is
  // what the single fetch gives.
  struct DateAndHeader {
    std::expected<InternalDate, std::string> date;
    std::expected<std::vector<std::string>, std::string> header;
  };
  DateAndHeader fetch_date_and_header(MessageKey key);
  // FETCH n (RFC822): the whole message texts of the answer, in order. Asked
  // by UID, only the message of that UID counts (a server may add news of
  // other messages to any answer).
  std::expected<std::vector<std::string>, std::string> fetch_message(MessageKey key);
  // The same fetch in two halves, so that the server can send the next mail
  // while the caller works on this one: send_message_fetch writes the command
  // (at most one may be outstanding), read_message_fetch reads its answer
  // and judges it exactly as fetch_message does. A failed send is reported by
  // the read.
  void send_message_fetch(MessageKey key);
  bool message_fetch_outstanding() const;
  std::expected<std::vector<std::string>, std::string> read_message_fetch();

  std::expected<void, std::string> logout();

  // The UIDVALIDITY the last SELECT answered.
  std::uint32_t uid_validity() const;

  // Whether the last failed command failed because its answer took longer
  // than the read time-out.
  bool timed_out() const;
  // Whether it failed because the server closed the connection.
  bool connection_lost() const;

 private:
  struct State;
  explicit ImapSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvr::email::detail
