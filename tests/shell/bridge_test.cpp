/*
 * Runs the shell's HTTP bridge the way a page would reach it, over loopback with httplib. The
 * fixture builds a shell on temporary directories, keeps its port and origin, and posts commands
 * whose path carries the name and whose body carries the JSON arguments. From there a call passes
 * the header checks, then goes to a plugin or to the fake handler, and the reply comes back as
 * JSON with a status. The ShellStart tests skip the fixture: they build shells themselves and
 * judge startup by exit code, captured output and order of events.
 */
#include "shell/bridge.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include "shell/temp_dir.h"
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace kvr::shell {
namespace {

// The refusal cases are variations of this 20-character value: one changes the last letter's case
// at equal length, one appends a character. Change them together.
constexpr const char* kKey = "0123456789abcdefghij";

// A running shell on a free port with a fake dispatcher that knows "echo".
class BridgeTest : public ::testing::Test {
 protected:
  // Builds the shell but does not call run(), so these tests rely on build() alone to leave the
  // bridge answering requests. A failed assertion here skips the test body, while TearDown still
  // runs.
  void SetUp() override {
    dir_ = testing::make_temp_dir("kvr-shell-bridge");
    ShellBuilder b(kKey);
    register_default_plugins(b);
    b.invoke_handler([this](lib::Invoke call) {
      // Counted before the name is looked at, so a call that gets this far is recorded even when
      // the handler declines it.
      ++dispatched_;
      if (call.name != "echo") return false;
      // Answers from another thread, so the bridge must keep the HTTP request open after the
      // handler has returned. The call is moved into the lambda because the handler's parameter is
      // gone by the time the thread runs.
      std::thread([call = std::move(call)] { call.respond(call.args); }).detach();
      return true;
    });
    RunOptions opt;
    opt.data_dir = dir_ / "data";
    opt.local_data_dir = dir_ / "local";
    auto ctx = build_app_context(&EMBEDDED_ASSETS);
    ASSERT_TRUE(ctx);
    auto s = b.build(std::move(*ctx), opt);
    ASSERT_TRUE(s) << s.error();
    shell_ = std::move(*s);
    port_ = shell_->bridge().port();
    origin_ = shell_->bridge().origin();
  }
  void TearDown() override {
    // The shell goes first, so that nothing is still using the directory when it is deleted.
    shell_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The name is put into the path unchanged, so callers write the plugin separator as %7C. The
  // result is false when no HTTP response arrived, which is why callers assert it before reading
  // the status. The read timeout limits a call that is never answered to 10 seconds.
  httplib::Result invoke(const std::string& name, const std::string& body, httplib::Headers headers) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    return cli.Post(("/invoke/" + name).c_str(), headers, body, "application/json");
  }
  httplib::Headers good() const { return {{"X-Invoke-Key", kKey}, {"Origin", origin_}}; }

  std::filesystem::path dir_;
  std::unique_ptr<Shell> shell_;
  // Atomic because the handler may run on a different thread from the test that reads the count.
  std::atomic<int> dispatched_{0};
  int port_ = 0;
  std::string origin_;
};

TEST_F(BridgeTest, KeyHostAndOriginGuardEveryCall) {
  auto ok = invoke("echo", R"({"a":1})", good());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(dispatched_, 1);

  // A missing or wrong key gives 401; a right key with a wrong Origin or Host gives 403. The Host
  // must match as text: localhost with the correct port is still refused.
  struct Case {
    httplib::Headers headers;
    int status;
  } refused[] = {
      {{{"Origin", origin_}}, 401},                                               // no key
      {{{"X-Invoke-Key", "0123456789abcdefghiJ"}, {"Origin", origin_}}, 401},   // wrong key
      {{{"X-Invoke-Key", "0123456789abcdefghij0"}, {"Origin", origin_}}, 401},  // longer key
      {{{"X-Invoke-Key", kKey}}, 403},                                            // no Origin
      {{{"X-Invoke-Key", kKey}, {"Origin", "http://evil.test"}}, 403},
      {{{"X-Invoke-Key", kKey}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"X-Invoke-Key", kKey}, {"Origin", origin_}, {"Host", "evil.test"}}, 403},
      {{{"X-Invoke-Key", kKey}, {"Origin", origin_}, {"Host", "localhost:" + std::to_string(port_)}}, 403},
  };
  for (const auto& c : refused) {
    // The body is a valid argument object, so only the headers can cause the refusal.
    auto r = invoke("echo", "{}", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  EXPECT_EQ(dispatched_, 1) << "a refused call reached the dispatcher";

  // Good headers with a JSON array: arguments must be an object, and this fails with 400 rather
  // than 401 or 403.
  auto bad_args = invoke("echo", "[1]", good());
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 400);
}

TEST_F(BridgeTest, RoutesPluginsAndNamesNobodyKnows) {
  // Rows stop at different stages: unknown name, access list, plugin scope, platform support.
  // Errors are JSON strings, so one parsed comparison serves both outcomes. The answers show the
  // decoded name, with %7C turned into a bar, and the app name row shows that an empty body is
  // accepted.
  struct Case {
    std::string name, body;
    int status;
    nlohmann::json answer;
  } cases[] = {
      {"no_such_command", "{}", 400, "Command no_such_command not found"},
      {"plugin:app%7Cversion", "{}", 200, "0.3.4"},
      {"plugin:app%7Cname", "", 200, "Trevaqo"},
      {"plugin:dialog%7Cmessage", R"({"message":"x"})", 400, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:fs%7Cwrite_text_file", R"({"path":"/tmp/x"})", 400, "Command plugin:fs|write_text_file not allowed by ACL"},
      {"plugin:fs%7Cscope-app-index", "{}", 400, "Command plugin:fs|scope-app-index not found"},
      {"plugin:fs%7Cexists", R"({"path":"/etc/passwd"})", 400, "forbidden path: /etc/passwd"},
      {"plugin:menu%7Cnew", "{}", 400, "plugin:menu|new is not supported on this platform"},
      {"plugin:http%7Cfetch", R"({"clientConfig":{"url":"https://evil.test/"}})", 400,
       "url not allowed on the configured scope: https://evil.test/"},
      {"plugin:http%7Cfetch", R"({"clientConfig":{"url":"http://203.0.113.17:3000/x"}})", 400,
       "plain http is allowed only for loopback hosts: http://203.0.113.17:3000/x"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.body, good());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(r->body), c.answer) << c.name;
  }
}

TEST_F(BridgeTest, StoreRoundTripThroughTheBridge) {
  auto load = invoke("plugin:store%7Cload", R"({"path":"cloud-session.json"})", good());
  ASSERT_TRUE(load);
  ASSERT_EQ(load->status, 200) << load->body;
  // The id that load returns is the handle for later calls; set and get pass it back as rid.
  const auto rid = nlohmann::json::parse(load->body);
  auto set = invoke("plugin:store%7Cset", nlohmann::json{{"rid", rid}, {"key", "token"}, {"value", "abc"}}.dump(), good());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  auto get = invoke("plugin:store%7Cget", nlohmann::json{{"rid", rid}, {"key", "token"}}.dump(), good());
  ASSERT_TRUE(get);
  // The reply is a pair, so the value is the first element and not the whole answer.
  EXPECT_EQ(nlohmann::json::parse(get->body), nlohmann::json::parse(R"(["abc", true])"));
  // No save command was sent, so the file has to come from the load and set calls alone.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "cloud-session.json"));
  auto escape = invoke("plugin:store%7Cload", R"({"path":"../escape.json"})", good());
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 400);
}

TEST_F(BridgeTest, AssetsAndEventsStream) {
  httplib::Client cli("127.0.0.1", port_);
  // No asset is expected under this path; the bridge answers with the main page, which lets the
  // page handle its own routes.
  auto page = cli.Get("/some/route");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Trevaqo</title>"), std::string::npos);
  auto png = cli.Get("/logo/icon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // The page is served without a key, so its text must not contain the key.
  EXPECT_EQ(page->body.find(kKey), std::string::npos);

  httplib::Client nokey("127.0.0.1", port_);
  auto refused = nokey.Get("/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  std::string received;
  std::mutex mu;
  std::atomic<bool> got{false};
  httplib::Client stream_cli("127.0.0.1", port_);
  // Ends the read after 10 seconds on a stream that stays silent, so the join below does not hang
  // if no event comes.
  stream_cli.set_read_timeout(10, 0);
  std::thread reader([&] {
    stream_cli.Get("/events", httplib::Headers{{"X-Invoke-Key", kKey}}, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      // Searches the accumulated text, not the chunk, because a record can be split between
      // chunks. Returning false cancels the request, which would otherwise stay open.
      if (received.find("scan-log") != std::string::npos) {
        got = true;
        return false;
      }
      return true;
    });
  });
  // Publish until the stream has subscribed and passed the record on (bounded).
  for (int i = 0; i < 100 && !got; ++i) {
    // Repeated because an event emitted before the reader has subscribed may be missed; 100 rounds
    // of 50 ms give it about 5 seconds.
    shell_->app()->emit("scan-log", {{"message", "扫描"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_NE(received.find(R"(data: {"event":"scan-log","payload":{"message":"扫描"}})"), std::string::npos) << received;
}

TEST(ShellStart, PluginOrderContextFailureAndSetupFailure) {
  // This style starts the test binary afresh for the child process, which suits a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShellBuilder b(kKey);
  register_default_plugins(b);
  EXPECT_EQ(b.plugin_names(), (std::vector<std::string>{"opener", "fs", "dialog", "store", "http"}));

  auto failing = [](const PageAssetTable*) -> std::expected<AppContext, std::string> {
    return std::unexpected("broken version");
  };
  EXPECT_EXIT(build_context_on_thread(failing, &EMBEDDED_ASSETS), ::testing::ExitedWithCode(101),
              "generated context panicked during its creation");
  // An exception on the building thread must end in the same exit code 101 as a returned error;
  // escaping the thread, it would call std::terminate instead.
  auto throwing = [](const PageAssetTable*) -> std::expected<AppContext, std::string> { throw std::bad_alloc(); };
  EXPECT_EXIT(build_context_on_thread(throwing, &EMBEDDED_ASSETS), ::testing::ExitedWithCode(101), "panicked");
  auto ok = build_context_on_thread([](const PageAssetTable* a) { return build_app_context(a); }, &EMBEDDED_ASSETS);
  EXPECT_EQ(ok.config.identifier, "com.brivok.kvr-desk");

  b.setup([](const lib::AppHandlePtr&) -> std::expected<void, std::string> { return std::unexpected("获取数据目录失败: x"); });
  RunOptions opt;
  opt.data_dir = std::filesystem::path(::testing::TempDir()) / "kvr-shell-start-data";
  opt.local_data_dir = std::filesystem::path(::testing::TempDir()) / "kvr-shell-start-local";
  // The build succeeds although the hook is bound to fail, because the hook runs only inside
  // run().
  auto shell = b.build(std::move(ok), opt);
  ASSERT_TRUE(shell);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const int code = (*shell)->run(FrontEnd::Headless);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(code, 0);
  // Compares all of stderr, so one extra log line would fail this. The hook's own message follows
  // the prefix unchanged.
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: 获取数据目录失败: x\n");
  EXPECT_EQ(out, "") << "the URL is printed only after a setup that succeeded";
}

}  // namespace
}  // namespace kvr::shell

namespace kvr::shell {
namespace {

// A page that loads at once must find setup done: the URL comes after setup,
// and calls that arrive meanwhile wait for it.
TEST(ShellStart, UrlAndCallsOnlyAfterSetup) {
  ShellBuilder b(kKey);
  std::vector<std::string> order;
  std::mutex mu;
  // Releases the lock before returning, so the answer callback can call it again from within
  // respond() without deadlocking.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  b.invoke_handler([&](lib::Invoke call) {
    note("dispatched " + call.name);
    call.respond(nlohmann::ordered_json(nullptr));
    return true;
  });
  // The hook needs the shell, which exists only after build(). It captures this pointer by
  // reference, and the pointer must be set before run().
  Shell* shell_ptr = nullptr;
  b.setup([&](const lib::AppHandlePtr&) -> std::expected<void, std::string> {
    // Routed while setup is still running, so the call must be held: its dispatch may be noted
    // only after "setup done".
    shell_ptr->route(Caller{}, "early_call", nlohmann::json::object(), [&](lib::CommandResult) { note("answered"); });
    note("setup done");
    std::fputs("setup done\n", stdout);
    // Quitting from inside the hook must not drop the held call or the URL line; both are still
    // expected below, with exit code 0.
    shell_ptr->quit();
    return {};
  });
  auto dir = testing::make_temp_dir("kvr-shell-order");
  RunOptions opt;
  opt.data_dir = dir / "data";
  opt.local_data_dir = dir / "local";
  auto shell = b.build(*build_app_context(&EMBEDDED_ASSETS), opt);
  ASSERT_TRUE(shell);
  shell_ptr = shell->get();
  ::testing::internal::CaptureStdout();
  const int code = (*shell)->run(FrontEnd::Headless);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"setup done", "dispatched early_call", "answered"}));
  EXPECT_EQ(out, "setup done\n" + (*shell)->bridge().url() + "\n");
  shell->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvr::shell
