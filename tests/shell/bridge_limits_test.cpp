// What the bridge must survive from outside: keys of every character, many
// event streams and slow senders at once, floods of connections that send
// nothing or never read their answers, large or deep bodies.
#include "shell/bridge.h"
#include "shell/invoke_key.h"
#include "shell/temp_dir.h"

#include "lib/email_servers.h"
#include "support/bridge_shell_fixture.h"
#include "support/forked_child.h"
#include "support/mail_dovecot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace kvr::shell {
namespace {

using Clock = std::chrono::steady_clock;

// A raw loopback socket for requests no well-behaved client sends.
class RawSocket {
 public:
  // `small_window`: a small receive buffer and segment size, so that answers
  // it never reads stall after a hundred KiB or so, not after megabytes.
  explicit RawSocket(int port, bool small_window = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (small_window) {
      int rcvbuf = 4096, mss = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  RawSocket& operator=(RawSocket&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      connected_ = o.connected_;
      closed_ = o.closed_;
      text_ = std::move(o.text_);
    }
    return *this;
  }
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `marker` is seen, the peer closes, or the deadline passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (text_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  bool closed() const { return closed_; }
  // Waits (bounded) until the peer has reset the connection, reading nothing.
  bool wait_for_reset(std::chrono::milliseconds limit) const {
    pollfd p{fd_, 0, 0};  // POLLERR and POLLHUP are always reported
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string text_;
};

struct EchoBridge {
  EventHub hub;
  std::unique_ptr<Bridge> bridge;
  std::atomic<int> calls{0};

  explicit EchoBridge(std::string key, std::chrono::milliseconds head_timeout = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds body_timeout = std::chrono::milliseconds(60000),
                      std::chrono::milliseconds write_timeout = std::chrono::milliseconds(60000)) {
    BridgeOptions o;
    o.key = std::move(key);
    o.assets = &EMBEDDED_ASSETS;
    o.events = &hub;
    o.head_timeout = head_timeout;
    o.body_timeout = body_timeout;
    o.write_timeout = write_timeout;
    o.on_call = [this](const Caller&, std::string, nlohmann::json args, lib::Responder r) {
      ++calls;
      r(nlohmann::ordered_json(args));
    };
    auto b = Bridge::start(std::move(o));
    if (b) bridge = std::move(*b);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }
  std::string stream_request(std::string_view key) const {
    return fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nX-Invoke-Key: {}\r\n\r\n", host(), key);
  }
  std::string call_head(std::string_view key, std::size_t length) const {
    return fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nX-Invoke-Key: {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                       host(), bridge->origin(), key, length);
  }
};

httplib::Result call_at(int port, const std::string& key, const std::string& body, int timeout_s = 5) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(timeout_s, 0);
  cli.set_read_timeout(timeout_s, 0);
  return cli.Post("/invoke/echo", {{"X-Invoke-Key", key}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}}, body,
                  "application/json");
}

httplib::Result call(const EchoBridge& b, const std::string& key, const std::string& body, int timeout_s = 5) {
  return call_at(b.bridge->port(), key, body, timeout_s);
}

// Pipelined requests for the page that answer a few hundred KiB in all: more
// than a small-window socket (RawSocket) holds before the answers stall.
std::string pipelined_page_requests(int port) {
  std::string out;
  for (int i = 0; i < 500; ++i) out += fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  return out;
}

// A bridge in a child process, so that a flood from this process meets the
// child's open-file limit there alone: its soft limit is `files` (0: the hard
// limit, as kvr_desk takes it). `serve` starts the bridge, writes its port to
// `out` (report_port) and returns when `in` ends.
class ChildBridge {
 public:
  ChildBridge(rlim_t files, const std::function<void(int out, int in)>& serve)
      : child_([&](int out, int in) {
          rlimit lim{};
          ::getrlimit(RLIMIT_NOFILE, &lim);
          lim.rlim_cur = files == 0 ? lim.rlim_max : std::min<rlim_t>(files, lim.rlim_max);
          ::setrlimit(RLIMIT_NOFILE, &lim);
          serve(out, in);
        }) {
    if (!child_.read(&port_, sizeof port_, std::chrono::seconds(30))) port_ = -1;
  }
  int port() const { return port_; }
  const test::ForkedChild& child() const { return child_; }

  static void report_port(int out, int port) {
    test::ForkedChild::write_all(out, std::string_view(reinterpret_cast<const char*>(&port), sizeof port));
  }

