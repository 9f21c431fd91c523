// Runs whose mails could not all be fetched, against the loopback Dovecot
// behind a relay: a password the user changed during the run, a line that
// drops, a server that goes quiet or restarts, broken mails, messages the
// server cannot read. The account is failed when none of its mails came
// and partial when some did, with each fetch's own error in the answer, the
// record and the scan log; once the server refuses the login no other mail
// of the account is tried; the next run fetches what was left.
#include "archive_run_fixture.h"

#include "archive_pipeline/run_state.h"
#include "support/mail_counting_proxy.h"
#include "util/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <sys/time.h>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "archive-pw";  // every archive user's, as the accounts hold it
const std::string kBrokenBytes = "the attachment whose body is broken";

// Ticket mails without files, so that only their fetch decides; `broken`
// positions carry an attachment whose body break_attachments spoils.
std::vector<TestMail> invoice_mails(std::size_t n, const std::string& tag, const std::set<std::size_t>& broken = {}) {
  std::vector<TestMail> mails;
  for (std::size_t i = 0; i < n; ++i) {
    TestMail m{fmt::format("您的电子发票已开具 {}-{}", tag, i), "开票平台 <noreply@fapiao.example>"};
    if (broken.contains(i)) m.attachments = {{"电子发票.pdf", kBrokenBytes}};
    mails.push_back(std::move(m));
  }
  return mails;
}

// The mails at `positions` of fill_mailbox's order get a base64 body that
// does not decode.
bool break_attachments(const std::string& user, const std::set<std::size_t>& positions) {
  const std::filesystem::path cur =
      std::filesystem::path(std::getenv("KVR_TEST_RUN_DIR")) / "dovecot" / "home" / user / "Maildir" / "cur";
  const std::string good = util::base64_encode(kBrokenBytes);
  std::size_t done = 0;
  for (const auto& e : std::filesystem::directory_iterator(cur))
    for (std::size_t p : positions)
      if (e.path().filename().string().find(fmt::format(".M{}P", p)) != std::string::npos) {
        std::string text = read_text(e.path());
        const auto at = text.find(good);
        if (at == std::string::npos) return false;
        text.replace(at, good.size(), "QQ==QQ==");
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << text;
        ++done;
      }
  return done == positions.size();
}

class FetchFailuresTest : public ArchiveRunTest {
 protected:
  void TearDown() override {
    for (const auto& user : changed_) set_dovecot_password(user, kPassword);
    ArchiveRunTest::TearDown();
  }

  // The user's account on the instance, reached through `relay`; a user
  // whose password the test changes has the one it had before (a repeated
  // test finds it changed).
  lib::EmailServer relayed_account(const DovecotInfo& d, const std::string& user, const CountingProxy& relay,
                                   bool password_changes = true) {
    if (password_changes) {
      changed_.push_back(user);
      EXPECT_TRUE(set_dovecot_password(user, kPassword));
    }
    auto account = archive_account(d, user);
    account.port = relay.port();
    return account;
  }

  // `n` invoice mails in the user's inbox, reached through `relay`, the one
  // at `at` with a link to `links`: its download is where a test changes
  // the server in the middle of the run.
  lib::EmailServer mails_with_a_link(const DovecotInfo& d, const std::string& user, const CountingProxy& relay,
                                     const MailLinkFake& links, std::size_t n, std::size_t at) {
    const auto account = relayed_account(d, user, relay, false);
    auto mails = invoice_mails(n, user);
    mails[at].html = "<p><a href=\"" + links.base() + "/rendered/" + user + ".pdf\">下载发票</a></p>";
    EXPECT_TRUE(fill_mailbox(user, mails, util::Clock::now() - 1h));
    use_servers({account});
    return account;
  }

