// The question commands as the page calls them: over the loopback bridge.
#include "lib/dispatch.h"
#include "rag_fixture.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace kvr::test {
namespace {

constexpr const char* kKey = "0123456789abcdefghij";

TEST_F(RagCommandsTest, AnsweredOverTheBridge) {
  seed_tickets();
  fake_.set_default_chat_content("桥上的回答");
  shell::ShellBuilder b(kKey);
  shell::register_default_plugins(b);
  b.invoke_handler([](lib::Invoke call) { return lib::dispatch_command(std::move(call)); });
  shell::RunOptions opt;
  opt.data_dir = tmp_.path() / "shell-data";
  opt.local_data_dir = tmp_.path() / "shell-local";
  auto ctx = shell::build_app_context(&shell::EMBEDDED_ASSETS);
  ASSERT_TRUE(ctx);
  auto s = b.build(std::move(*ctx), opt);
  ASSERT_TRUE(s) << s.error();
  auto shell = std::move(*s);

  httplib::Client cli("127.0.0.1", shell->bridge().port());
  cli.set_read_timeout(20, 0);
  const httplib::Headers headers{{"X-Invoke-Key", kKey}, {"Origin", shell->bridge().origin()}};
  const std::string body = R"({"request":{"query":"2024年3月这张火车票的金额是多少"}})";
  for (const char* name : {"rag_query", "rag_query_stream"}) {
    auto r = cli.Post(std::string("/invoke/") + name, headers, body, "application/json");
    ASSERT_TRUE(r) << name;
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body.rfind(R"({"answer":"桥上的回答","sources":[],"query_time_ms":)", 0), 0u) << r->body;
  }
  auto bad = cli.Post("/invoke/rag_query", headers, R"({"request":{}})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"("invalid args `request` for command `rag_query`: missing field `query`")");
  shell.reset();
}

}  // namespace
}  // namespace kvr::test
