/*
 * Exercises the two account checks, test_server_login and test_mail_server_connection, over IMAP
 * and POP3. Tests against a Dovecot server cover real logins, TLS and refusals, while scripted
 * fake servers play replies such as stalls, split lines and early closes. The outcome is judged
 * mostly by the exact user-facing text or its prefix, which names the step that failed. Tests
 * built on FakeServerTest first install short mail timeouts, so a silent server ends quickly.
 */
#include "email/connection_test.h"
#include "email/imap_search.h"
#include "email/mail_settings.h"

#include "support/forked_child.h"
#include "support/mail_dovecot.h"
#include "support/mail_script_fake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>

namespace kvr::email {
namespace {

using namespace std::chrono;
using test::MailScriptFake;
using Step = test::MailScriptStep;

TEST(LoginTestDovecot, EveryProtocolWithAndWithoutTls) {
  KVR_NEED_DOVECOT(d);
  // The upper-case "IMAP" entry shows that the protocol name is matched without regard to case.
  struct Case {
    const char* type;
    bool tls;
  } cases[] = {{"imap", true}, {"IMAP", false}, {"pop3", true}, {"pop3", false}};
  for (const auto& c : cases) {
    auto account = test::dovecot_account(d, c.type, c.tls);
    auto ok = test_server_login(account);
    EXPECT_TRUE(ok) << c.type << " tls=" << c.tls << ": " << ok.error();
    // Only the password changes between the two attempts, so the failure must come from the login
    // step and carry its prefix.
    account.password = "wrong";
    auto bad = test_server_login(account);
    ASSERT_FALSE(bad) << c.type;
    EXPECT_EQ(bad.error().rfind("登录失败: ", 0), 0u) << bad.error();
  }
  // The server's own refusal text reaches the user.
  auto imap = test::dovecot_account(d, "imap", true);
  imap.password = "wrong";
  EXPECT_NE(test_server_login(imap).error().find("Authentication failed"), std::string::npos);
  auto pop = test::dovecot_account(d, "pop3", false);
  pop.password = "wrong";
  EXPECT_EQ(test_server_login(pop).error(), "登录失败: -ERR [AUTH] Authentication failed.");
}

// The two checks differ on purpose. For IMAP the session check uses TLS even when the account has
// it switched off, so a plain account that logs in still fails there at the connect step. For POP3
// it reports success without judging the password.
TEST(LoginTestDovecot, SessionTestAlwaysSpeaksTlsAndLetsPop3Pass) {
  KVR_NEED_DOVECOT(d);
  // value_or turns a failure into "?", which makes the comparison fail cleanly instead of reading
  // a missing value.
  EXPECT_EQ(test_mail_server_connection(test::dovecot_account(d)).value_or("?"), "连接成功");
  auto plain = test::dovecot_account(d, "imap", false);
  EXPECT_TRUE(test_server_login(plain));
  auto session = test_mail_server_connection(plain);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().rfind("连接服务器失败: ", 0), 0u) << session.error();

