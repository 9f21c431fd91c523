// One mail server of a run: connection test, detail row, search, the set of
// mails archived before, the mails themselves, and the server's result.
#include "archive_pipeline/link_retries.h"
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_details.h"
#include "archive_record_service/store_operation.h"
#include "db/rows.h"
#include "email/connection_test.h"
#include "email/imap_search.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kvr::archive_pipeline {
namespace {

lib::ArchiveServerResult failed_result(const ServerWorkState& s, const std::string& error) {
  lib::ArchiveServerResult r;
  r.server_id = s.server_id;
  r.server_name = s.server_name;
  r.error_message = error;
  r.success = false;
  return r;
}

// A detail row that cannot be closed stays "running" until the next start
// closes it as failed; the error goes to the caller.
std::expected<void, std::string> complete_detail(const ServerWorkState& s, std::uint32_t total, std::uint32_t tickets,
                                                 std::uint32_t non_tickets, std::uint32_t attachments,
                                                 std::uint32_t downloaded, const std::string& status,
                                                 const std::optional<std::string>& error) {
  if (!s.detail_id) return {};
  auto r = archive_record_service::complete_archive_detail(
      *s.detail_id, static_cast<std::int32_t>(total), static_cast<std::int32_t>(tickets),
      static_cast<std::int32_t>(non_tickets), static_cast<std::int32_t>(attachments),
      static_cast<std::int32_t>(downloaded), status, error);
  if (!r) logger::error(fmt::format("[归档明细] 完成服务器明细记录失败: {}", r.error()));
  return r;
}

// A link try or first failure kept with a time later than now was made
// while the clock stood ahead. It counts as made now, rewritten once here:
// the link is due a day from now, not when the clock reaches the old time
// again, and its give-up span counts from now. A mail waiting for its links
// is due no later than a day from now for the same reason. Written only
// when such a time is there, so a usual run takes no write lock here.
std::expected<void, std::string> settle_link_times_set_ahead(archive_record_service::Connection& conn,
                                                             std::int64_t now) {
  const std::int64_t due = now + std::chrono::duration_cast<std::chrono::milliseconds>(kSkipRunRetryGap).count();
  auto ahead = conn.query_int64(
      "SELECT EXISTS (SELECT 1 FROM archive_email_links WHERE last_tried_at > ?1 OR first_failed_at > ?1) "
      "OR EXISTS (SELECT 1 FROM archive_emails WHERE links_retry_at > ?2)",
      now, due);
  if (!ahead) return std::unexpected(ahead.error());
  if (ahead->value_or(0) == 0) return {};
  logger::warn("[链接下载] 链接的重试时间晚于当前时间（系统时钟曾被调快），改为从现在起计算");
  if (auto r = conn.execute(
          "UPDATE archive_email_links SET "
          "last_tried_at = CASE WHEN last_tried_at > ?1 THEN ?1 ELSE last_tried_at END, "
          "first_failed_at = CASE WHEN first_failed_at > ?1 THEN ?1 ELSE first_failed_at END "
          "WHERE last_tried_at > ?1 OR first_failed_at > ?1",
          now);
      !r)
    return r;
  return conn.execute("UPDATE archive_emails SET links_retry_at = ?1 WHERE links_retry_at > ?1", due);
}

void build_archived_uid_set(ArchiveRunContext& run, ServerWorkState& s) {
  auto uids = archived_uids_in_range(s.server_id, run.start_date, run.end_date);
  if (!uids) {
    logger::error(fmt::format("[跳过已归档] 获取已归档邮件列表失败: {}", uids.error()));
    return;
  }
  s.archived_uids = std::move(*uids);
  logger::info(fmt::format("[跳过已归档] 找到 {} 封已归档邮件", s.archived_uids.size()));
  server_log(run, s, fmt::format("找到 {} 封已归档邮件将跳过", s.archived_uids.size()), "info", std::nullopt, 40);
}

}  // namespace