 private:
  test::ForkedChild child_;
  int port_ = -1;
};

// An echo bridge in a child under the usual soft limit of 1,024 open files.
ChildBridge echo_child(const std::string& key) {
  return ChildBridge(1024, [&key](int out, int in) {
    EchoBridge b(key);
    ChildBridge::report_port(out, b.bridge ? b.bridge->port() : -1);
    test::ForkedChild::wait_for_end(in);
  });
}

// Lets this process hold at least `need` open files for its lifetime (the
// soft limit raised towards the hard one, restored after).
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t need) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = std::max(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, need + 256));
    ok_ = lim.rlim_cur >= need && ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

TEST(BridgeLimits, KeysOfEveryCharacterAreAccepted) {
  // Keys that together hold every character of the alphabet, each at the
  // front, in the middle and at the end of some key.
  std::vector<std::string> keys;
  const std::string a(kInvokeKeyAlphabet);
  for (std::size_t from = 0; from < a.size(); from += 11) {
    std::string k;
    for (std::size_t i = 0; i < 22; ++i) k.push_back(a[(from + i) % a.size()]);
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    EchoBridge b(k);
    ASSERT_TRUE(b.bridge);
    auto r = call(b, k, R"({"k":1})");
    ASSERT_TRUE(r) << k;
    EXPECT_EQ(r->status, 200) << k << " " << r->body;
    // The URL carries the key unescaped.
    EXPECT_EQ(b.bridge->url(), b.bridge->origin() + "/#key=" + k);
  }
}

TEST(BridgeLimits, StreamsAndSlowSendersDoNotStarveCalls) {
  const std::string key = "streamsAndSlowSenders0";
  EchoBridge b(key);
  ASSERT_TRUE(b.bridge);
  std::vector<RawSocket> streams;
  for (int i = 0; i < 60; ++i) {
    RawSocket s(b.bridge->port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send(fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nX-Invoke-Key: {}\r\n\r\n", b.host(), key)));
    streams.push_back(std::move(s));
  }
  for (auto& s : streams) ASSERT_NE(s.read_until(": connected", std::chrono::seconds(5)).find(": connected"), std::string::npos);
  std::vector<RawSocket> slow;
  for (int i = 0; i < 100; ++i) {
    RawSocket s(b.bridge->port());
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHo"));  // and nothing more
    slow.push_back(std::move(s));
  }
  const auto t0 = Clock::now();
  auto r = call(b, key, R"({"alive":true})", 2);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << "a normal call got no answer";
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(took, std::chrono::seconds(2));
  // The streams still carry events.
  b.hub.publish("ping", nlohmann::ordered_json{{"n", 1}});
  EXPECT_NE(streams.back().read_until("\"ping\"", std::chrono::seconds(5)).find(R"("event":"ping")"), std::string::npos);
}

TEST(BridgeLimits, KeylessFloodAtTheFileLimitDoesNotStarveCalls) {
  // 1,100 connections that never send a key, each opened again when the
  // bridge closes it, against a bridge that may hold 1,024 open files.
  ScopedFileLimit limit(1200);
  if (!limit.ok()) GTEST_SKIP() << "this process may not hold enough open files";
  const std::string key = "keylessFloodFileLimit_";
  ChildBridge child = echo_child(key);
  ASSERT_GT(child.port(), 0);
  ASSERT_TRUE(call_at(child.port(), key, R"({"n":0})"));
  std::vector<RawSocket> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.emplace_back(child.port());
    ASSERT_TRUE(flood.back().connected());
  }
  for (int n = 1; n <= 20; ++n) {
    auto r = call_at(child.port(), key, fmt::format(R"({{"n":{}}})", n), 3);
    ASSERT_TRUE(r) << "call " << n << " got no answer";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, fmt::format(R"({{"n":{}}})", n));
    std::vector<pollfd> fds;
    for (auto& s : flood) fds.push_back({s.fd(), POLLIN, 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (fds[i].revents != 0) flood[i] = RawSocket(child.port());
    }
  }
}

// True once every socket of `flood` has had an answer or been closed (bounded wait).
bool all_heard(const std::vector<RawSocket>& flood, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<bool> heard(flood.size(), false);
  for (std::size_t left = flood.size(); left > 0;) {
    if (Clock::now() > deadline) return false;
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < flood.size(); ++i) fds.push_back({heard[i] ? -1 : flood[i].fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0) return false;
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!heard[i] && fds[i].revents != 0) {
        heard[i] = true;
        --left;
      }
    }
  }
  return true;
}

