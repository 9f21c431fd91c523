// Listing the inbox of an IMAP account by date range (headers only) and
// fetching one mail whole by its lasting id (UID within the inbox's
// UIDVALIDITY, see mail_identity.h) or by a bare sequence number. Each call is one dialogue
// over its own connection, always implicit TLS, bounded by the mail
// settings' time-outs; it blocks its thread until it ends.
#pragma once

#include "email/email_server.h"
#include "email/mail_dates.h"
#include "email/mail_identity.h"
#include "email/mail_records.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email {

namespace detail {
class ImapSession;
}

inline constexpr std::uint32_t kRangeSearchLimit = 1000;

// The search keys for a range: "SINCE <since's local date>" and "BEFORE <the
// local date of until + 1 day>", in that order; empty when both are absent.
std::vector<std::string> search_criteria(const std::optional<TimePoint>& since, const std::optional<TimePoint>& until);

// One dialogue: LOGIN, SELECT INBOX, UID SEARCH, then per UID from the
// highest down (at most `limit`) UID FETCH INTERNALDATE and RFC822.HEADER,
// LOGOUT. Each record's id is the mail's lasting id ("u<uid>v<validity>").
// Logs its progress with the "[IMAP]" tag. Errors: "连接服务器失败: ",
// "登录失败: ", "选择收件箱失败: ", "搜索邮件失败: ", "登出失败: " + cause.
std::expected<std::vector<MailHeader>, std::string> search_imap_emails(const EmailServer& server,
                                                                       const std::optional<TimePoint>& since,
                                                                       const std::optional<TimePoint>& until,
                                                                       std::uint32_t limit);

// By the account's type: IMAP (and Exchange) searched with the limit 1000;
// POP3 an empty list without any traffic; else "不支持的服务器类型: " + type.
std::expected<std::vector<MailHeader>, std::string> fetch_emails_in_range(const EmailServer& server,
                                                                          const std::optional<TimePoint>& since,
                                                                          const std::optional<TimePoint>& until);

// FETCH (RFC822) of one mail and its parts: date from the mail's own Date or
// Received header, the first text part as body, the attachments decoded; the
// record's id is the reference's text. A lasting id is fetched by UID FETCH
// and only while the inbox's UIDVALIDITY is still the id's; a bare number by
// sequence number. Errors as the search, plus "获取邮件失败: " (a changed
// UIDVALIDITY included) and "获取附件内容失败: ".
std::expected<FetchedMail, std::string> fetch_full_emails(const EmailServer& server, const MailRef& mail);
std::expected<FetchedMail, std::string> fetch_full_emails(const EmailServer& server, std::uint32_t sequence_number);

// Full fetches of several mails of one account, one after the other, as
// fetch_full_emails gives them but without a login per mail: the first mail
// takes its own whole dialogue; once one has ended with an accepted LOGOUT,
// the next ones share one kept connection (logged out when the session
// ends). A mail whose fetch fails on the kept connection is fetched again by
// its own dialogue, whose outcome it gets (a lost line that the new dialogue
// cannot replace is told with both causes). One thread at a time.
//
// `planned` may name the mails the caller is going to fetch, in order: on
// the kept connection the next planned mail is then asked for as soon as the
// current one has arrived, so that the server sends it while the caller works
// on the current one (the server marks it seen then). Only a caller that
// fetches every planned number should name them.
class FullFetchSession {
 public:
  explicit FullFetchSession(EmailServer server, std::vector<MailRef> planned = {});
  FullFetchSession(EmailServer server, const std::vector<std::uint32_t>& planned_numbers);
  ~FullFetchSession();
  FullFetchSession(const FullFetchSession&) = delete;
  FullFetchSession& operator=(const FullFetchSession&) = delete;

  std::expected<FetchedMail, std::string> fetch(const MailRef& mail);
  std::expected<FetchedMail, std::string> fetch(std::uint32_t sequence_number) { return fetch(MailRef{sequence_number}); }
  const EmailServer& server() const { return server_; }
  // Logs out of the kept connection (its outcome concerns no mail); the
  // destructor does so too.
  void close();
  // The error of a LOGIN the server refused in this session, if one was.
  // From then on every fetch answers it at once without connecting: a
  // provider counts failed logins and may lock the account for them.
  const std::optional<std::string>& refused_login() const { return refused_login_; }

 private:
  std::expected<FetchedMail, std::string> own_dialogue(const MailRef& mail);

  EmailServer server_;
  bool logout_answers_ = false;  // a dialogue of this session ended with an accepted LOGOUT
  std::unique_ptr<detail::ImapSession> kept_;
  std::vector<MailRef> planned_;
  std::size_t next_planned_ = 0;  // the first planned mail not fetched yet
  MailRef outstanding_;           // the mail asked for ahead on kept_, if any
  std::optional<std::string> refused_login_;
};

}  // namespace kvr::email
