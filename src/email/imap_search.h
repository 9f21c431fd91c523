// Listing the inbox of an IMAP account by date range (headers only) and
// fetching one mail whole by its sequence number. Each call is one dialogue
// over its own connection, always implicit TLS, bounded by the mail
// settings' time-outs; it blocks its thread until it ends.
#pragma once

#include "email/email_server.h"
#include "email/mail_dates.h"
#include "email/mail_records.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::email {

inline constexpr std::uint32_t kRangeSearchLimit = 1000;

// The search keys for a range: "SINCE <since's local date>" and "BEFORE <the
// local date of until + 1 day>", in that order; empty when both are absent.
std::vector<std::string> search_criteria(const std::optional<TimePoint>& since, const std::optional<TimePoint>& until);

// One dialogue: LOGIN, SELECT INBOX, SEARCH, then per number from the highest
// down (at most `limit`) FETCH INTERNALDATE and FETCH RFC822.HEADER, LOGOUT.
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

// FETCH n (RFC822) and its parts: date from the mail's own Date or Received
// header, the first text part as body, the attachments decoded. Errors as
// the search, plus "获取邮件失败: " and "获取附件内容失败: ".
std::expected<FetchedMail, std::string> fetch_full_emails(const EmailServer& server, std::uint32_t sequence_number);

}  // namespace kvr::email
