// The account list saved by the page while an archive run goes: the run
// writes only its own status fields, on the list as the page left it, and
// does not archive an account removed before the run reached it.
#include "archive_run_fixture.h"

#include "support/mail_counting_proxy.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

lib::EmailServer named_account(const DovecotInfo& d, const std::string& user, const std::string& id) {
  lib::EmailServer s = archive_account(d, user);
  s.id = id;
  s.name = "邮箱 " + id;
  return s;
}

// The "password" values servers.json holds, in file order.
std::vector<std::string> stored_passwords(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& a : nlohmann::json::parse(read_text(dir / "servers.json"))) out.push_back(a["password"]);
  return out;
}

TEST_F(ArchiveRunTest, AListSavedDuringTheRunIsTheListAfterIt) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  ASSERT_TRUE(fill_mailbox("archedits", {}, util::Clock::now() - 1h));
  ASSERT_TRUE(fill_mailbox("archeditlink",
                           {{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                             "<p><a href=\"" + links.base() + "/rendered/edits.pdf\">下载发票</a></p>", {}}},
                           util::Clock::now() - 1h));
  // The account the run would reach after the save is watched: a login
  // would pass through this relay.
  CountingProxy removed_relay(d.imaps_port);

  const auto a = named_account(d, "archedits", "acct-a");
  const auto b = named_account(d, "archedits", "acct-b");
  const auto c = named_account(d, "archedits", "acct-c");
  const auto x = named_account(d, "archeditlink", "acct-x");
  // Reached after the save, with the password the user corrects in it.
  auto y = named_account(d, "archedits", "acct-y");
  y.password = "wrong-pw";
  auto r = named_account(d, "archedits", "acct-r");
  r.port = removed_relay.port();
  use_servers({a, b, c, x, y, r});

  // While the run downloads x's link, the page saves the user's edits.
  auto edited_a = a;
  edited_a.port = d.imap_port;
  auto renamed_b = b;
  renamed_b.name = "改名的邮箱";
  renamed_b.auto_check = true;
  renamed_b.check_interval = 30;
  auto changed_c = c;
  changed_c.password = "changed-pw";
  auto corrected_y = y;
  corrected_y.password = "archive-pw";
  const auto added = named_account(d, "archedits", "acct-n");
  const std::vector<lib::EmailServer> saved_list = {edited_a, renamed_b, changed_c, x, corrected_y, added};
  std::atomic<bool> saved{false};
  std::string save_error;
  std::vector<std::string> passwords_saved;
  links.set_renderer([&](const std::string& name, int) {
    if (!saved.exchange(true)) {
      if (auto ok = lib::save_email_servers(saved_list); !ok) save_error = ok.error();
      passwords_saved = stored_passwords(data_dir_);
    }
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(saved.load()) << "the link was requested during the run";
  ASSERT_EQ(save_error, "");
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  std::vector<std::string> ran;
  for (const auto& s : answer) {
    ran.push_back(s["server_id"]);
    EXPECT_TRUE(s["success"].get<bool>()) << s.dump();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"acct-a", "acct-b", "acct-c", "acct-x", "acct-y"}));
  EXPECT_EQ(removed_relay.connections(), 0) << "the account removed before the run reached it was not logged in";
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id = 'acct-r'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id = 'acct-x'"), 1);

  // The saved list stands, with the run's status only on the accounts it ran
  // whose connection the save left as the run used it.
  auto after = lib::load_email_servers();
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), 6u);
  const auto& stamp = (*after)[3].last_connection_time;
  ASSERT_TRUE(stamp.has_value());
  auto expected = saved_list;
  for (auto* s : {&expected[1], &expected[3], &expected[4]}) {
    s->last_connection_time = stamp;
    s->connection_status = "connected";
  }
  EXPECT_EQ(lib::email_servers_json(*after).dump(1), lib::email_servers_json(expected).dump(1));
  EXPECT_EQ(stored_passwords(data_dir_), passwords_saved) << "the run writes no password";
}

// The list cannot be read when the run comes to its next account: that
// account is not logged in (it may be gone) and fails with the cause, and
// the broken file is not written over.
TEST_F(ArchiveRunTest, AListUnreadableDuringTheRunStopsTheAccountsAfterIt) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  ASSERT_TRUE(fill_mailbox("archeditbad",
                           {{"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                             "<p><a href=\"" + links.base() + "/rendered/broken.pdf\">下载发票</a></p>", {}}},
                           util::Clock::now() - 1h));
  CountingProxy next_relay(d.imaps_port);
  auto next = named_account(d, "archeditbad", "acct-next");
  next.port = next_relay.port();
  use_servers({named_account(d, "archeditbad", "acct-first"), next});
  std::atomic<bool> broken{false};
  links.set_renderer([&](const std::string& name, int) {
    if (!broken.exchange(true)) write_text(data_dir_ / "servers.json", "[");
    return MailLinkFake::pdf_body("rendered " + name);
  });

  auto answer = run(mail_options());
  ASSERT_TRUE(broken.load());
  ASSERT_TRUE(answer.is_array() && answer.size() == 2) << answer.dump();
  EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer[0].dump();
  EXPECT_FALSE(answer[1]["success"].get<bool>());
  EXPECT_TRUE(answer[1]["error_message"].get<std::string>().starts_with("解析服务器数据失败")) << answer[1].dump();
  EXPECT_EQ(next_relay.connections(), 0);
  EXPECT_EQ(read_text(data_dir_ / "servers.json"), "[");
}

}  // namespace
}  // namespace kvr::test