std::optional<std::string> unfetched_mails_text(const ServerWorkState& s) {
  if (s.mails_not_fetched == 0) return std::nullopt;
  // Bounded: a cause may name its mail, and then every mail's differs.
  constexpr std::size_t kCausesTold = 5;
  std::string causes;
  const auto add = [&](const std::string& cause) {
    if (!causes.empty()) causes += "；";
    causes += cause;
  };
  const bool refusal_told =
      s.refused_login && std::any_of(s.fetch_failures.begin(), s.fetch_failures.end(),
                                     [&](const auto& f) { return f.first.find(*s.refused_login) != std::string::npos; });
  // A login refused before this server's own fetches (by the check of
  // earlier ids) is still their cause.
  if (s.mails_not_tried > 0 && s.refused_login && !refusal_told) add(*s.refused_login);
  for (std::size_t i = 0; i < s.fetch_failures.size() && i < kCausesTold; ++i) {
    const auto& [text, mails] = s.fetch_failures[i];
    add(mails > 1 ? fmt::format("{}（{} 封）", text, mails) : text);
  }
  if (s.fetch_failures.size() > kCausesTold)
    add(fmt::format("另有 {} 种错误", s.fetch_failures.size() - kCausesTold));
  if (s.mails_not_tried > 0 && s.refused_login)
    add(fmt::format("服务器拒绝登录后其余 {} 封本次未再尝试", s.mails_not_tried));
  else if (s.mails_not_tried > 0 && s.stopped_answering)
    add(fmt::format("{}，其余 {} 封本次未再尝试", *s.stopped_answering, s.mails_not_tried));
  return fmt::format("{}/{} 封票据邮件未能获取内容，下次归档时重新获取: {}", s.mails_not_fetched, s.mails_to_fetch,
                     causes);
}

namespace {

std::string unread_mail_text(const email::UnreadMail& m) {
  if (m.internal_date.empty()) return fmt::format("邮件 UID {}: {}", m.uid, m.cause);
  return fmt::format("邮件 UID {}（收于 {}）: {}", m.uid, m.internal_date, m.cause);
}

}  // namespace

std::optional<std::string> unread_mails_text(const ServerWorkState& s) {
  if (s.unread_mails.empty() && s.mails_not_listed == 0 && s.unread_mails_before_window.empty()) return std::nullopt;
  // Bounded as the fetch failures are.
  constexpr std::size_t kNamed = 5;
  const auto named = [&](const std::vector<email::UnreadMail>& mails) {
    std::string told;
    const auto add = [&](const std::string& part) {
      if (!told.empty()) told += "；";
      told += part;
    };
    for (std::size_t i = 0; i < mails.size() && i < kNamed; ++i) add(unread_mail_text(mails[i]));
    if (mails.size() > kNamed) add(fmt::format("另有 {} 封", mails.size() - kNamed));
    return told;
  };
  std::string out;
  if (!s.unread_mails.empty() || s.mails_not_listed > 0) {
    std::string told = named(s.unread_mails);
    if (s.mails_not_listed > 0)
      told += fmt::format("{}{}，其余 {} 封本次未读取", told.empty() ? "" : "；", s.listing_stop.value_or(""),
                          s.mails_not_listed);
    out = fmt::format("{} 封邮件未能读取，本次未归档，下次归档时重新读取: {}", s.unread_mails.size() + s.mails_not_listed,
                      told);
  }
  if (!s.unread_mails_before_window.empty())
    out += fmt::format("{}{} 封邮件未能读取，未归档（收于归档时间范围之前）: {}", out.empty() ? "" : "；",
                       s.unread_mails_before_window.size(), named(s.unread_mails_before_window));
  return out;
}

std::optional<std::string> mail_date_ymd(std::string_view text) {
  auto ymd = [](const email::WrittenDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); };
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  if (auto r = email::parse_rfc3339(t)) return ymd(r->date);
  // RFC 5322 dates may carry a zone comment after the offset: "... +0800 (CST)".
  std::string_view no_comment = t;
  if (auto paren = no_comment.find(" ("); paren != std::string_view::npos) no_comment = no_comment.substr(0, paren);
  static constexpr std::array<std::string_view, 6> kForms = {"%a, %d %b %Y %H:%M:%S %z", "%d %b %Y %H:%M:%S %z",
                                                             "%Y-%m-%d %H:%M:%S",        "%Y-%m-%d",
                                                             "%Y/%m/%d %H:%M:%S",        "%a, %d %b %Y %H:%M %z"};
  for (std::string_view form : kForms)
    if (auto d = email::match_date_format(no_comment, form)) return ymd(*d);
  return std::nullopt;
}

