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

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email {

namespace detail {
class ImapSession;
struct InboxFailure;

// Whether a server still answers the tries of one read of its inbox: it has
// stopped once it has answered no try for the settings' span, over at least
// three mails in a row (a slow answer is an answer; a try that could not
// connect, finish the TLS handshake or get its answer in time is none).
class AnswerWatch {
 public:
  AnswerWatch();
  void answered();
  // Notes a try that got no answer; true once the server counts as stopped.
  bool unanswered();
  // "服务器已超过 N 秒无应答"
  std::string text() const;

 private:
  std::chrono::steady_clock::time_point last_answer_;
  std::chrono::milliseconds span_;
  std::uint32_t in_row_ = 0;
};
}  // namespace detail

inline constexpr std::uint32_t kRangeSearchLimit = 1000;

// The search keys for a range: "SINCE <since's local date>" and "BEFORE <the
// local date of until + 1 day>", in that order; empty when both are absent.
std::vector<std::string> search_criteria(const std::optional<TimePoint>& since, const std::optional<TimePoint>& until);

// One dialogue: LOGIN, SELECT INBOX, UID SEARCH, then per UID from the
// highest down (at most `limit`) UID FETCH INTERNALDATE and RFC822.HEADER,
// LOGOUT. Each record's id is the mail's lasting id ("u<uid>v<validity>").
// A header the server refuses yields no record; a line lost while a header
// is read is made again (a refused connection tried again as a fetch
// session does) and the header asked once more, then passed over and named
// in `unread`: a server that cannot read a message ends the session
// whenever it is asked for it, and such messages must not cost the rest.
// The scan ends early, keeping what it read, after ten messages in a row it
// could not read ("连续 10 封邮件无法读取"), when its connections made again
// pass twenty plus the two each message named cost ("重新连接 N 次后不再连接"),
// a new login is refused, the UIDVALIDITY changes, or the server stops
// answering (see AnswerWatch). Logs its progress with the "[IMAP]" tag. Errors (nothing
// read): "连接服务器失败: ", "登录失败: ", "选择收件箱失败: ", "搜索邮件失败: ",
// "登出失败: " + cause.
std::expected<MailListing, std::string> scan_imap_inbox(const EmailServer& server, const std::optional<TimePoint>& since,
                                                        const std::optional<TimePoint>& until, std::uint32_t limit);

// The records of scan_imap_inbox.
std::expected<std::vector<MailHeader>, std::string> search_imap_emails(const EmailServer& server,
                                                                       const std::optional<TimePoint>& since,
                                                                       const std::optional<TimePoint>& until,
                                                                       std::uint32_t limit);

// By the account's type: IMAP (and Exchange) scanned with the limit 1000;
// POP3 an empty listing without any traffic; else "不支持的服务器类型: " + type.
std::expected<MailListing, std::string> list_mails_in_range(const EmailServer& server,
                                                            const std::optional<TimePoint>& since,
                                                            const std::optional<TimePoint>& until);
// Its records.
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
//
// A connection made again that is refused (a server restarting) is tried
// again after the settings' wait, twice it and four times it. Once the
// server has stopped answering (see AnswerWatch: each mail is one try) no
// other mail is asked for, as after a refused login; nor once it has ended
// the session on ten mails in a row, or the session's connections pass the
// header scan's bound (see given_up).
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
  // Why the server is not asked any more for want of answers, if it is not:
  // from then on every fetch answers it at once.
  const std::optional<std::string>& stopped_answering() const { return stopped_answering_; }
  // Why no other mail is asked for after mails the server could not read
  // (it ended the session on each, again on a new connection), if so: ten
  // such mails in a row, or connections made again past the header scan's
  // bound (twenty, plus two for each such mail; one that brought its mail
  // counts for nothing). From then on every fetch answers it at once.
  const std::optional<std::string>& given_up() const { return given_up_; }

 private:
  // Counts a connection about to be made again (the kept one, or a mail's
  // own dialogue after its line was lost); false (given_up_ set) once the
  // bound is passed.
  bool may_reconnect();
  std::expected<FetchedMail, detail::InboxFailure> try_fetch(const MailRef& mail, bool as_planned);
  std::expected<FetchedMail, detail::InboxFailure> own_dialogue(const MailRef& mail, bool again);

  EmailServer server_;
  bool logout_answers_ = false;  // a dialogue of this session ended with an accepted LOGOUT
  std::unique_ptr<detail::ImapSession> kept_;
  std::vector<MailRef> planned_;
  std::size_t next_planned_ = 0;  // the first planned mail not fetched yet
  MailRef outstanding_;           // the mail asked for ahead on kept_, if any
  std::optional<std::string> refused_login_;
  detail::AnswerWatch watch_;
  std::optional<std::string> stopped_answering_;
  int reconnects_ = 0, reconnects_for_mail_ = 0;
  std::size_t unreadable_ = 0, unreadable_in_row_ = 0;
  std::optional<std::string> given_up_;
};

}  // namespace kvr::email