TEST(BridgeLimits, StalledReplyFloodLeavesTheNextMailActionAnswered) {
  // 1,100 keyless connections that pipeline requests and never read the
  // answers, against the whole shell in a child that may hold as many files
  // as kvr_desk does; then the page tests a mail account on the real Dovecot.
  ScopedFileLimit limit(1200);
  if (!limit.ok()) GTEST_SKIP() << "this process may not hold enough open files";
  KVR_NEED_DOVECOT(d);
  const auto dir = testing::make_temp_dir("kvr-shell-flood");
  struct RemovedAfter {
    std::filesystem::path dir;
    ~RemovedAfter() { std::filesystem::remove_all(dir); }
  } removed{dir};
  const std::string args = nlohmann::json{{"server", lib::email_servers_json({test::dovecot_account(d)})[0]}}.dump();
  ChildBridge child(0, [&](int out, int in) {
    auto shell = test::BridgeShell::start(dir);
    ChildBridge::report_port(out, shell ? (*shell)->port() : -1);
    char go;
    if (!shell || ::read(in, &go, 1) != 1) return;
    const auto reply = (*shell)->invoke("test_email_connection", args);
    test::ForkedChild::write_all(out, fmt::format("{} {}\n", reply.status, reply.body));
    test::ForkedChild::wait_for_end(in);
  });
  ASSERT_GT(child.port(), 0);
  const std::string requests = pipelined_page_requests(child.port());
  std::vector<RawSocket> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.emplace_back(child.port(), true);
    ASSERT_TRUE(flood.back().connected());
    ASSERT_TRUE(flood.back().send(requests));
  }
  ASSERT_TRUE(all_heard(flood, std::chrono::seconds(60)));

  ASSERT_TRUE(child.child().tell('!'));
  const auto line = child.child().read_line(std::chrono::seconds(60));
  ASSERT_TRUE(line) << "no answer; the shell " << child.child().wait(std::chrono::seconds(5));
  EXPECT_EQ(child.child().ended(), "");
  ASSERT_EQ(line->substr(0, 4), "200 ") << *line;
  const auto answer = nlohmann::json::parse(line->substr(4));
  EXPECT_EQ(answer["success"], true) << *line;
  EXPECT_EQ(answer["error_message"], nullptr) << *line;
}

TEST(BridgeLimits, StalledKeylessConnectionsMakeWayButThePageKeepsItsStream) {
  const std::string key = "stalledMakeWayForPage_";
  EchoBridge b(key);  // the write time-out is far off: the connection cap acts alone
  ASSERT_TRUE(b.bridge);
  RawSocket stream(b.bridge->port());
  ASSERT_TRUE(stream.send(b.stream_request(key)));
  ASSERT_NE(stream.read_until(": connected", std::chrono::seconds(5)).find(": connected"), std::string::npos);
  const std::string requests = pipelined_page_requests(b.bridge->port());
  std::vector<RawSocket> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.emplace_back(b.bridge->port(), true);
    ASSERT_TRUE(stalled.back().send(requests));
  }
  // The first of them is closed to make way for the later ones.
  EXPECT_TRUE(stalled.front().wait_for_reset(std::chrono::seconds(10)));
  EXPECT_FALSE(stalled.back().wait_for_reset(std::chrono::milliseconds(0)));
  auto r = call(b, key, R"({"alive":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  b.hub.publish("ping", nlohmann::ordered_json{{"n", 1}});
  EXPECT_NE(stream.read_until("\"ping\"", std::chrono::seconds(5)).find(R"("event":"ping")"), std::string::npos);
}

TEST(BridgeLimits, AnAnswerNotReadInTimeIsCutOff) {
  const std::string key = "answerNotReadInTime___";
  EchoBridge b(key, std::chrono::milliseconds(5000), std::chrono::milliseconds(60000), std::chrono::milliseconds(300));
  ASSERT_TRUE(b.bridge);
  RawSocket s(b.bridge->port(), true);
  ASSERT_TRUE(s.send(pipelined_page_requests(b.bridge->port())));
  EXPECT_TRUE(s.wait_for_reset(std::chrono::seconds(10)));
}