  auto pop = test::dovecot_account(d, "pop3", false);
  pop.password = "wrong";
  EXPECT_EQ(test_mail_server_connection(pop).value_or("?"), "POP3 连接成功");
  // A TLS POP3 account against the plain port cannot log in.
  auto mismatch = test::dovecot_account(d, "pop3", true);
  // Keeps TLS switched on but points at the plain-text port, so the TLS handshake meets a server
  // that does not speak it.
  mismatch.port = d.pop3_port;
  EXPECT_FALSE(test_server_login(mismatch));
}

// A descriptor numbered FD_SETSIZE or higher does not fit into an fd_set, so such a socket must be
// turned away with a text instead of being waited on.
TEST(LoginTestDovecot, ASocketTheMailLibraryCannotWaitOnIsRefused) {
  KVR_NEED_DOVECOT(d);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The child needs every descriptor below FD_SETSIZE plus some spare ones above it for its own
  // connections. With FD_SETSIZE at 1024 the hard limit must be at least 1088.
  if (lim.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "this process may not hold enough open files";
  const std::string refused = "打开的文件过多（已达 1024 个），无法再建立邮件连接";
  struct Case {
    const char* type;
    bool tls;
    std::string error;
  } cases[] = {
      {"imap", true, "连接服务器失败: " + refused},
      {"imap", false, "连接服务器失败: " + refused},
      {"pop3", true, "无法连接到服务器: " + refused},
      {"pop3", false, "无法连接到服务器: " + refused},
  };
  // In a child (the fault aborts the process): every descriptor below
  // FD_SETSIZE held, each case's answer written as a line; then, with the
  // descriptors free again, the same account logs in.
  test::ForkedChild child([&](int out, int) {
    // Raises the soft limit to the hard one inside the child only, so the test process keeps its
    // own limit.
    rlimit more = lim;
    more.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &more);
    std::vector<int> held;
    // open returns the lowest free number, so once it yields FD_SETSIZE - 1 no lower one is left
    // and the next socket lands at FD_SETSIZE or above. If an open fails first, the child leaves
    // without writing, and the parent reports a missing answer.
    for (int fd = -1; fd < FD_SETSIZE - 1;) {
      if ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) return;
      held.push_back(fd);
    }
    for (const auto& c : cases) {
      auto r = test_server_login(test::dovecot_account(d, c.type, c.tls));
      test::ForkedChild::write_all(out, (r ? std::string("logged in") : r.error()) + "\n");
    }
    // Freeing the descriptors and logging in again shows that the refusal was temporary and left
    // the process usable.
    for (int fd : held) ::close(fd);
    auto r = test_server_login(test::dovecot_account(d));
    test::ForkedChild::write_all(out, (r ? std::string("logged in") : r.error()) + "\n");
  });
  // The child writes one line per case in this same order, so lines are matched to cases by
  // position. The line after them belongs to the final login.
  for (const auto& c : cases) {
    auto line = child.read_line(seconds(30));
    ASSERT_TRUE(line) << c.type << " tls=" << c.tls << ": no answer; the child " << child.wait(seconds(5));
    EXPECT_EQ(*line, c.error) << c.type << " tls=" << c.tls;
  }
  EXPECT_EQ(child.read_line(seconds(30)).value_or("?"), "logged in");
  EXPECT_EQ(child.wait(seconds(30)), "exited with 0");
}

// The type is compared as given: "imap " with a trailing space is not trimmed and is echoed in the
// error.
TEST(LoginTest, TypesAndLineBreaksAreRefusedBeforeAnyTraffic) {
  EmailServer s;
  s.server_address = "127.0.0.1";
  s.port = 1;
  s.server_type = "imap ";
  EXPECT_EQ(test_server_login(s).error(), "不支持的服务器类型: imap ");
  EXPECT_EQ(test_mail_server_connection(s).error(), "不支持的服务器类型: imap ");

  // The script would go on to take a PASS command, so its absence below is due to the client and
  // not to the server ending early.
  MailScriptFake pop({Step::send("+OK ready\r\n"), Step::receive(), Step::send("+OK\r\n"), Step::receive()});
  s.server_type = "pop3";
  s.use_ssl = false;
  s.port = pop.port();
  s.username = "u";
  // Sent as it stands, this password would split into two lines and the server would read DELE 1
  // as a command of its own.
  s.password = "p\r\nDELE 1";
  EXPECT_EQ(test_server_login(s).error(), "发送 PASS 命令失败");
  // The user name went out, but no part of the password did.
  EXPECT_EQ(pop.received(), (std::vector<std::string>{"USER u"}));
}

class FakeServerTest : public ::testing::Test {
 protected:
  // With a connect limit of 2 s and a read limit of 1 s, a stalled step ends well inside the 4 s
  // that the stall test allows.
  void SetUp() override {
    MailSettings s;
    s.connect_timeout = milliseconds(2'000);
    s.read_timeout = milliseconds(1'000);
    set_mail_settings(s);
  }
  // TLS is off because the scripts are exchanged as plain text over the loopback address.
  EmailServer account(std::uint16_t port, const char* type = "imap") {
    EmailServer s;
    s.server_type = type;
    s.server_address = "127.0.0.1";
    s.port = port;
    s.username = "user";
    s.password = "secret";
    s.use_ssl = false;
    return s;
  }
};

// A server that goes silent or answers in drips must not hold the caller, and the error still has
// to name the step that was waiting. In the trickled case the 150 ms gaps are far below the 1 s
// read limit, so a limit applied to each read alone would not end it; the reply as a whole must be
// bounded.
TEST_F(FakeServerTest, StallsAndTricklesEndInBoundedTimeWithTheStepText) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    const char* type;
    const char* prefix;
  } cases[] = {
      {"stalled greeting", {Step::stall()}, "imap", "连接服务器失败: "},
      {"stalled LOGIN", {Step::send("* OK hi\r\n"), Step::receive(), Step::stall()}, "imap", "登录失败: "},
      {"trickled LOGIN reply",
       {Step::send("* OK hi\r\n"), Step::receive(), Step::trickle("{tag} OK logged in but very slowly\r\n", milliseconds(150))},
       "imap", "登录失败: "},
      {"stalled POP3 greeting", {Step::stall()}, "pop3", "读取服务器响应失败"},
      {"stalled POP3 PASS",
       {Step::send("+OK\r\n"), Step::receive(), Step::send("+OK\r\n"), Step::receive(), Step::stall()}, "pop3",
       "读取 PASS 响应失败"},
  };
  for (auto& c : cases) {
    MailScriptFake fake(c.script);
    // Taken after the fake server is set up, so only the login itself is timed.
    auto start = steady_clock::now();
    auto r = test_server_login(account(fake.port(), c.type));
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error();
    EXPECT_LT(took, seconds(4)) << c.what;
  }
}