  std::vector<std::string> messages_until(const std::string& last, std::size_t from) {
    std::vector<std::string> out;
    for (const auto& l : scan_logs_until(last, from)) out.push_back(l["message"].get<std::string>());
    return out;
  }
  static std::vector<std::string> starting(const std::vector<std::string>& messages, const std::string& head) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.starts_with(head)) out.push_back(m.substr(head.size()));
    return out;
  }
  static bool holds(const std::vector<std::string>& messages, const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }
  static void show_on_failure(const std::vector<std::string>& messages) {
    if (::testing::Test::HasFailure())
      for (const auto& m : messages) std::cerr << m << '\n';
  }

  std::int64_t complete_mails(const std::string& server_id) {
    return count("SELECT COUNT(*) FROM archive_emails WHERE is_complete = 1 AND server_id = '" + server_id + "'");
  }
  std::string last_record() {
    return text("SELECT status || '|' || coalesce(error_message, '') FROM archive_records ORDER BY rowid DESC LIMIT 1")
        .value_or("");
  }
  std::string detail_of(const std::string& name) {
    return text("SELECT server_status || '|' || coalesce(error_message, '') FROM archive_details WHERE server_name = '" +
                name + "' ORDER BY rowid DESC LIMIT 1")
        .value_or("");
  }

  // After the password was put back: a run that skips archived mails
  // fetches every mail the failed run left.
  void next_run_fetches_the_rest(const lib::EmailServer& account, std::int64_t mails) {
    auto again = run(mail_options(true));
    ASSERT_TRUE(again.is_array()) << again.dump();
    EXPECT_TRUE(again[0]["success"].get<bool>()) << again.dump();
    EXPECT_EQ(again[0]["status"], "completed");
    EXPECT_EQ(complete_mails(account.id), mails);
    EXPECT_EQ(last_record(), "completed|");
  }

  std::vector<std::string> changed_;
};