TEST(BridgeLimits, BodyGrowsAsItArrivesAndALateOneIsAnswered408) {
  const std::string key = "lateBodyAnswered408___";
  EchoBridge b(key, std::chrono::milliseconds(5000), std::chrono::milliseconds(300));
  ASSERT_TRUE(b.bridge);
  const std::size_t announced = 60u * 1024 * 1024;
  const std::string chunked_head =
      fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nX-Invoke-Key: {}\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{{",
                  b.host(), b.bridge->origin(), key, announced);
  struct Case {
    const char* what;
    std::string request;  // a head announcing 60 MiB, and one body byte
  } cases[] = {
      {"counted", b.call_head(key, announced) + "{"},
      {"chunked", chunked_head},
  };
  for (const auto& c : cases) {
    RawSocket s(b.bridge->port());
    ASSERT_TRUE(s.send(c.request)) << c.what;
    const std::string answer = s.read_until("\r\n\r\n", std::chrono::seconds(10));
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 408 ") << c.what << ": " << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what << ": " << answer;
  }
  EXPECT_LT(b.bridge->largest_body_buffer(), 1024u * 1024);
  EXPECT_EQ(b.calls, 0);
}

TEST(BridgeLimits, SlowHeadIsCutOff) {
  EchoBridge b("slowHeadIsCutOff______", std::chrono::milliseconds(300));
  ASSERT_TRUE(b.bridge);
  RawSocket s(b.bridge->port());
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\n"));
  // Trickle the head; the bridge closes the connection once its time is up.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!s.closed() && Clock::now() < deadline) {
    s.send("X");
    s.read_until("\r\n\r\n", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(s.closed());
}

TEST(BridgeLimits, KeyAndLengthAreJudgedBeforeTheBody) {
  const std::string key = "judgedBeforeTheBody___";
  EchoBridge b(key);
  ASSERT_TRUE(b.bridge);
  struct Case {
    std::string key;
    std::size_t length;
    std::string status;
  } cases[] = {
      {"wrongKeyWrongKeyWrong_", 200u * 1024 * 1024, "HTTP/1.1 401 "},
      {key, 300u * 1024 * 1024, "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    RawSocket s(b.bridge->port());
    ASSERT_TRUE(s.send(b.call_head(c.key, c.length)));
    // No body byte is sent: the answer comes from the head alone.
    const std::string answer = s.read_until("\r\n\r\n", std::chrono::seconds(2));
    EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(b.calls, 0);
}

TEST(BridgeLimits, BodyFaultsAnswerTheReadersMessage) {
  const std::string key = "bodyFaultsReaderMessag";
  EchoBridge b(key);
  ASSERT_TRUE(b.bridge);
  std::string deep(100000, '[');
  deep = R"({"event":"x","payload":)" + deep + std::string(100000, ']') + "}";
  struct Case {
    std::string body, answer;
  } cases[] = {
      {deep, "invalid args for command `echo`: recursion limit exceeded at line 1 column 151"},
      {R"({"a":1e400})", "invalid args for command `echo`: number out of range at line 1 column 10"},
      {"{\"a\":\"\xff\"}", "invalid args for command `echo`: invalid unicode code point at line 1 column 8"},
      {"[1]", "invalid args for command `echo`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = call(b, key, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body), c.answer);
  }
  EXPECT_EQ(b.calls, 0);
  auto ok = call(b, key, R"({"n":-0})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"n":-0.0})");
  // Read straight into the call's tree: a repeated key keeps its last value,
  // numbers keep their kinds.
  auto kinds = call(b, key, R"({"a":{"x":1},"z":[2,{"b":null,"s":"\u4e2d"}],"a":true,"u":18446744073709551615,)"
                            R"("i":-9223372036854775808,"f":1e2,"big":18446744073709551616})");
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->body, R"({"a":true,"big":1.8446744073709552e+19,"f":100.0,"i":-9223372036854775808,)"
                         R"("u":18446744073709551615,"z":[2,{"b":null,"s":"中"}]})");

  // A chunked body (as Node's http client sends one) is read the same way.
  RawSocket s(b.bridge->port());
  ASSERT_TRUE(s.send(fmt::format("POST /invoke/echo HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nX-Invoke-Key: {}\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n4\r\n{{\"a\"\r\n3;x=y\r\n:1}}\r\n0\r\n\r\n",
                                 b.host(), b.bridge->origin(), key)));
  const std::string answer = s.read_until(R"({"a":1})", std::chrono::seconds(5));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find(R"({"a":1})"), std::string::npos) << answer;
}

}  // namespace
}  // namespace kvr::shell