// An empty expected text means that the login must succeed, as with replies split in mid-line. A
// refused LOGOUT fails the check even though LOGIN was accepted. POP3 status words are
// case-sensitive here, so "+ok" counts as an error, and trailing blanks are cut: "-ERR busy  " is
// shown as "-ERR busy".
TEST_F(FakeServerTest, ProtocolRepliesBecomeTheirUserTexts) {
  struct Case {
    const char* what;
    std::vector<Step> script;
    const char* type;
    std::string expected;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"LOGOUT answered NO",
       {Step::send("* OK hi\r\n"), Step::receive(), Step::send("{tag} OK done\r\n"), Step::receive(),
        Step::send("{tag} NO not now\r\n")},
       "imap", "登出失败: "},
      {"split replies",
       {Step::send("* OK h"), Step::send("i\r\n", milliseconds(30)), Step::receive(), Step::send("{tag} O"),
        Step::send("K done\r\n", milliseconds(30)), Step::receive(), Step::send("* BYE bye\r\n{tag} OK bye\r\n")},
       "imap", ""},
      {"greeting BYE", {Step::send("* BYE go away\r\n")}, "imap", "连接服务器失败: "},
      {"POP3 -ERR greeting", {Step::send("-ERR busy  \r\n")}, "pop3", "服务器响应错误: -ERR busy"},
      {"POP3 lower-case +ok", {Step::send("+ok\r\n")}, "pop3", "服务器响应错误: +ok"},
      {"POP3 USER refused", {Step::send("+OK\r\n"), Step::receive(), Step::send("-ERR who\r\n")}, "pop3",
       "用户名验证失败: -ERR who"},
      {"POP3 closed after greeting", {Step::send("+OK\r\n"), Step::receive(), Step::close()}, "pop3",
       "读取 USER 响应失败"},
  };
  for (auto& c : cases) {
    MailScriptFake fake(c.script);
    auto r = test_server_login(account(fake.port(), c.type));
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // The ending chooses the comparison: a text ending in ": " is followed by details that are not
    // pinned down, while any other text must match in full.
    if (c.expected.ends_with(": "))
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

TEST_F(FakeServerTest, PasswordIsSentOnlyInsideLogin) {
  MailScriptFake fake({Step::send("* OK hi\r\n"), Step::receive(), Step::send("{tag} NO [AUTHENTICATIONFAILED] no\r\n")});
  auto s = account(fake.port());
  // Holds a quote and a backslash, the two characters that need escaping in an IMAP quoted string:
  // pa"ss\w must travel as "pa\"ss\\w".
  s.password = R"(pa"ss\w)";
  auto r = test_server_login(s);
  ASSERT_FALSE(r);
  // The bracketed response code is left out of the user's text; only the "no" after it remains.
  EXPECT_EQ(r.error(), "登录失败: 服务器拒绝: no");
  auto lines = fake.received();
  // A single line means that nothing was sent before LOGIN and nothing after its refusal. The
  // search below looks inside the line because a command tag precedes LOGIN.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(LOGIN user "pa\"ss\\w")"), std::string::npos) << lines[0];
}

// Names under .invalid are reserved and do not resolve, so the failure comes before any
// connection. The two protocols word it differently, and each prefix is pinned.
TEST_F(FakeServerTest, UnreachableHostsNameTheResolver) {
  auto s = account(1);
  s.server_address = "name.invalid";
  EXPECT_EQ(test_server_login(s).error().rfind("连接服务器失败: ", 0), 0u);
  s.server_type = "pop3";
  EXPECT_EQ(test_server_login(s).error().rfind("无法连接到服务器: ", 0), 0u);
}

}  // namespace
}  // namespace kvr::email
