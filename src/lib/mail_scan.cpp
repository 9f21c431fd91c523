/*
 * Runs one scan over the configured accounts, one after another on the calling thread, reporting
 * progress through emit_scan_log with short pauses between events. An account passes through a
 * connection test, a fetch by date range and classify_email_by_rules, and ends as one
 * ServerScanResult. Trouble with one account becomes a failed result and the loop goes on; only a
 * failed account load or time range fails the whole call. Connection states are gathered during
 * the loop and stored once after it.
 */
#include "lib/mail_scan.h"

#include "email/connection_test.h"
#include "email/imap_search.h"
#include "lib/email_servers.h"
#include "ticket_classifier/mail_keywords.h"
#include "lib/scan_log.h"
#include "util/clock.h"
#include "util/text.h"

#include <fmt/format.h>

#include <iostream>
#include <thread>

namespace kvr::lib {
namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::expected<std::vector<ServerScanResult>, std::string> scan_and_classify_emails_stream(const AppHandlePtr& app,
                                                                                         const ScanOptions& options) {
  auto accounts = load_email_servers();
  const auto keywords = ticket_classifier::mail_category_keywords();
  if (!accounts) return std::unexpected(accounts.error());
  // One reading of the clock serves both the range and the stored stamp, so every account is
  // scanned over the same span however long the loop takes.
  email::TimePoint now = util::Clock::now();
  // Checked before the first event, so a bad custom date returns an error without any progress
  // having been shown.
  auto range = scan_time_range(options, now);
  if (!range) return std::unexpected(range.error());
  const std::string stamp = email::rfc3339_local(now);
  std::uint32_t total = 0, tickets = 0, non_tickets = 0;
  std::vector<EmailServerStatus> states;
  std::vector<ServerScanResult> results;

  auto emit = [&](std::string message, const char* type, std::optional<std::string> server,
                  std::optional<std::uint32_t> count, std::uint32_t progress) {
    emit_scan_log(app, message, type, server, count, progress, server);
  };

  emit("开始智能扫描邮件服务器... 时间范围: " + range->label, "info", std::nullopt, std::nullopt, 0);
  pause_ms(100);
  emit("正在读取邮件服务器配置...", "info", std::nullopt, std::nullopt, 0);
  pause_ms(200);
  // Having no accounts is a success with an empty list, not an error.
  if (accounts->empty()) {
    emit("未配置邮件服务器", "warning", std::nullopt, std::nullopt, 100);
    pause_ms(500);
    return results;
  }
  const std::size_t n = accounts->size();
  emit(fmt::format("找到 {} 个邮件服务器，开始智能分类扫描...", n), "info", std::nullopt, std::nullopt, 0);
  pause_ms(200);

  for (std::size_t i = 1; i <= n; ++i) {
    const email::EmailServer& server = (*accounts)[i - 1];
    const std::string& name = server.name;
    // The record keeps its defaults, success false and all counts 0, so a failed or skipped
    // account still has its entry in the results.
    auto failed = [&](const std::string& error) {
      ServerScanResult r;
      r.server_id = server.id;
      r.server_name = name;
      r.error_message = error;
      results.push_back(std::move(r));
    };
    if (server.password_locked) {
      // Not a login with an empty password: the provider would count it
      // against the account. Its status stays as it was.
      emit(fmt::format("[服务器 {}/{}] [{}] {}", i, n, name, kKeyringLockedScanSkip), "warning", name, std::nullopt,
           100);
      failed(std::string(kKeyringLockedScanSkip));
      continue;
    }
    emit(fmt::format("[服务器 {}/{}] 正在连接 [{}]...", i, n, name), "info", name, std::nullopt, 5);
    pause_ms(100);
    auto tested = email::test_mail_server_connection(server);
    if (!tested) {
      states.push_back({server, stamp, "error"});
      emit(fmt::format("[服务器 {}/{}] [{}] 连接失败: {}", i, n, name, tested.error()), "error", name, std::nullopt, 100);
      failed(tested.error());
      pause_ms(200);
      continue;
    }
    states.push_back({server, stamp, "connected"});
    emit(fmt::format("[服务器 {}/{}] [{}] {}", i, n, name, *tested), "success", name, std::nullopt, 15);
    pause_ms(100);
    emit(fmt::format("[服务器 {}/{}] 开始扫描 [{}] 的邮件...", i, n, name), "info", name, std::nullopt, 20);
    auto mails = email::fetch_emails_in_range(server, range->start, range->end);
    if (!mails) {
      // The last state is this account's own, pushed as "connected" a few lines above; the failed
      // fetch overrides it.
      states.back().connection_status = std::string("error");
      emit(fmt::format("[服务器 {}/{}] [{}] 扫描邮件失败: {}", i, n, name, mails.error()), "error", name, std::nullopt,
           100);
      failed(mails.error());
      pause_ms(200);
      continue;
    }
    auto k = static_cast<std::uint32_t>(mails->size());
    // Only accounts whose fetch succeeded add to the totals.
    total += k;
    emit(fmt::format("[服务器 {}/{}] ✓ 批量获取完成，[{}] 共有 {} 封邮件待处理", i, n, name, k), "success", name, k, 25);
    pause_ms(100);
    // The mails share the span from 25 to 95. With k = 4 the step is 17.5 and the events show 42,
    // 60, 77 and 95. The test for 0 avoids a division by zero.
    float step = k == 0 ? 0.0f : 70.0f / static_cast<float>(k);
    ServerScanResult r;
    r.server_id = server.id;
    r.server_name = name;
    for (std::uint32_t j = 1; j <= k; ++j) {
      const email::MailHeader& h = (*mails)[j - 1];
      auto c = ticket_classifier::classify_email_by_rules(keywords, h.id, h.subject, h.sender);
      r.classified_emails.push_back(classified_email(c, h.has_attachment));
      float p = static_cast<float>(j) * step + 25.0f;
      std::uint32_t progress = p <= 0 ? 0 : static_cast<std::uint32_t>(p);
      // The cap leaves 100 to the account's closing event.
      if (progress > 95) progress = 95;
      bool ticket = email::is_ticket(c.email_type);
      std::string verdict = ticket ? fmt::format("{} 识别为 [{}]", "🎫", email::email_type_chinese(c.email_type))
                                   : fmt::format("{} 跳过 [{}]", "⏭️", email::email_type_chinese(c.email_type));
      // Cut by characters, not bytes: a subject of 35 is shown whole, one of 36 as its first 35
      // and "...".
      std::string shown = util::text::char_count(c.subject) > 35
                              ? fmt::format("{}...", util::text::substr_chars(c.subject, 0, 35))
                              : c.subject;
      emit(fmt::format("[{}/{}] {} - {}", j, k, shown, verdict), ticket ? "success" : "info", name, j, progress);
      // Paid for each mail, so 200 mails add at least 10 seconds to the call.
      pause_ms(50);
    }
    std::uint32_t t = 0;
    // The list holds exactly k entries, so t is at most k and the unsigned k - t cannot wrap.
    for (const auto& e : r.classified_emails) t += email::is_ticket(e.email_type) ? 1 : 0;
    tickets += t;
    non_tickets += k - t;
    emit(fmt::format("[服务器 {}/{}] [{}] 扫描完成，共 {} 封邮件（票据 {} 封，跳过 {} 封）", i, n, name, k, t, k - t),
         "success", name, k, 100);
    pause_ms(200);
    r.success = true;
    r.total_email_count = k;
    r.ticket_email_count = t;
    r.non_ticket_email_count = k - t;
    results.push_back(std::move(r));
    pause_ms(200);
  }
  // A failed write goes to stderr only, and the caller still gets the results. Skipped locked
  // accounts are not in the list.
  if (!states.empty())
    if (auto saved = update_email_server_status(states); !saved)
      std::cerr << "保存服务器配置失败: " << saved.error() << '\n';
  if (total != 0)
    emit(fmt::format("智能扫描完成！共发现 {} 封邮件，票据类 {} 封，已过滤 {} 封非票据邮件", total, tickets, non_tickets),
         "success", std::nullopt, total, 100);
  else
    emit("扫描完成，未发现新邮件", "info", std::nullopt, std::nullopt, 100);
  return results;
}

}  // namespace kvr::lib