// The case: the user changes the password after the run's search
// and before its first mail: that mail's login is refused, and is the only
// refused one; the account failed with that cause.
TEST_F(FetchFailuresTest, APasswordChangedBeforeTheMailsFailsTheAccountAfterOneRefusedLogin) {
  KVR_NEED_DOVECOT(d);
  const std::string user = "archpwbodies";
  CountingProxy relay(d.imaps_port);
  const auto account = relayed_account(d, user, relay);
  ASSERT_TRUE(fill_mailbox(user, invoice_mails(40, "P"), util::Clock::now() - 1h));
  use_servers({account});
  // The connection test and the search are the first two logins.
  std::atomic<int> changed_at{0};
  relay.refuse([&](int number) {
    if (number == 3 && set_dovecot_password(user, "changed-by-the-user")) changed_at = number;
    return false;
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(changed_at.load(), 3);
  EXPECT_EQ(relay.connections(), 3) << "one login after the change";
  const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", 0);
  const auto failures = starting(logs, "✗ 获取邮件内容失败: ");
  ASSERT_EQ(failures.size(), 1u);
  const std::string refused = failures[0];
  EXPECT_TRUE(refused.starts_with("登录失败: 服务器拒绝: ")) << refused;
  EXPECT_NE(refused.find("Authentication failed"), std::string::npos) << refused;
  const std::string cause =
      "40/40 封票据邮件未能获取内容，下次归档时重新获取: " + refused + "；服务器拒绝登录后其余 39 封本次未再尝试";
  EXPECT_FALSE(answer[0]["success"].get<bool>());
  EXPECT_EQ(answer[0]["status"], "failed");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(answer[0]["total_email_count"], 40);
  EXPECT_EQ(last_record(), "failed|" + cause);
  EXPECT_EQ(detail_of(account.name), "failed|" + cause);
  EXPECT_TRUE(holds(logs, "[服务器 1/1] 服务器拒绝登录，其余 39 封票据邮件本次不再获取，下次归档时重新获取"));
  EXPECT_TRUE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档失败: " + cause));
  EXPECT_TRUE(holds(logs, "邮件归档失败！共处理 40 封邮件，票据类 40 封，成功下载 0 个附件；" + cause));
  EXPECT_FALSE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档任务完成"));
  show_on_failure(logs);
  EXPECT_EQ(complete_mails(account.id), 0);

  relay.refuse(nullptr);
  ASSERT_TRUE(set_dovecot_password(user, kPassword));
  next_run_fetches_the_rest(account, 40);
}

// A provider that ends the account's sessions when the password changes:
// the change comes while the mails come over one kept connection (as a
// link of a mail in the middle is downloaded). The mails fetched before
// stay archived, the account is partial, and one login is refused.
TEST_F(FetchFailuresTest, APasswordChangedWhileTheMailsComeLeavesThemPartialAfterOneRefusedLogin) {
  KVR_NEED_DOVECOT(d);
  const std::string user = "archpwkept";
  MailLinkFake links;
  CountingProxy relay(d.imaps_port);
  const auto account = relayed_account(d, user, relay);
  auto mails = invoice_mails(30, "K");
  mails[15].html = "<p><a href=\"" + links.base() + "/rendered/kept.pdf\">下载发票</a></p>";
  ASSERT_TRUE(fill_mailbox(user, mails, util::Clock::now() - 1h));
  use_servers({account});
  std::atomic<int> changed_at{0};
  links.set_renderer([&](const std::string& name, int) {
    if (changed_at == 0 && set_dovecot_password(user, "changed-by-the-user")) {
      changed_at = relay.connections();
      relay.cut();
    }
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_GT(changed_at.load(), 0) << "the link was downloaded during the run";
  EXPECT_EQ(relay.connections() - changed_at, 1) << "one login after the change";
  const auto logs = messages_until("📥 本次归档新增了 1 张票据，将进行 embedding 同步", 0);
  show_on_failure(logs);
  const auto failures = starting(logs, "✗ 获取邮件内容失败: ");
  ASSERT_EQ(failures.size(), 1u);
  // The kept line went with the sessions; logging in again was refused.
  EXPECT_TRUE(failures[0].starts_with("获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 登录失败: 服务器拒绝: "))
      << failures[0];
  const auto complete = complete_mails(account.id);
  // The search lists the newest first: fifteen mails up to the link's.
  EXPECT_GE(complete, 15) << "the mails up to the link's are archived";
  EXPECT_LT(complete, 30);
  const std::string cause = fmt::format("{}/30 封票据邮件未能获取内容，下次归档时重新获取: {}；服务器拒绝登录后其余 {} 封本次未再尝试",
                                        30 - complete, failures[0], 30 - complete - 1);
  EXPECT_FALSE(answer[0]["success"].get<bool>());
  EXPECT_EQ(answer[0]["status"], "partial");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(last_record(), "partial|" + cause);
  EXPECT_EQ(detail_of(account.name), "completed|" + cause);
  EXPECT_TRUE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档部分完成: " + cause));
  EXPECT_TRUE(holds(logs, "邮件归档部分完成！共处理 30 封邮件，票据类 30 封，成功下载 1 个附件；" + cause));
  EXPECT_EQ(live("archive_tickets"), 1);

  ASSERT_TRUE(set_dovecot_password(user, kPassword));
  next_run_fetches_the_rest(account, 30);
  EXPECT_EQ(live("archive_tickets"), 1);
}

// The line drops in the middle of the run and the server cannot be reached
// again: every mail left is still tried (nothing was refused), each told
// with its own cause, the first as the connection lost.
TEST_F(FetchFailuresTest, ALineLostDuringTheRunIsToldAsTheConnectionLost) {
  KVR_NEED_DOVECOT(d);
  const std::string user = "archdrop";
  MailLinkFake links;
  CountingProxy relay(d.imaps_port);
  const auto account = relayed_account(d, user, relay, false);
  auto mails = invoice_mails(30, "D");
  mails[15].html = "<p><a href=\"" + links.base() + "/rendered/drop.pdf\">下载发票</a></p>";
  ASSERT_TRUE(fill_mailbox(user, mails, util::Clock::now() - 1h));
  use_servers({account});
  std::atomic<bool> dropped{false};
  links.set_renderer([&](const std::string& name, int) {
    if (!dropped.exchange(true)) {
      relay.refuse([](int) { return true; });
      relay.cut();
    }
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_TRUE(dropped.load());
  const auto logs = messages_until("📥 本次归档新增了 1 张票据，将进行 embedding 同步", 0);
  show_on_failure(logs);
  const auto failures = starting(logs, "✗ 获取邮件内容失败: ");
  const auto complete = complete_mails(account.id);
  ASSERT_EQ(static_cast<std::int64_t>(failures.size()), 30 - complete) << "every mail left was tried";
  ASSERT_GE(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with("获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 连接服务器失败: "))
      << failures[0];
  const std::string unreachable = failures[1];
  EXPECT_TRUE(unreachable.starts_with("连接服务器失败: ")) << unreachable;
  const std::string cause =
      failures.size() == 2
          ? fmt::format("2/30 封票据邮件未能获取内容，下次归档时重新获取: {}；{}", failures[0], unreachable)
          : fmt::format("{}/30 封票据邮件未能获取内容，下次归档时重新获取: {}；{}（{} 封）", failures.size(), failures[0],
                        unreachable, failures.size() - 1);
  EXPECT_EQ(answer[0]["status"], "partial");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(last_record(), "partial|" + cause);
  EXPECT_TRUE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档部分完成: " + cause));

  relay.refuse(nullptr);
  next_run_fetches_the_rest(account, 30);
}

// Three broken mails of 400 make the account partial; an account with no
// mail to fetch beside it is a success as ever; the run is partial.
TEST_F(FetchFailuresTest, ThreeBrokenMailsOfFourHundredMakeTheAccountPartial) {
  KVR_NEED_DOVECOT(d);
  const std::set<std::size_t> broken = {0, 150, 399};
  ASSERT_TRUE(fill_mailbox("archpartial", invoice_mails(400, "B", broken), util::Clock::now() - 1h));
  ASSERT_TRUE(break_attachments("archpartial", broken));
  ASSERT_TRUE(fill_mailbox("archnofetch",
                           {{"下周会议通知", "同事 <colleague@example.com>"}, {"午餐安排", "同事 <colleague@example.com>"}},
                           util::Clock::now() - 1h));
  const auto partial = archive_account(d, "archpartial");
  const auto quiet = archive_account(d, "archnofetch");
  use_servers({partial, quiet});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(answer.size(), 2u);
  const std::string cause = "3/400 封票据邮件未能获取内容，下次归档时重新获取: 获取附件内容失败: base64 内容无效（3 封）";
  EXPECT_FALSE(answer[0]["success"].get<bool>());
  EXPECT_EQ(answer[0]["status"], "partial");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(answer[0]["ticket_email_count"], 400);
  EXPECT_TRUE(answer[1]["success"].get<bool>());
  EXPECT_EQ(answer[1]["status"], "completed");
  EXPECT_TRUE(answer[1]["error_message"].is_null());
  EXPECT_EQ(last_record(), "partial|" + cause);
  EXPECT_EQ(detail_of(partial.name), "completed|" + cause);
  EXPECT_EQ(detail_of(quiet.name), "completed|");
  EXPECT_EQ(complete_mails(partial.id), 397);
  const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", 0);
  show_on_failure(logs);
  EXPECT_EQ(starting(logs, "✗ 获取邮件内容失败: 获取附件内容失败: base64 内容无效").size(), 3u);
  EXPECT_TRUE(holds(logs, "[服务器 1/2] [" + partial.name + "] 归档部分完成: " + cause));
  EXPECT_TRUE(holds(logs, "[服务器 2/2] [" + quiet.name + "] 归档任务完成"));
  EXPECT_TRUE(holds(logs, "邮件归档部分完成！共处理 402 封邮件，票据类 400 封，成功下载 0 个附件；" + cause));
}

// A login refused while the run checks mails archived under an earlier id
// (an inbox whose UIDVALIDITY changed) is the account's last: its new mail
// is not tried with the same password.
TEST_F(FetchFailuresTest, ALoginRefusedWhileEarlierIdsAreCheckedIsTheAccountsLast) {
  KVR_NEED_DOVECOT(d);
  const std::string user = "archpwearlier";
  CountingProxy relay(d.imaps_port);
  const auto account = relayed_account(d, user, relay);
  const auto when = util::Clock::now() - 1h;
  ASSERT_TRUE(fill_mailbox(user, invoice_mails(1, "E"), when));
  use_servers({account});
  auto first = run(mail_options());
  ASSERT_TRUE(first.is_array()) << first.dump();
  ASSERT_EQ(first[0]["status"], "completed") << first.dump();
  // The row as an inbox of another UIDVALIDITY left it; a new mail arrives.
  exec("UPDATE archive_emails SET email_uid = 'u1v1'");
  ASSERT_TRUE(deliver_to_mailbox(user, invoice_mails(1, "N")[0], when));

  const int before = relay.connections();
  std::atomic<int> changed_at{0};
  relay.refuse([&](int number) {
    if (number == before + 3 && set_dovecot_password(user, "changed-by-the-user")) changed_at = number;
    return false;
  });
  const std::size_t mark = app_->events().size();
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_EQ(changed_at.load(), before + 3);
  EXPECT_EQ(relay.connections(), changed_at.load()) << "one login after the change";
  const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", mark);
  show_on_failure(logs);
  EXPECT_TRUE(starting(logs, "✗ 获取邮件内容失败: ").empty());
  ASSERT_TRUE(answer[0]["error_message"].is_string()) << answer.dump();
  const std::string cause = answer[0]["error_message"];
  EXPECT_EQ(answer[0]["status"], "failed");
  EXPECT_TRUE(cause.starts_with("1/1 封票据邮件未能获取内容，下次归档时重新获取: 登录失败: 服务器拒绝: ")) << cause;
  EXPECT_TRUE(cause.ends_with("；服务器拒绝登录后其余 1 封本次未再尝试")) << cause;
}

// The network gone under a full run of 400 mails: connections cut,
// new ones taken and never answered. Three mails wait one connect time-out
// each, the third past the span of silence; the rest are not tried. The
// account is partial with the causes and the count, well within two
// minutes (in the program's times; here a thirtieth of them), and the next
// run fetches what was left.
TEST_F(FetchFailuresTest, AServerThatStopsAnsweringIsLeftAfterThreeMails) {
  KVR_NEED_DOVECOT(d);
  trust_dovecot_scaled(d);
  MailLinkFake links;
  CountingProxy relay(d.imaps_port);
  const auto account = mails_with_a_link(d, "archstall", relay, links, 400, 200);
  std::atomic<bool> gone{false};
  std::chrono::steady_clock::time_point went;
  links.set_renderer([&](const std::string& name, int) {
    if (!gone.exchange(true)) {
      went = std::chrono::steady_clock::now();
      relay.silence(true);
      relay.cut();
    }
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  const auto took = std::chrono::steady_clock::now() - went;
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  ASSERT_TRUE(gone.load());
  EXPECT_LT(took, 4s) << "two minutes in the program's times";
  const auto logs = messages_until("📥 本次归档新增了 1 张票据，将进行 embedding 同步", 0);
  show_on_failure(logs);
  const auto failures = starting(logs, "✗ 获取邮件内容失败: ");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0], "获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: 连接服务器失败: TLS 握手失败");
  EXPECT_EQ(failures[1], "连接服务器失败: TLS 握手失败");
  EXPECT_EQ(failures[2], "连接服务器失败: TLS 握手失败");
  const auto complete = complete_mails(account.id);
  const auto not_tried = 400 - complete - 3;
  ASSERT_GT(complete, 0);
  ASSERT_GT(not_tried, 0);
  const std::string cause = fmt::format(
      "{}/400 封票据邮件未能获取内容，下次归档时重新获取: {}；连接服务器失败: TLS 握手失败（2 封）；"
      "服务器已超过 2 秒无应答，其余 {} 封本次未再尝试",
      400 - complete, failures[0], not_tried);
  EXPECT_FALSE(answer[0]["success"].get<bool>());
  EXPECT_EQ(answer[0]["status"], "partial");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(last_record(), "partial|" + cause);
  EXPECT_EQ(detail_of(account.name), "completed|" + cause);
  EXPECT_TRUE(holds(logs, fmt::format("[服务器 1/1] 服务器已超过 2 秒无应答，其余 {} 封票据邮件本次不再获取，下次归档时重新获取",
                                      not_tried)));
  EXPECT_TRUE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档部分完成: " + cause));

  relay.silence(false);
  next_run_fetches_the_rest(account, 400);
}

// The server goes quiet during the search, at a message it cannot read:
// the search ends with the mails it listed, and none of them is asked for
// in this run. The account failed, with both counts; the next run, the
// server back and the message readable, archives every mail.
TEST_F(FetchFailuresTest, AServerThatStopsAnsweringDuringTheSearchIsNotAskedForItsMails) {
  KVR_NEED_DOVECOT(d);
  trust_dovecot_scaled(d);
  const std::string user = "archscansilent";
  CountingProxy relay(d.imaps_port);
  const auto account = relayed_account(d, user, relay, false);
  ASSERT_TRUE(fill_mailbox(user, invoice_mails(30, "Q"), util::Clock::now() - 1h));
  ASSERT_TRUE(set_mail_readable(user, 20, false));
  use_servers({account});
  // The connection test and the search are the first two connections.
  relay.refuse([&](int number) {
    if (number >= 3) relay.silence(true);
    return false;
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(relay.connections(), 5) << "three tries after the search's own";
  const auto listed = answer[0]["total_email_count"].get<std::int64_t>();
  ASSERT_GT(listed, 0);
  ASSERT_LT(listed, 30);
  const std::string cause = fmt::format(
      "{0} 封邮件未能读取，本次未归档，下次归档时重新读取: 服务器已超过 2 秒无应答: 连接服务器失败: TLS 握手失败，"
      "其余 {0} 封本次未读取；{1}/{1} 封票据邮件未能获取内容，下次归档时重新获取: 服务器已超过 2 秒无应答，其余 {1} "
      "封本次未再尝试",
      30 - listed, listed);
  EXPECT_EQ(answer[0]["status"], "failed");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(last_record(), "failed|" + cause);
  const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", 0);
  show_on_failure(logs);
  EXPECT_TRUE(holds(logs, fmt::format("[服务器 1/1] 服务器已超过 2 秒无应答: 连接服务器失败: TLS 握手失败，其余 {} "
                                      "封邮件本次未读取，下次归档时重新读取",
                                      30 - listed)));
  EXPECT_TRUE(starting(logs, "✗ 获取邮件内容失败: ").empty());
  EXPECT_EQ(complete_mails(account.id), 0);

  relay.refuse(nullptr);
  relay.silence(false);
  ASSERT_TRUE(set_mail_readable(user, 20, true));
  next_run_fetches_the_rest(account, 30);
}

// A server restarted during the run refuses connections for ten seconds
// (a thirtieth here): the mail in hand waits for it, and no mail is lost.
TEST_F(FetchFailuresTest, AServerRestartedDuringTheRunLosesNoMail) {
  KVR_NEED_DOVECOT(d);
  trust_dovecot_scaled(d);
  MailLinkFake links;
  CountingProxy relay(d.imaps_port);
  const auto account = mails_with_a_link(d, "archrestart", relay, links, 60, 30);
  std::thread restart;
  links.set_renderer([&](const std::string& name, int) {
    if (!restart.joinable()) {
      relay.listen(false);
      relay.cut();
      restart = std::thread([&] {
        std::this_thread::sleep_for(333ms);
        relay.listen(true);
      });
    }
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(restart.joinable()) << "the link was downloaded during the run";
  restart.join();
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  const auto logs = messages_until("📥 本次归档新增了 1 张票据，将进行 embedding 同步", 0);
  show_on_failure(logs);
  EXPECT_TRUE(starting(logs, "✗ 获取邮件内容失败: ").empty());
  EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer[0]["status"], "completed");
  EXPECT_EQ(complete_mails(account.id), 60);
  EXPECT_EQ(last_record(), "completed|");
}

// Messages of 400 the server cannot read (it ends the session whenever one
// is fetched), spread through the inbox: the scan passes over each and goes
// on. The others are archived and the unreadable ones named with their
// cause in the answer, the record and the scan log (five, then the count),
// on every run, until the server can read them again and a run archives
// them. Eleven or more cost no readable mail.
TEST_F(FetchFailuresTest, MessagesTheServerCannotReadLeaveTheOthersArchived) {
  KVR_NEED_DOVECOT(d);
  const auto spread = [](std::size_t from, std::size_t step, std::size_t n) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) out.insert(from + i * step);
    return out;
  };
  const struct {
    std::string user;
    std::set<std::size_t> unreadable;
  } cases[] = {
      {"archunread", {0, 150, 399}},
      {"archunread10", spread(7, 39, 10)},
      {"archunread11", spread(100, 7, 11)},
      {"archunread25", spread(100, 4, 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string& user = c.user;
    const std::int64_t read = 400 - static_cast<std::int64_t>(c.unreadable.size());
    ASSERT_TRUE(fill_mailbox(user, invoice_mails(400, user), util::Clock::now() - 1h));
    for (std::size_t p : c.unreadable) ASSERT_TRUE(set_mail_readable(user, p, false));
    const auto account = archive_account(d, user);
    use_servers({account});

    for (bool skip : {false, true}) {
      const std::size_t mark = app_->events().size();
      auto answer = run(mail_options(skip));
      ASSERT_TRUE(answer.is_array()) << answer.dump();
      const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", mark);
      show_on_failure(logs);
      const auto named = starting(logs, "✗ 读取邮件头失败: ");
      ASSERT_EQ(named.size(), c.unreadable.size()) << skip;
      std::string cause = fmt::format("{} 封邮件未能读取，本次未归档，下次归档时重新读取: ", c.unreadable.size());
      for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_TRUE(named[i].starts_with("邮件 UID ")) << named[i];
        // With its INTERNALDATE where the server gave that before it ended the session.
        EXPECT_TRUE(named[i].ends_with(": 获取邮件头失败: 与服务器的连接已断开（重新连接后再次失败）")) << named[i];
        if (i < 5) cause += (i > 0 ? "；" : "") + named[i];
      }
      if (named.size() > 5) cause += fmt::format("；另有 {} 封", named.size() - 5);
      EXPECT_FALSE(answer[0]["success"].get<bool>());
      EXPECT_EQ(answer[0]["status"], "partial") << skip;
      EXPECT_EQ(answer[0]["error_message"], cause);
      EXPECT_EQ(answer[0]["total_email_count"], read);
      EXPECT_EQ(last_record(), "partial|" + cause);
      EXPECT_EQ(detail_of(account.name), "completed|" + cause);
      EXPECT_TRUE(holds(logs, "[服务器 1/1] [" + account.name + "] 归档部分完成: " + cause));
      EXPECT_EQ(complete_mails(account.id), read);
      EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id = '" + account.id + "'"), read)
          << "no row for a message not read";
    }

    for (std::size_t p : c.unreadable) ASSERT_TRUE(set_mail_readable(user, p, true));
    next_run_fetches_the_rest(account, 400);
  }
}

// The search reads whole days, so a week's run lists the messages of the
// week's first day received before the week began. One of them the server
// cannot read is named but not promised to the next run, whose week begins
// later still; one inside the week is promised, as ever, and read once the
// server can read it.
TEST_F(FetchFailuresTest, AMessageReceivedBeforeTheWindowIsNotPromisedToTheNextRun) {
  KVR_NEED_DOVECOT(d);
  const std::string user = "archunreadedge";
  // Local noon: an hour before the week began is the week's first day.
  std::time_t t = std::chrono::system_clock::to_time_t(util::Clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 12;
  local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  util::Clock::set(std::chrono::system_clock::from_time_t(std::mktime(&local)));
  const auto week_began = util::Clock::now() - std::chrono::hours(24 * 7);
  ASSERT_TRUE(fill_mailbox(user, invoice_mails(4, user), week_began - 1h));
  // The last two received an hour ago (the Maildir file's time is the
  // message's INTERNALDATE in a new mailbox).
  const std::filesystem::path cur =
      std::filesystem::path(std::getenv("KVR_TEST_RUN_DIR")) / "dovecot" / "home" / user / "Maildir" / "cur";
  for (const auto& e : std::filesystem::directory_iterator(cur))
    for (int p : {2, 3})
      if (e.path().filename().string().find(fmt::format(".M{}P", p)) != std::string::npos)
      {
        const auto seconds = std::chrono::system_clock::to_time_t(util::Clock::now() - 1h);
        const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(e.path().c_str(), times), 0);
      }
  for (std::size_t p : {0, 2}) ASSERT_TRUE(set_mail_readable(user, p, false));
  const auto account = archive_account(d, user);
  use_servers({account});

  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  const auto logs = messages_until("📭 本次归档无新增票据，跳过 embedding 同步", 0);
  show_on_failure(logs);
  const auto named = starting(logs, "✗ 读取邮件头失败: ");
  ASSERT_EQ(named.size(), 2u);
  // The scan goes from the highest UID down: the message inside the week first.
  EXPECT_TRUE(named[0].starts_with("邮件 UID 3（")) << named[0];
  EXPECT_TRUE(named[1].starts_with("邮件 UID 1（")) << named[1];
  const std::string cause = "1 封邮件未能读取，本次未归档，下次归档时重新读取: " + named[0] +
                            "；1 封邮件未能读取，未归档（收于归档时间范围之前）: " + named[1];
  EXPECT_EQ(answer[0]["status"], "partial");
  EXPECT_EQ(answer[0]["error_message"], cause);
  EXPECT_EQ(complete_mails(account.id), 2);

  for (std::size_t p : {0, 2}) ASSERT_TRUE(set_mail_readable(user, p, true));
  next_run_fetches_the_rest(account, 4);
}

// The account's text from what the search could not read: each message with
// its date and cause, at most five, and the messages not reached.
TEST(UnreadMailsText, NamesEachMessageAndThoseNotReached) {
  const std::string lost = "获取邮件头失败: 与服务器的连接已断开（重新连接后再次失败）";
  struct Case {
    const char* name;
    std::vector<email::UnreadMail> unread;
    std::uint32_t not_reached;
    std::optional<std::string> why;
    std::optional<std::string> told;
  } cases[] = {
      {"every message read", {}, 0, std::nullopt, std::nullopt},
      {"one with its date, one without",
       {{37, "2026-03-05T10:21:07+08:00", lost}, {12, "", lost}},
       0,
       std::nullopt,
       "2 封邮件未能读取，本次未归档，下次归档时重新读取: 邮件 UID 37（收于 2026-03-05T10:21:07+08:00）: " + lost +
           "；邮件 UID 12: " + lost},
      {"seven, then the scan stopped",
       {{1, "", "e"}, {2, "", "e"}, {3, "", "e"}, {4, "", "e"}, {5, "", "e"}, {6, "", "e"}, {7, "", "e"}},
       30,
       "重新连接 20 次后不再连接",
       "37 封邮件未能读取，本次未归档，下次归档时重新读取: 邮件 UID 1: e；邮件 UID 2: e；邮件 UID 3: e；邮件 UID 4: e；"
       "邮件 UID 5: e；另有 2 封；重新连接 20 次后不再连接，其余 30 封本次未读取"},
  };
  for (const auto& c : cases) {
    archive_pipeline::ServerWorkState s;
    s.unread_mails = c.unread;
    s.mails_not_listed = c.not_reached;
    s.listing_stop = c.why;
    EXPECT_EQ(archive_pipeline::unread_mails_text(s), c.told) << c.name;
  }
  // Received before the window: named apart, with no promise; after the
  // messages promised, or alone.
  archive_pipeline::ServerWorkState s;
  s.unread_mails_before_window = {{4, "2026-02-03T09:00:00+08:00", lost}};
  const std::string before = "1 封邮件未能读取，未归档（收于归档时间范围之前）: 邮件 UID 4（收于 2026-02-03T09:00:00+08:00）: " + lost;
  EXPECT_EQ(archive_pipeline::unread_mails_text(s), before);
  s.unread_mails = {{12, "", lost}};
  EXPECT_EQ(archive_pipeline::unread_mails_text(s),
            "1 封邮件未能读取，本次未归档，下次归档时重新读取: 邮件 UID 12: " + lost + "；" + before);
}

// The account's text from what its fetches noted: each cause once with the
// mails it struck, at most five, the refused login told once.
TEST(UnfetchedMailsText, TellsEachCauseOnceAndTheMailsNotTried) {
  const std::string refused = "登录失败: 服务器拒绝: Authentication failed.";
  struct Case {
    const char* name;
    std::uint32_t to_fetch;
    std::vector<std::string> failures;  // one per mail, in order
    std::uint32_t not_tried;
    std::optional<std::string> refused_login;
    std::optional<std::string> told;
  } cases[] = {
      {"every mail came", 3, {}, 0, std::nullopt, std::nullopt},
      {"one cause, two mails", 5, {"获取附件内容失败: base64 内容无效", "获取附件内容失败: base64 内容无效"}, 0,
       std::nullopt, "2/5 封票据邮件未能获取内容，下次归档时重新获取: 获取附件内容失败: base64 内容无效（2 封）"},
      {"refused among the failures", 4, {"获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: " + refused}, 3, refused,
       "4/4 封票据邮件未能获取内容，下次归档时重新获取: 获取邮件失败: 与服务器的连接已断开，重新连接后仍失败: " + refused +
           "；服务器拒绝登录后其余 3 封本次未再尝试"},
      {"refused before the own fetches", 2, {}, 2, refused,
       "2/2 封票据邮件未能获取内容，下次归档时重新获取: " + refused + "；服务器拒绝登录后其余 2 封本次未再尝试"},
      {"seven causes", 9, {"e1", "e2", "e3", "e1", "e4", "e5", "e6", "e7"}, 0, std::nullopt,
       "8/9 封票据邮件未能获取内容，下次归档时重新获取: e1（2 封）；e2；e3；e4；e5；另有 2 种错误"},
  };
  for (const auto& c : cases) {
    archive_pipeline::ServerWorkState s;
    s.mails_to_fetch = c.to_fetch;
    for (const auto& f : c.failures) archive_pipeline::note_fetch_failure(s, f);
    s.mails_not_tried = c.not_tried;
    s.mails_not_fetched += c.not_tried;
    s.refused_login = c.refused_login;
    EXPECT_EQ(archive_pipeline::unfetched_mails_text(s), c.told) << c.name;
  }
}

}  // namespace
}  // namespace kvr::test
