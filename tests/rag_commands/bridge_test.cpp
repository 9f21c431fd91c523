// The question commands as the page calls them: over the loopback bridge.
#include "rag_fixture.h"
#include "support/bridge_shell_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

TEST_F(RagCommandsTest, AnsweredOverTheBridge) {
  seed_tickets();
  fake_.set_default_chat_content("桥上的回答");
  auto bridge = BridgeShell::start(tmp_.path());
  ASSERT_TRUE(bridge) << bridge.error();
  const std::string body = R"({"request":{"query":"2024年3月这张火车票的金额是多少"}})";
  for (const char* name : {"rag_query", "rag_query_stream"}) {
    const auto r = (*bridge)->invoke(name, body);
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    EXPECT_EQ(r.body.rfind(R"({"answer":"桥上的回答","sources":[],"query_time_ms":)", 0), 0u) << r.body;
  }
  const auto bad = (*bridge)->invoke("rag_query", R"({"request":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"("invalid args `request` for command `rag_query`: missing field `query`")");
  bridge->reset();
}

}  // namespace
}  // namespace kvr::test
