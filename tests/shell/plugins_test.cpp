/*
 * These tests drive a shell, built with the default plugins, through its command route and compare
 * the answers of the http, fs, path, window, opener and other groups. The fixture gives each test
 * a temporary tree that holds a home folder, an outside folder and the shell's two data folders.
 * Shells built in one test share that tree, so a cookie saved by an earlier shell can be read by a
 * later one. HTTP tests start the local server first, because its port has to be in the shell's
 * scopes before the shell is built. A command's answer may come on another thread, so the helper
 * waits for it through a future.
 */
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "shell/temp_dir.h"
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

namespace kvr::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the shell the way the bridge does, for the page in window "main".
std::expected<nlohmann::ordered_json, std::string> call(Shell& shell, const std::string& name, json args) {
  // The callback holds its own reference to the promise, so an answer that comes after the 30
  // second limit still finds a live object, although this function has returned by then.
  auto p = std::make_shared<std::promise<lib::CommandResult>>();
  auto f = p->get_future();
  shell.route(Caller{}, name, std::move(args), [p](lib::CommandResult r) { p->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("no answer");
  auto r = f.get();
  if (!r) return std::unexpected(r.error());
  return std::move(*r).value();
}

// Binary answers arrive as a JSON array of numbers, one per byte. The array [104, 105] becomes
// "hi", and values above 127 turn into the char with the same bits.
std::string bytes_text(const json& bytes) {
  std::string s;
  for (const auto& b : bytes) s.push_back(static_cast<char>(b.get<int>()));
  return s;
}

class PluginsTest : public ::testing::Test {
 protected:
  // HOME must point into the temporary tree before a shell is built. "outside" is a sibling of
  // "home", so a path scope rooted at the home folder does not cover it.
  void SetUp() override {
    dir_ = testing::make_temp_dir("kvr-shell-plugins");
    // Each test runs in its own process (ctest), so HOME may be changed here.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "home" / "Documents");
    fs::create_directories(dir_ / "outside");
  }
  // stop() has to come before join(), since the server thread stays in its listen loop until then.
  // Destroying a std::thread that is still joinable would end the process. Tests that start no
  // server skip both.
  void TearDown() override {
    if (server_thread_.joinable()) {
      server_.stop();
      server_thread_.join();
    }
    fs::remove_all(dir_);
  }

  // A shell whose HTTP scopes also admit the fake server on `port`.
  std::unique_ptr<Shell> make_shell(int port = 0) {
    ShellBuilder b("0123456789abcdefghij");
    register_default_plugins(b);
    auto ctx = build_app_context(&EMBEDDED_ASSETS);
    EXPECT_TRUE(ctx);
    if (port > 0) {
      for (auto& [id, scope] : ctx->access.command_scopes) {
        scope.allow.push_back(json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/**"}});
      }
    }
    RunOptions opt;
    // Both folders are the same for every shell of one test, which lets a second shell find the
    // files of the first.
    opt.data_dir = dir_ / "data";
    opt.local_data_dir = dir_ / "local";
    auto s = b.build(std::move(*ctx), opt);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
  }

  // Handlers are registered before the socket is bound, and the bound port is known before the
  // thread starts listening. The loop then waits up to about two seconds for the server to run, so
  // that requests, and the stop() in TearDown, meet a running server.
  int start_server() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // Max-Age gives the cookie a lifetime of its own. Without it this would be a session cookie,
      // which need not outlast the shell that received it.
      res.set_header("Set-Cookie", "sid=s3cr3t; Max-Age=3600; Path=/");
      res.set_content("hello " + req.get_header_value("X-Probe"), "text/plain");
    });
    // Echoes the Cookie header it was sent, so the body shows what the client's jar contributed. A
    // request without cookies gets an empty body.
    server_.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://evil.test/");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
  }

  // A fetch takes three commands tied together by a resource id: "fetch" checks the request and
  // answers the id, "fetch_send" answers the status, and "fetch_read_body" answers the bytes. If
  // one of the first two fails, the result is a null JSON, which matches none of the expected
  // values.
  json fetch(Shell& shell, const std::string& url, json headers = json::array()) {
    auto rid = call(shell, "plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", headers}}}});
    EXPECT_TRUE(rid) << (rid ? "" : rid.error());
    if (!rid) return nullptr;
    auto meta = call(shell, "plugin:http|fetch_send", {{"rid", *rid}});
    EXPECT_TRUE(meta) << (meta ? "" : meta.error());
    if (!meta) return nullptr;
    auto body = call(shell, "plugin:http|fetch_read_body", {{"rid", *rid}});
    EXPECT_TRUE(body);
    return json{{"status", (*meta)["status"]}, {"body", bytes_text(*body)}};
  }

  fs::path dir_;
  httplib::Server server_;
  std::thread server_thread_;
};

TEST_F(PluginsTest, HttpFetchInsideTheScopeWithAPrivateCookieJar) {
  const int port = start_server();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    // The block ends this shell's life before the jar file is examined.
    auto shell = make_shell(port);
    auto r = fetch(*shell, base + "/hello", json::array({json::array({"X-Probe", "p1"})}));
    EXPECT_EQ(r, (json{{"status", 200}, {"body", "hello p1"}}));
    // The cookie set by /hello comes back as name and value alone; Max-Age and Path are
    // instructions to the client and are not sent.
    EXPECT_EQ(fetch(*shell, base + "/cookie")["body"], "sid=s3cr3t");
    EXPECT_EQ(fetch(*shell, base + "/redirect")["status"], 302);  // not followed out of the scope
    // Port 1 is not the port added to the scope. The refusal comes from the first command, before
    // anything is sent.
    auto refused = call(*shell, "plugin:http|fetch", {{"clientConfig", {{"url", "http://127.0.0.1:1/x"}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "url not allowed on the configured scope: http://127.0.0.1:1/x");
    // A CR LF inside a header value would let it start a second header line, here "B: c", so the
    // request is refused even though its URL is in scope.
    auto header = call(*shell, "plugin:http|fetch",
                       {{"clientConfig", {{"url", base + "/hello"}, {"headers", json::array({json::array({"X", "a\r\nB: c"})})}}}});
    EXPECT_FALSE(header);
  }
  const fs::path jar = dir_ / "local" / ".cookies";
  struct stat st{};
  ASSERT_EQ(stat(jar.c_str(), &st), 0) << "no cookie jar written";
  // The mask keeps the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A run that fetches nothing writes the same cookies back; the next run
  // that fetches sends them.
  make_shell(port).reset();
  auto again = make_shell(port);
  // The /cookie handler sets no cookie and this shell has fetched nothing else, so the value can
  // only have come from the jar on disk.
  EXPECT_EQ(fetch(*again, base + "/cookie")["body"], "sid=s3cr3t");
}

// Only the user's own regular file at the jar's name is loaded. Each planted
// entry is renamed aside unread, with a line that says what it was; the
// user's own link to the user's own jar file passes every owner and type
// check once followed, so only opening the name without following a link
// keeps its cookies out.
TEST_F(PluginsTest, ACookieJarThatIsNotThePlainFileOfTheUserIsRenamedAsideUnread) {
  // One planted entry: `plant` puts it at the jar's path, with a valid jar of the user as its
  // second argument, and `found` is the phrase the log line must use for it.
  struct Case {
    const char* what;
    std::function<void(const fs::path& jar, const fs::path& theirs)> plant;
    const char* found;
  };
  const std::vector<Case> cases = {
      {"the user's own link to the user's own jar", [](const fs::path& jar, const fs::path& mine) {
         fs::create_symlink(mine, jar);
       }, "是符号链接"},
      {"another user's jar", [](const fs::path& jar, const fs::path& mine) {
         fs::copy_file(mine, jar);
         // Giving a file to another user id needs root rights, so this case cannot be set up by an
         // ordinary account.
         ASSERT_EQ(::chown(jar.c_str(), 65534, 65534), 0);
       }, "不属于当前用户"},
      {"a FIFO", [](const fs::path& jar, const fs::path&) { ASSERT_EQ(::mkfifo(jar.c_str(), 0600), 0); },
       "不是普通文件"},
  };
  const int port = start_server();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both folders start empty for each case. Otherwise the entry moved aside by the case before
    // would still hold the name ".cookies.aside-1", which is expected again below.
    fs::remove_all(dir_ / "local");
    fs::remove_all(dir_ / "mine");
    fs::create_directories(dir_ / "local");
    // The mode is set explicitly so that it does not depend on the umask, and the planted entry
    // stays the one unusual thing in the folder.
    fs::permissions(dir_ / "local", fs::perms(0700));
    fs::create_directories(dir_ / "mine");
    fs::permissions(dir_ / "mine", fs::perms(0700));
    const fs::path mine = dir_ / "mine" / "jar";
    std::ofstream(mine) << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsid\tPLANTED\n";
    fs::permissions(mine, fs::perms(0600));
    const fs::path jar = dir_ / "local" / ".cookies";
    c.plant(jar, mine);
    struct stat planted {};
    // lstat() records the inode of the entry itself; stat() would follow the planted link and give
    // the inode of its target.
    ASSERT_EQ(::lstat(jar.c_str(), &planted), 0);
    {
      auto shell = make_shell(port);
      ::testing::internal::CaptureStderr();
      // Standard error is captured around the fetch and not around the building of the shell, so
      // the line about the jar has to be printed while this request is handled.
      const json answer = fetch(*shell, base + "/cookie");
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(answer["body"], "") << "no planted cookie is sent";
      const fs::path aside = dir_ / "local" / ".cookies.aside-1";
      // The comparison is for equality, so the fetch may print this one line and nothing more.
      EXPECT_EQ(err, "[Cookie] 文件 \"" + jar.string() + "\" " + c.found + "，未读取，已原样改名为 \"" +
                         aside.string() + "\"\n");
      struct stat moved {};
      ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
      // A rename keeps the inode number, while a copy followed by a delete would produce a new
      // one.
      EXPECT_EQ(moved.st_ino, planted.st_ino) << "the entry itself is renamed, as it was";
    }
    // Read after the shell is destroyed, so that a jar written at its end would show here as well.
    std::ifstream in(mine);
    const std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(kept.find("PLANTED"), std::string::npos) << "nothing is written through it";
  }
}

TEST_F(PluginsTest, FsReadsOnlyInsideItsScope) {
  const fs::path docs = dir_ / "home" / "Documents";
  std::ofstream(docs / "a.txt") << "one\r\ntwo\n";
  std::ofstream(dir_ / "outside" / "secret.txt") << "s";
  // The path text of the link lies inside Documents while its target lies outside, so comparing
  // the text alone would admit it.
  fs::create_directory_symlink(dir_ / "outside", docs / "link");
  auto shell = make_shell();

  // The text comes back with its CR LF intact; the line reader further down is the one that drops
  // line endings.
  EXPECT_EQ(call(*shell, "plugin:fs|read_text_file", {{"path", (docs / "a.txt").string()}}).value(), "one\r\ntwo\n");
  EXPECT_EQ(bytes_text(call(*shell, "plugin:fs|read_file", {{"path", (docs / "a.txt").string()}}).value()), "one\r\ntwo\n");
  // Inside the scope a missing file is a normal answer, false, and not an error.
  EXPECT_EQ(call(*shell, "plugin:fs|exists", {{"path", (docs / "none").string()}}).value(), false);
  // Three ways out of the scope: through a link, through a ".." part, which is refused although it
  // leads back to a permitted file, and by a plain absolute path.
  for (const std::string& p : {(docs / "link" / "secret.txt").string(), (docs / ".." / "Documents" / "a.txt").string(),
                               std::string("/etc/passwd")}) {
    auto r = call(*shell, "plugin:fs|read_text_file", {{"path", p}});
    EXPECT_FALSE(r) << p;
  }
  auto rid = call(*shell, "plugin:fs|read_text_file_lines", {{"path", (docs / "a.txt").string()}});
  ASSERT_TRUE(rid);
  std::vector<json> lines;
  // Three calls are expected. The limit of five keeps the test finite if the end mark never
  // arrives.
  for (int i = 0; i < 5; ++i) {
    auto next = call(*shell, "plugin:fs|read_text_file_lines_next", {{"rid", *rid}});
    ASSERT_TRUE(next);
    lines.push_back(*next);
    if ((*next)[1] == true) break;
  }
  // Each answer is a pair of line and end flag. The end comes in a call of its own as [null,
  // true], after the last line, and both "\r\n" and "\n" are removed.
  EXPECT_EQ(lines, (std::vector<json>{json::array({"one", false}), json::array({"two", false}), json::array({nullptr, true})}));

  EXPECT_TRUE(call(*shell, "plugin:fs|mkdir", {{"path", (docs / "new" / "deep").string()}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(docs / "new" / "deep"));
  // The parent folder exists, so a plain mkdir would succeed here; the refusal comes from the
  // scope.
  EXPECT_FALSE(call(*shell, "plugin:fs|mkdir", {{"path", (dir_ / "outside" / "x").string()}}));
  auto listing = call(*shell, "plugin:fs|read_dir", {{"path", docs.string()}});
  ASSERT_TRUE(listing);
  // The count depends on the mkdir above, and "deep" is not in it because the listing covers one
  // level.
  EXPECT_EQ(listing->size(), 3u);  // a.txt, link, new
}

TEST_F(PluginsTest, CoreGroupsAndOpenerScope) {
  auto shell = make_shell();
  EXPECT_EQ(call(*shell, "plugin:app|identifier", json::object()).value(), "com.brivok.kvr-desk");
  EXPECT_EQ(call(*shell, "plugin:app|trellis_version", json::object()).value(), "0.1.0");
  // The parts form "/a/b/../c", and the ".." cancels "b", which leaves "/a/c".
  EXPECT_EQ(call(*shell, "plugin:path|join", {{"paths", {"/a", "b", "../c"}}}).value(), "/a/c");
  EXPECT_EQ(call(*shell, "plugin:path|resolve_directory", {{"directory", "AppData"}}).value(),
            (dir_ / "data").string());
  // run() is not called in this test, so size and title are answered without a live window.
  EXPECT_EQ(call(*shell, "plugin:window|inner_size", json::object()).value(), (json{{"width", 1400.0}, {"height", 900.0}}));
  EXPECT_EQ(call(*shell, "plugin:window|title", json::object()).value(), "Trevaqo");
  EXPECT_EQ(call(*shell, "plugin:tray|new", json::object()).error(), "plugin:tray|new is not supported on this platform");
  EXPECT_EQ(call(*shell, "plugin:image|new", json::object()).error(), "plugin:image|new is not supported on this platform");
  // Only web, mail and phone addresses may be handed to the system.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
    auto r = call(*shell, "plugin:opener|open_url", {{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
  // This file exists on an ordinary system, but it lies outside the test's home folder.
  EXPECT_FALSE(call(*shell, "plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}));
  EXPECT_FALSE(call(*shell, "plugin:event|emit", {{"event", "bad name!"}}));
}

}  // namespace
}  // namespace kvr::shell
