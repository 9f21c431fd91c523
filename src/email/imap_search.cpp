#include "email/imap_search.h"

#include "email/imap_session.h"
#include "email/mime_parts.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <thread>

namespace kvr::email {

namespace detail {
// Why an inbox could not be opened, or a mail fetched: the whole error
// text, whether the server refused the login (rather than the line or the
// time failing), and what the failure says of the server (refused: nothing
// listens; unanswered: no answer came, in time or at all).
struct InboxFailure {
  std::string text;
  bool login_refused = false;
  ConnectFault fault = ConnectFault::Other;
  // The server ended the session while the mail was read: a mail it cannot
  // read, when a new connection loses it again.
  bool line_lost = false;
  bool unanswered() const { return fault == ConnectFault::Unanswered || fault == ConnectFault::Refused; }
};

}  // namespace detail

namespace {

using logger::Level;
using detail::ImapSession;
using detail::InboxFailure;

detail::ConnectFault command_fault(const ImapSession& imap) {
  return imap.timed_out() ? detail::ConnectFault::Unanswered : detail::ConnectFault::Other;
}

// Opens, logs in and selects the inbox with the texts every IMAP read shares.
std::expected<std::unique_ptr<ImapSession>, InboxFailure> open_inbox_telling(const EmailServer& server) {
  auto session = ImapSession::open(server, true);
  if (!session) return std::unexpected(InboxFailure{std::move(session.error().text), false, session.error().fault});
  ImapSession& imap = **session;
  if (auto r = imap.login(server.username, server.password); !r)
    return std::unexpected(InboxFailure{"登录失败: " + r.error(), imap.login_refused(), command_fault(imap)});
  if (auto r = imap.select_inbox(); !r)
    return std::unexpected(InboxFailure{"选择收件箱失败: " + r.error(), false, command_fault(imap)});
  return std::move(*session);
}

// The same, for a connection made again during a read of the inbox: a
// refused connection (a server restarting) is tried again after the
// settings' wait, twice it and four times it; after that it is unanswered.
std::expected<std::unique_ptr<ImapSession>, InboxFailure> open_inbox_again(const EmailServer& server) {
  auto wait = mail_settings().refused_retry_wait;
  for (int retry = 0;; ++retry) {
    auto session = open_inbox_telling(server);
    if (session || session.error().fault != detail::ConnectFault::Refused || retry == 3) return session;
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

std::expected<std::unique_ptr<ImapSession>, std::string> open_inbox(const EmailServer& server) {
  auto session = open_inbox_telling(server);
  if (!session) return std::unexpected(std::move(session.error().text));
  return std::move(*session);
}

std::optional<CalendarDate> day_after(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return local_date(*t + std::chrono::seconds(86'400));
}

MailHeader header_record(std::uint32_t n, std::uint32_t validity, const std::string& header_text,
                         const std::string& internal_date, const EmailServer& server) {
  MailHeader h;
  h.id = mail_id_text({n, validity});
  h.recipient = server.username;
  auto headers = parse_header_block(header_text);
  if (!headers) {
    h.subject = "无法解析";
    h.sender = "未知";
    h.date = internal_date.empty() ? rfc3339_local(util::Clock::now()) : internal_date;
    logger::log_lazy(Level::Warn, [&] { return fmt::format("[IMAP] 邮件 {} 的头部无法解析", n); });
    return h;
  }
  const std::string* subject = first_header(*headers, "Subject");
  const std::string* from = first_header(*headers, "From");
  h.subject = subject ? *subject : "无主题";
  h.sender = from ? *from : "未知发件人";
  if (!internal_date.empty()) {
    h.date = internal_date;
    logger::log_lazy(Level::Info, [&] { return fmt::format("邮件 {} 使用 INTERNALDATE: {}", n, internal_date); });
  } else if (const std::string* d = first_header(*headers, "Date")) {
    h.date = *d;
    logger::log_lazy(Level::Info, [&] { return fmt::format("邮件 {} 从邮件头获取日期: {}", n, *d); });
  } else if (const std::string* r = first_header(*headers, "Received")) {
    h.date = *r;
    logger::log_lazy(Level::Info, [&] { return fmt::format("邮件 {} 从邮件头获取日期: {}", n, *r); });
  } else {
    h.date = "未知日期";
    logger::log_lazy(Level::Warn, [&] {
      return fmt::format("邮件 {} 邮件头中缺少日期字段，可用字段: {}", n, header_name_list(*headers));
    });
  }
  const std::string* ct = first_header(*headers, "Content-Type");
  h.has_attachment =
      ct != nullptr && (ct->find("multipart") != std::string::npos || ct->find("attachment") != std::string::npos);
  return h;
}

}  // namespace

std::vector<std::string> search_criteria(const std::optional<TimePoint>& since, const std::optional<TimePoint>& until) {
  std::vector<std::string> out;
  if (since) out.push_back("SINCE " + imap_search_date(*since));
  if (until) out.push_back("BEFORE " + imap_search_date(*until + std::chrono::seconds(86'400)));
  return out;
}

namespace detail {

AnswerWatch::AnswerWatch() : last_answer_(std::chrono::steady_clock::now()), span_(mail_settings().unanswered_span) {}

void AnswerWatch::answered() {
  last_answer_ = std::chrono::steady_clock::now();
  in_row_ = 0;
}

bool AnswerWatch::unanswered() {
  ++in_row_;
  return in_row_ >= 3 && std::chrono::steady_clock::now() - last_answer_ >= span_;
}

std::string AnswerWatch::text() const { return fmt::format("服务器已超过 {} 秒无应答", whole_seconds(span_)); }

}  // namespace detail

namespace {

ImapSession::DateAndHeader fetch_one_by_one(ImapSession& imap, std::uint32_t uid) {
  ImapSession::DateAndHeader out{imap.fetch_internal_date({uid, true}), {}};
  out.header = imap.fetch_header({uid, true});
  return out;
}

// The scan's connections after its first: this many, plus the two that each
// message the server cannot read costs and is named for (its second try,
// and the next message's). A server that drops the line for other reasons
// is left after that many; every readable message between unreadable ones
// is read, with at most 21 logins plus two for each message named.
constexpr int kScanReconnects = 20;
constexpr int kReconnectsPerUnreadable = 2;
// So many unreadable messages in a row end the scan: the server reads none.
constexpr std::size_t kUnreadableInRow = 10;

}  // namespace

std::expected<MailListing, std::string> scan_imap_inbox(const EmailServer& server, const std::optional<TimePoint>& since,
                                                        const std::optional<TimePoint>& until, std::uint32_t limit) {
  auto session = open_inbox(server);
  if (!session) return std::unexpected(session.error());
  std::unique_ptr<ImapSession> imap = std::move(*session);

  logger::log_lazy(Level::Info, [&] {
    return fmt::format("[IMAP] 搜索日期范围: since={}, until={}", debug_instant(since), debug_instant(until));
  });
  auto criteria = search_criteria(since, until);
  if (since) logger::log_lazy(Level::Info, [&] { return "[IMAP] 添加 SINCE 条件: " + imap_search_date(*since); });
  if (until)
    logger::log_lazy(Level::Info, [&] {
      return "[IMAP] 添加 BEFORE 条件: " + imap_search_date(*until + std::chrono::seconds(86'400));
    });
  std::string query = criteria.empty() ? "ALL" : fmt::format("{}", fmt::join(criteria, " "));
  logger::log_lazy(Level::Info, [&] { return "[IMAP] 最终搜索条件: " + query; });

  std::optional<CalendarDate> since_day;
  if (since) since_day = local_date(*since);
  const std::uint32_t validity = imap->uid_validity();
  auto numbers = imap->uid_search(since_day, day_after(until));
  if (!numbers) return std::unexpected("搜索邮件失败: " + numbers.error());
  std::sort(numbers->begin(), numbers->end(), std::greater<>());
  if (numbers->size() > limit) numbers->resize(limit);

  MailListing listing;
  listing.headers.reserve(numbers->size());
  detail::AnswerWatch watch;
  int reconnects = 0;
  std::size_t unreadable_in_row = 0;
  int ended_on = 0;  // messages named that the server ended the session on
  // The messages from `i` on are not read: the scan ends with what it has.
  const auto stop = [&](std::size_t i, std::string cause) {
    listing.not_read = static_cast<std::uint32_t>(numbers->size() - i);
    listing.stop_cause = std::move(cause);
    logger::log_lazy(Level::Error, [&] {
      return fmt::format("[IMAP] 其余 {} 封邮件的头部未读取: {}", listing.not_read, *listing.stop_cause);
    });
  };
  for (std::size_t i = 0; i < numbers->size() && !listing.stop_cause; ++i) {
    const std::uint32_t n = (*numbers)[i];
    std::string internal_date;
    // The message's failure, when it yields no record; it is asked at most
    // twice: a line lost while it is read is made again and the message
    // asked once more, since a server that cannot read a message ends the
    // session each time it is asked for it. A time-out is not asked twice.
    std::optional<std::string> failure;
    bool unanswered = false, line_lost = false;
    for (int asked = 0; asked < 2 && !listing.stop_cause;) {
      if (!imap) {
        if (reconnects >= kScanReconnects + kReconnectsPerUnreadable * ended_on) {
          stop(i, fmt::format("重新连接 {} 次后不再连接", reconnects));
          break;
        }
        ++reconnects;
        auto again = open_inbox_again(server);
        if (!again) {
          // A connection the server does not answer is tried again for the
          // same message while it may still come back; anything it answers
          // (a refused login above all) a new connection would not change.
          if (!again.error().unanswered()) {
            if (again.error().login_refused) listing.refused_login = again.error().text;
            stop(i, "重新连接失败: " + again.error().text);
          } else if (watch.unanswered()) {
            listing.stopped_answering = watch.text();
            stop(i, fmt::format("{}: {}", watch.text(), again.error().text));
          }
          continue;
        }
        if ((*again)->uid_validity() != validity) {
          stop(i, fmt::format("收件箱的 UIDVALIDITY 已变化（{} → {}）", validity, (*again)->uid_validity()));
          break;
        }
        imap = std::move(*again);
      }
      // Asked again, the date comes first on its own: a server that ends
      // the session on the header may not have sent the date asked with it.
      auto [date, headers] = asked++ == 0 ? imap->fetch_date_and_header({n, true}) : fetch_one_by_one(*imap, n);
      if (!date) {
        logger::log_lazy(Level::Error,
                         [&] { return fmt::format("获取邮件 {} 的 INTERNALDATE 失败: {}", n, date.error()); });
      } else if (date->outcome == ImapSession::DateOutcome::NoMessage) {
        logger::log_lazy(Level::Debug, [&] { return fmt::format("邮件 {} 获取 INTERNALDATE 没有返回消息", n); });
      } else if (date->outcome == ImapSession::DateOutcome::NoDate) {
        logger::log_lazy(Level::Debug, [&] { return fmt::format("邮件 {} 获取 INTERNALDATE 返回 None", n); });
      } else {
        internal_date = date->text;
        logger::log_lazy(Level::Info, [&] { return fmt::format("邮件 {} 的 INTERNALDATE: {}", n, internal_date); });
      }
      if (headers) {
        failure.reset();
        for (const std::string& text : *headers)
          listing.headers.push_back(header_record(n, validity, text, internal_date, server));
        break;
      }
      logger::log_lazy(Level::Error, [&] { return fmt::format("获取邮件 {} 的头部失败: {}", n, headers.error()); });
      if (!failure)
        failure = "获取邮件头失败: " + headers.error();
      else if (failure->ends_with(headers.error()))
        *failure += "（重新连接后再次失败）";
      else
        *failure += "，重新连接后仍失败: " + headers.error();
      unanswered = imap->timed_out();
      const bool lost = imap->connection_lost();
      line_lost = line_lost || lost;
      if (!lost && !unanswered) break;  // refused, the session intact
      imap.reset();
      if (unanswered) break;
    }
    if (listing.stop_cause) break;
    if (!failure || !unanswered)
      watch.answered();
    else if (watch.unanswered()) {
      listing.stopped_answering = watch.text();
      stop(i + 1, watch.text());
    }
    if (!failure) {
      unreadable_in_row = 0;
      continue;
    }
    listing.unread.push_back({n, internal_date, *failure});
    if (line_lost) ++ended_on;
    if (++unreadable_in_row == kUnreadableInRow && i + 1 < numbers->size() && !listing.stop_cause)
      stop(i + 1, fmt::format("连续 {} 封邮件无法读取", kUnreadableInRow));
  }
  if (imap)
    if (auto r = imap->logout(); !r) return std::unexpected("登出失败: " + r.error());
  return listing;
}

std::expected<std::vector<MailHeader>, std::string> search_imap_emails(const EmailServer& server,
                                                                       const std::optional<TimePoint>& since,
                                                                       const std::optional<TimePoint>& until,
                                                                       std::uint32_t limit) {
  auto listing = scan_imap_inbox(server, since, until, limit);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->headers);
}

std::expected<MailListing, std::string> list_mails_in_range(const EmailServer& server,
                                                            const std::optional<TimePoint>& since,
                                                            const std::optional<TimePoint>& until) {
  switch (mail_protocol(server)) {
    case MailProtocol::Imap: return scan_imap_inbox(server, since, until, kRangeSearchLimit);
    case MailProtocol::Pop3: return MailListing{};
    case MailProtocol::Unsupported: break;
  }
  return std::unexpected(unsupported_server_type(server));
}

std::expected<std::vector<MailHeader>, std::string> fetch_emails_in_range(const EmailServer& server,
                                                                          const std::optional<TimePoint>& since,
                                                                          const std::optional<TimePoint>& until) {
  auto listing = list_mails_in_range(server, since, until);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->headers);
}

namespace {

// The record of FETCH n (RFC822)'s answer; fails only when the attachments
// cannot be decoded.
std::expected<FetchedMail, std::string> fetched_mail(const EmailServer& server, const MailRef& ref,
                                                     const std::vector<std::string>& messages) {
  FetchedMail mail;
  mail.message.id = mail_ref_text(ref);
  mail.message.recipient = server.username;
  mail.message.date = rfc3339_local(util::Clock::now());
  for (const std::string& raw : messages) {
    auto parsed = parse_message(raw);
    if (!parsed && parsed.error().unparsable) {
      std::cerr << "解析邮件失败: " << parsed.error().text << '\n';
      continue;
    }
    if (!parsed) return std::unexpected(parsed.error().text);
    const std::string* subject = first_header(parsed->headers, "Subject");
    const std::string* from = first_header(parsed->headers, "From");
    mail.message.subject = subject ? *subject : "无主题";
    mail.message.sender = from ? *from : "未知发件人";
    if (const std::string* d = first_header(parsed->headers, "Date")) {
      mail.message.date = *d;
      std::cout << "从Date字段获取邮件日期: " << *d << '\n';
    } else if (const std::string* r = first_header(parsed->headers, "Received")) {
      mail.message.date = *r;
      std::cout << "从Received字段获取邮件日期: " << *r << '\n';
    } else {
      mail.message.date = "未知日期";
      std::cout << "邮件头中缺少日期字段，可用字段: " << header_name_list(parsed->headers) << '\n';
    }
    mail.message.body_content = std::move(parsed->body);
    mail.attachments = std::move(parsed->attachments);
    mail.message.has_attachment = !mail.attachments.empty();
  }
  return mail;
}

// How the selected inbox is asked for the mail; an error when a lasting id
// belongs to an earlier UIDVALIDITY (its UID may now name another mail).
std::expected<detail::MessageKey, std::string> message_key(const ImapSession& imap, const MailRef& ref) {
  if (const auto* n = std::get_if<std::uint32_t>(&ref)) return detail::MessageKey{*n, false};
  const MailUid& id = std::get<MailUid>(ref);
  if (imap.uid_validity() != id.validity)
    return std::unexpected(fmt::format("获取邮件失败: 收件箱的 UIDVALIDITY 已变化（{} → {}），邮件标识 {} 已失效",
                                       id.validity, imap.uid_validity(), mail_id_text(id)));
  return detail::MessageKey{id.uid, true};
}

}  // namespace

std::expected<FetchedMail, std::string> fetch_full_emails(const EmailServer& server, std::uint32_t sequence_number) {
  return fetch_full_emails(server, MailRef{sequence_number});
}

namespace {

// One mail's own dialogue, telling a refused login and a silent server
// apart; `again` makes its connection as a connection made again.
std::expected<FetchedMail, InboxFailure> fetch_in_own_dialogue(const EmailServer& server, const MailRef& ref,
                                                               bool again = false) {
  auto session = again ? open_inbox_again(server) : open_inbox_telling(server);
  if (!session) return std::unexpected(std::move(session.error()));
  ImapSession& imap = **session;
  auto key = message_key(imap, ref);
  if (!key) return std::unexpected(InboxFailure{key.error()});
  auto messages = imap.fetch_message(*key);
  if (!messages)
    return std::unexpected(
        InboxFailure{"获取邮件失败: " + messages.error(), false, command_fault(imap), imap.connection_lost()});
  auto mail = fetched_mail(server, ref, *messages);
  if (!mail) return std::unexpected(InboxFailure{mail.error()});
  if (auto r = imap.logout(); !r)
    return std::unexpected(InboxFailure{"登出失败: " + r.error(), false, command_fault(imap)});
  return std::move(*mail);
}

}  // namespace

std::expected<FetchedMail, std::string> fetch_full_emails(const EmailServer& server, const MailRef& ref) {
  auto mail = fetch_in_own_dialogue(server, ref);
  if (!mail) return std::unexpected(std::move(mail.error().text));
  return std::move(*mail);
}

FullFetchSession::FullFetchSession(EmailServer server, std::vector<MailRef> planned)
    : server_(std::move(server)), planned_(std::move(planned)) {}

FullFetchSession::FullFetchSession(EmailServer server, const std::vector<std::uint32_t>& planned_numbers)
    : server_(std::move(server)) {
  for (std::uint32_t n : planned_numbers) planned_.emplace_back(n);
}

FullFetchSession::~FullFetchSession() { close(); }

void FullFetchSession::close() {
  if (kept_) {
    // An answer asked for ahead is read first: LOGOUT's answer comes after it.
    if (kept_->message_fetch_outstanding()) (void)kept_->read_message_fetch();
    (void)kept_->logout();
  }
  kept_.reset();
}

bool FullFetchSession::may_reconnect() {
  if (reconnects_ >= kScanReconnects + kReconnectsPerUnreadable * static_cast<int>(unreadable_)) {
    given_up_ = fmt::format("重新连接 {} 次后不再连接", reconnects_);
    return false;
  }
  ++reconnects_;
  ++reconnects_for_mail_;
  return true;
}

std::expected<FetchedMail, InboxFailure> FullFetchSession::own_dialogue(const MailRef& mail_ref, bool again) {
  if (again && !may_reconnect()) return std::unexpected(InboxFailure{*given_up_});
  auto mail = fetch_in_own_dialogue(server_, mail_ref, true);
  if (!mail && mail.error().login_refused) refused_login_ = mail.error().text;
  return mail;
}

std::expected<FetchedMail, std::string> FullFetchSession::fetch(const MailRef& mail_ref) {
  const bool as_planned = next_planned_ < planned_.size() && planned_[next_planned_] == mail_ref;
  if (as_planned) ++next_planned_;
  if (refused_login_) return std::unexpected(*refused_login_);
  if (stopped_answering_) return std::unexpected(*stopped_answering_);
  if (given_up_) return std::unexpected(*given_up_);
  reconnects_for_mail_ = 0;
  auto mail = try_fetch(mail_ref, as_planned);
  if (mail) {
    watch_.answered();
    unreadable_in_row_ = 0;
    // A line the server dropped while the caller worked on the last mail
    // (an idle connection) costs nothing once the mail has come: the bound
    // counts only what fails.
    reconnects_ -= reconnects_for_mail_;
    return std::move(*mail);
  }
  // A mail the server cannot read is passed over as the header scan passes
  // one over, within the same bounds.
  if (mail.error().line_lost) {
    ++unreadable_;
    if (++unreadable_in_row_ == kUnreadableInRow) given_up_ = fmt::format("连续 {} 封邮件无法读取", kUnreadableInRow);
  } else {
    unreadable_in_row_ = 0;
  }
  if (!mail.error().unanswered())
    watch_.answered();
  else if (watch_.unanswered())
    stopped_answering_ = watch_.text();
  return std::unexpected(std::move(mail.error().text));
}

std::expected<FetchedMail, InboxFailure> FullFetchSession::try_fetch(const MailRef& mail_ref, bool as_planned) {
  if (!logout_answers_) {
    // Each mail its own dialogue until one ends with an accepted LOGOUT:
    // that is no connection made again.
    auto mail = own_dialogue(mail_ref, false);
    logout_answers_ = mail.has_value();
    return mail;
  }
  if (kept_ && kept_->message_fetch_outstanding() && outstanding_ != mail_ref) {
    // The caller left the plan: the mail asked for ahead is read and dropped.
    if (!kept_->read_message_fetch() && kept_->timed_out()) kept_.reset();
  }
  if (!kept_) {
    if (!may_reconnect()) return std::unexpected(InboxFailure{*given_up_});
    // The same steps and texts as the mail's own dialogue would take.
    auto opened = open_inbox_again(server_);
    if (!opened) {
      if (opened.error().login_refused) refused_login_ = opened.error().text;
      return std::unexpected(std::move(opened.error()));
    }
    kept_ = std::move(*opened);
  }
  if (!kept_->message_fetch_outstanding()) {
    auto key = message_key(*kept_, mail_ref);
    if (!key) return std::unexpected(InboxFailure{key.error()});
    kept_->send_message_fetch(*key);
  }
  auto messages = kept_->read_message_fetch();
  if (!messages) {
    const bool timed_out = kept_->timed_out();
    const bool lost = kept_->connection_lost();
    kept_.reset();
    // A server that does not answer in time is not asked twice. Anything
    // else (an idle connection the server dropped, a refusal) gets what the
    // mail's own dialogue gives, as it always did; where the line was lost
    // and the new dialogue fails as well, the loss is told first.
    if (timed_out)
      return std::unexpected(InboxFailure{"获取邮件失败: " + messages.error(), false, detail::ConnectFault::Unanswered});
    auto again = own_dialogue(mail_ref, true);
    if (!again && lost)
      again.error().text = fmt::format("获取邮件失败: {}，重新连接后仍失败: {}", messages.error(), again.error().text);
    return again;
  }
  if (as_planned && next_planned_ < planned_.size()) {
    if (auto next = message_key(*kept_, planned_[next_planned_])) {
      outstanding_ = planned_[next_planned_];
      kept_->send_message_fetch(*next);
    }
  }
  auto mail = fetched_mail(server_, mail_ref, *messages);
  if (!mail) return std::unexpected(InboxFailure{mail.error()});
  return std::move(*mail);
}

}  // namespace kvr::email