std::expected<std::unordered_set<std::string>, std::string> archived_uids_in_range(const std::string& server_id,
                                                                                   const std::string& start_date,
                                                                                   const std::string& end_date) {
  // The stored received times come in several text forms, so the day of each
  // is read out and compared, both bounds included; a uid counts only for
  // the server it was archived from. A mail row is written when the mail is
  // classified, long before its files are saved and read, so a mail counts
  // as archived only once it is marked complete: every file saved, every
  // ticket stored, no download to try again. That is the mail's own mark,
  // whatever became of the rest of its run. A mail that waits only for links
  // not yet due again counts as archived until they are.
  const std::int64_t now = clock_millis();
  return archive_record_service::run_store_operation(
      "查询日期范围内邮件UID列表失败: ",
      [&](archive_record_service::Connection& conn) -> std::expected<std::unordered_set<std::string>, std::string> {
        if (auto settled = settle_link_times_set_ahead(conn, now); !settled) return std::unexpected(settled.error());
        auto st = conn.prepare(
            "SELECT email_uid, received_time FROM archive_emails WHERE server_id = ?1 AND deleted_at IS NULL "
            "AND (is_complete = 1 OR links_retry_at > ?2)");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(server_id, now); !b) return std::unexpected(b.error());
        std::unordered_set<std::string> uids;
        while (true) {
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          auto uid = db::read_required_text(*st, 0);
          if (!uid) return std::unexpected(uid.error());
          auto received = db::read_optional_text(*st, 1);
          if (!received) return std::unexpected(received.error());
          auto day = received->has_value() ? mail_date_ymd(**received) : std::nullopt;
          if (day && *day >= start_date && *day <= end_date) uids.insert(*uid);
        }
        return uids;
      });
}

namespace {

// The server's work from its login on; its status fields are set on `server`.
void archive_mail_server(ArchiveRunContext& run, lib::EmailServer& server, ServerWorkState& s) {
  const std::uint32_t p = s.position;
  const std::uint32_t n = s.count;
  server_log(run, s, fmt::format("[服务器 {}/{}] 正在连接 [{}]...", p, n, s.server_name), "info", std::nullopt, 5);
  auto tested = email::test_mail_server_connection(server);
  server.last_connection_time = run.run_start_text;
  if (!tested) {
    server.connection_status = "error";
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 连接失败: {}", p, n, s.server_name, tested.error()), "error",
               std::nullopt, 100);
    run.results.push_back(failed_result(s, tested.error()));
    return;
  }
  server_log(run, s, fmt::format("[服务器 {}/{}] [{}] {}", p, n, s.server_name, *tested), "success", std::nullopt, 10);
  server.connection_status = "connected";

