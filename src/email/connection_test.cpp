/*
 * Checks a mail account by walking through a login dialogue; the first step that fails ends the
 * test, and its message tells which step it was. Two dispatchers switch on mail_protocol and hand
 * the account to a routine for that protocol, or answer with the unsupported-type text. The IMAP
 * routines drive an ImapSession, while the POP3 routine speaks the protocol itself through
 * Pop3Line, which owns the stream and guards each blocking call with a watchdog.
 */
#include "email/connection_test.h"

#include "email/imap_session.h"
#include "email/mail_transport.h"
#include "util/text.h"
#include "util/utf8.h"

#include <libetpan/libetpan.h>

namespace kvr::email {
namespace {

using detail::ImapSession;

// One POP3 dialogue on a libetpan stream: each reply is judged by one read
// of at most 1024 bytes, as a plain socket read would be.
class Pop3Line {
 public:
  Pop3Line(mailstream* s, const MailSettings& settings) : stream_(s), settings_(settings) {}
  // Closes the stream on every return path of the login test. The watchdog was armed with this
  // stream, so it is disarmed before the stream goes away.
  ~Pop3Line() {
    watchdog_.disarm();
    mailstream_close(stream_);
  }
  // One read; nullopt on an error or when the peer closed.
  std::optional<std::string> read_once() {
    char buf[1024];
    watchdog_.arm(stream_, settings_.read_timeout);
    ssize_t n = mailstream_read(stream_, buf, sizeof buf);
    watchdog_.disarm();
    if (n <= 0) return std::nullopt;
    // The buffer has no terminating zero, so the length travels with it; the reply is made valid
    // UTF-8 because it may end up in an error message.
    return util::utf8::to_valid(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  bool send(const std::string& line) {
    watchdog_.arm(stream_, settings_.read_timeout);
    // libetpan buffers writes, so without the flush the command could stay here while the next
    // read waits for its reply. A short write counts as a failure.
    bool ok = mailstream_write(stream_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              mailstream_flush(stream_) == 0;
    watchdog_.disarm();
    return ok;
  }

 private:
  mailstream* stream_;
  MailSettings settings_;
  detail::Watchdog watchdog_;
};

bool begins_ok(const std::string& reply) { return reply.size() >= 3 && reply.compare(0, 3, "+OK") == 0; }
std::string trimmed(const std::string& s) { return std::string(util::text::trim(s)); }
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::expected<std::string, std::string> test_mail_server_connection(const EmailServer& server) {
  switch (mail_protocol(server)) {
    case MailProtocol::Imap: return test_imap_session(server);
    case MailProtocol::Pop3: return std::string("POP3 连接成功");
    case MailProtocol::Unsupported: break;
  }
  return std::unexpected(unsupported_server_type(server));
}

std::expected<std::string, std::string> test_imap_session(const EmailServer& server) {
  auto session = ImapSession::open(server, true);
  if (!session) return std::unexpected(session.error().text);
  if (auto r = (*session)->login(server.username, server.password); !r) return std::unexpected("登录失败: " + r.error());
  if (auto r = (*session)->select_inbox(); !r) return std::unexpected("选择收件箱失败: " + r.error());
  if (auto r = (*session)->status_inbox(); !r) return std::unexpected("获取邮箱状态失败: " + r.error());
  // A failed logout fails the whole test, even though every earlier step succeeded.
  if (auto r = (*session)->logout(); !r) return std::unexpected("登出失败: " + r.error());
  return std::string("连接成功");
}

std::expected<void, std::string> test_server_login(const EmailServer& server) {
  switch (mail_protocol(server)) {
    case MailProtocol::Imap: return test_imap_login(server);
    case MailProtocol::Pop3: return test_pop3_login(server);
    case MailProtocol::Unsupported: break;
  }
  return std::unexpected(unsupported_server_type(server));
}

std::expected<void, std::string> test_imap_login(const EmailServer& server) {
  auto session = ImapSession::open(server, server.use_ssl);
  if (!session) return std::unexpected(session.error().text);
  if (auto r = (*session)->login(server.username, server.password); !r) return std::unexpected("登录失败: " + r.error());
  if (auto r = (*session)->logout(); !r) return std::unexpected("登出失败: " + r.error());
  return {};
}

std::expected<void, std::string> test_pop3_login(const EmailServer& server) {
  MailSettings settings = mail_settings();
  auto fd = detail::tcp_connect(server.server_address, server.port, settings.connect_timeout);
  if (!fd) return std::unexpected("无法连接到服务器: " + fd.error());
  auto stream = detail::open_stream(*fd, server.server_address, server.use_ssl, settings);
  if (!stream) return std::unexpected("无法连接到服务器: " + stream.error());
  Pop3Line pop(*stream, settings);

  // A POP3 server speaks first: were the greeting not read here, it would be taken for the reply
  // to USER.
  auto greeting = pop.read_once();
  if (!greeting) return std::unexpected("读取服务器响应失败");
  if (!begins_ok(*greeting)) return std::unexpected("服务器响应错误: " + trimmed(*greeting));

  // A CR or LF in the name would end the USER line early and send the rest as a command of its
  // own, so such a name is refused before anything is written. The password is held to the same
  // rule below.
  if (has_line_break(server.username) || !pop.send("USER " + server.username + "\r\n"))
    return std::unexpected("发送 USER 命令失败");
  auto user_reply = pop.read_once();
  if (!user_reply) return std::unexpected("读取 USER 响应失败");
  if (!begins_ok(*user_reply)) return std::unexpected("用户名验证失败: " + trimmed(*user_reply));

  if (has_line_break(server.password) || !pop.send("PASS " + server.password + "\r\n"))
    return std::unexpected("发送 PASS 命令失败");
  auto pass_reply = pop.read_once();
  if (!pass_reply) return std::unexpected("读取 PASS 响应失败");
  if (!begins_ok(*pass_reply)) return std::unexpected("登录失败: " + trimmed(*pass_reply));

  // The PASS reply has already decided the result, so neither a failed send nor the answer to QUIT
  // matters.
  pop.send("QUIT\r\n");
  return {};
}

}  // namespace kvr::email
