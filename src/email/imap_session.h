// One IMAP dialogue over its own connection (internal to the email area):
// connect (TLS or plain), LOGIN, SELECT/STATUS of the inbox, SEARCH, FETCH by
// sequence number and LOGOUT, each bounded by the read time-out. Errors are
// causes (the IMAP client's description: the server's text for a refused
// command, or what went wrong on the connection); callers add the step's
// prefix. Never logs; the password is only handed to LOGIN.
#pragma once

#include "email/email_server.h"
#include "email/mail_dates.h"
#include "email/mail_settings.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email::detail {

class ImapSession {
 public:
  // Connects and reads the greeting. Errors are whole texts:
  // "连接服务器失败: " + the cause.
  static std::expected<std::unique_ptr<ImapSession>, std::string> open(const EmailServer& server, bool tls);
  ~ImapSession();

  std::expected<void, std::string> login(const std::string& user, const std::string& password);
  std::expected<void, std::string> select_inbox();
  std::expected<void, std::string> status_inbox();
  // SEARCH with SINCE/BEFORE dates (either may be absent: ALL when both are).
  std::expected<std::vector<std::uint32_t>, std::string> search(const std::optional<CalendarDate>& since,
                                                                const std::optional<CalendarDate>& before);

  // FETCH n (INTERNALDATE): the RFC 3339 text with the value's own offset.
  enum class DateOutcome { Found, NoMessage, NoDate };
  struct InternalDate {
    DateOutcome outcome = DateOutcome::NoMessage;
    std::string text;
  };
  std::expected<InternalDate, std::string> fetch_internal_date(std::uint32_t n);
  // FETCH n (RFC822.HEADER): the header texts of the answer, in order.
  std::expected<std::vector<std::string>, std::string> fetch_header(std::uint32_t n);
  // Both fetches above for one mail, the second command sent before the
  // first answer is read (one round trip instead of two); each outcome is
  // what the single fetch gives.
  struct DateAndHeader {
    std::expected<InternalDate, std::string> date;
    std::expected<std::vector<std::string>, std::string> header;
  };
  DateAndHeader fetch_date_and_header(std::uint32_t n);
  // FETCH n (RFC822): the whole message texts of the answer, in order.
  std::expected<std::vector<std::string>, std::string> fetch_message(std::uint32_t n);
  // The same fetch in two halves, so that the server can send the next mail
  // while the caller works on this one: send_message_fetch writes the command
  // (at most one may be outstanding), read_message_fetch reads its answer
  // and judges it exactly as fetch_message does. A failed send is reported by
  // the read.
  void send_message_fetch(std::uint32_t n);
  bool message_fetch_outstanding() const;
  std::expected<std::vector<std::string>, std::string> read_message_fetch();

  std::expected<void, std::string> logout();

  // Whether the last failed command failed because its answer took longer
  // than the read time-out.
  bool timed_out() const;

 private:
  struct State;
  explicit ImapSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kvr::email::detail