  if (!run.archive_id.empty()) {
    auto detail = archive_record_service::create_archive_detail(run.archive_id, s.server_name, server.username);
    if (detail) {
      s.detail_id = *detail;
      logger::info(fmt::format("[归档明细] 创建服务器明细记录: detail_id={}, server={}", *detail, s.server_name));
    } else {
      // Without its detail row no mail of the server could be recorded.
      logger::error(fmt::format("[归档明细] 创建服务器明细记录失败: {}", detail.error()));
      server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 归档失败: {}", p, n, s.server_name, detail.error()), "error",
                 std::nullopt, 100);
      run.results.push_back(failed_result(s, detail.error()));
      return;
    }
  }

  server_log(run, s, fmt::format("[服务器 {}/{}] 开始扫描 [{}] 的邮件...", p, n, s.server_name), "info", std::nullopt,
             15);
  auto listing = email::list_mails_in_range(server, run.range_start, run.range_end);
  if (!listing) {
    server.last_connection_time = run.run_start_text;
    server.connection_status = "error";
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 扫描邮件失败: {}", p, n, s.server_name, listing.error()),
               "error", std::nullopt, 100);
    (void)complete_detail(s, 0, 0, 0, 0, 0, "failed", listing.error());
    run.results.push_back(failed_result(s, listing.error()));
    return;
  }
  s.headers = std::move(listing->headers);
  // The messages passed over are named; the next run lists them again,
  // unless they came before the window (a later window begins later still).
  for (auto& unread : listing->unread) {
    server_log(run, s, "✗ 读取邮件头失败: " + unread_mail_text(unread), "error", std::nullopt, 20);
    const auto received = email::parse_rfc3339(unread.internal_date);
    if (received && received->instant < run.range_start)
      s.unread_mails_before_window.push_back(std::move(unread));
    else
      s.unread_mails.push_back(std::move(unread));
  }
  s.mails_not_listed = listing->not_read;
  s.listing_stop = std::move(listing->stop_cause);
  // Nor are the server's mails asked for after it refused a login or
  // stopped answering during the search.
  s.refused_login = std::move(listing->refused_login);
  s.stopped_answering = std::move(listing->stopped_answering);
  s.total_found = static_cast<std::uint32_t>(s.headers.size());
  if (s.mails_not_listed > 0)
    server_log(run, s,
               fmt::format("[服务器 {}/{}] {}，其余 {} 封邮件本次未读取，下次归档时重新读取", p, n,
                           s.listing_stop.value_or(""), s.mails_not_listed),
               "warning", std::nullopt, 20);
  server_log(run, s, fmt::format("[服务器 {}/{}] ✓ 发现 {} 封邮件待处理", p, n, s.total_found), "success",
             s.total_found, 20);
  server_log(run, s, fmt::format("[服务器 {}/{}] 开始进行邮件类型识别...", p, n), "info", std::nullopt, 40);

  // Before the set of archived mails: a mail archived under an earlier id
  // counts under its present one.
  auto earlier = adopt_earlier_mail_ids(run, server, s);
  s.undecided_uids = std::move(earlier.left_out);
  for (const auto& warning : earlier.warnings) server_log(run, s, "[邮件标识] " + warning, "warning", std::nullopt, 40);
  if (!s.undecided_uids.empty())
    server_log(run, s,
               fmt::format("{} 封邮件与早先归档的记录无法一一对应，本次不重新归档，已有记录和文件保持不变",
                           s.undecided_uids.size()),
               "warning", std::nullopt, 40);
  if (run.options->skip_archived.value_or(false)) build_archived_uid_set(run, s);

  process_server_mails(run, server, s);

  // A file or row that could not be written fails the server with its
  // cause; its mails stay incomplete and are fetched again by the next run.
  // So are the mails whose content could not be fetched, and the messages
  // the search could not read are listed again: the server failed when it
  // fetched none of its mails or read none of its messages, and is partial
  // when some came. Its detail row knows no partial state: it is completed
  // with the cause.
  std::optional<std::string> undone = unread_mails_text(s);
  const bool none_listed = undone && s.total_found == 0;
  if (auto not_fetched = unfetched_mails_text(s))
    undone = undone ? *undone + "；" + *not_fetched : *not_fetched;
  const bool none_fetched =
      none_listed || (s.mails_not_fetched > 0 && s.mails_not_fetched >= s.mails_to_fetch);
  const auto server_error = [&]() -> std::optional<std::string> {
    if (s.write_error && undone) return *s.write_error + "；" + *undone;
    return s.write_error ? s.write_error : undone;
  };
  if (!s.write_error && !none_fetched) {
    auto closed = complete_detail(s, s.total_found, s.ticket_count, s.non_ticket_count, s.attachments_found,
                                  s.downloaded_count, "completed", undone);
    if (!closed) s.write_error = closed.error();
  } else {
    (void)complete_detail(s, s.total_found, s.ticket_count, s.non_ticket_count, s.attachments_found,
                          s.downloaded_count, "failed", server_error());
  }
  if (s.write_error) {
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 归档未完成，写入失败: {}", p, n, s.server_name, *s.write_error),
               "error", s.total_found, 100);
    if (undone)
      server_log(run, s, fmt::format("[服务器 {}/{}] [{}] {}", p, n, s.server_name, *undone), "warning",
                 s.total_found, 100);
  } else if (none_fetched) {
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 归档失败: {}", p, n, s.server_name, *undone), "error",
               s.total_found, 100);
  } else if (undone) {
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 归档部分完成: {}", p, n, s.server_name, *undone),
               "warning", s.total_found, 100);
  } else {
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] 归档任务完成", p, n, s.server_name), "success",
               s.total_found, 100);
  }
  lib::ArchiveServerResult r;
  r.server_id = s.server_id;
  r.server_name = s.server_name;
  r.classified_emails = std::move(s.classified);
  r.download_results = std::move(s.download_results);
  r.total_email_count = s.total_found;
  r.ticket_email_count = s.ticket_count;
  r.non_ticket_email_count = s.non_ticket_count;
  r.downloaded_attachments_count = s.downloaded_count;
  r.success = !s.write_error && !undone;
  r.partial = !s.write_error && undone && !none_fetched;
  r.error_message = server_error();
  run.results.push_back(std::move(r));
}

}  // namespace

void run_mail_server(ArchiveRunContext& run, lib::EmailServer& server, std::uint32_t p, std::uint32_t n) {
  ServerWorkState s;
  s.position = p;
  s.count = n;
  s.server_name = server.name;
  s.server_id = server.id;
  if (server.password_locked) {
    // A login with the empty password the locked keyring left would fail at
    // the provider and count against the account: the account is not
    // archived, and nothing of it is written.
    server_log(run, s, fmt::format("[服务器 {}/{}] [{}] {}", p, n, s.server_name, lib::kKeyringLockedRunSkip),
               "warning", std::nullopt, 100);
    run.results.push_back(failed_result(s, std::string(lib::kKeyringLockedRunSkip)));
    return;
  }
  archive_mail_server(run, server, s);
  run.statuses.push_back({server, server.last_connection_time, server.connection_status});
}

}  // namespace kvr::archive_pipeline
