// A call the bridge gives up on (504 after call_timeout) has its work
// cancelled too: the call's cancel token, which the commands observe.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include <mutex>
#include <optional>

namespace kvr::shell {
namespace {

TEST(BridgeCallTimeout, GivingUpOnACallCancelsItsWork) {
  EventHub hub;
  // Declared before the bridge and so destroyed after it, because on_call refers to these for as
  // long as the bridge can run it.
  std::mutex mu;
  std::vector<lib::CancelToken> tokens;
  std::vector<lib::Responder> held;
  BridgeOptions o;
  o.key = "k0123456789abcdefghijk";
  o.assets = &EMBEDDED_ASSETS;
  o.events = &hub;
  o.call_timeout = std::chrono::seconds(1);
  o.on_call = [&](const Caller& caller, std::string name, nlohmann::json, lib::Responder r) {
    std::lock_guard lock(mu);
    // Recorded for both calls; the posts run one after the other, so tokens[0] belongs to "quick"
    // and tokens[1] to "slow".
    tokens.push_back(caller.cancel);
    if (name == "quick") return r(nlohmann::ordered_json(1));
    held.push_back(std::move(r));  // never answered in time
  };
  auto bridge = Bridge::start(std::move(o));
  ASSERT_TRUE(bridge) << bridge.error();
  const auto post = [&](const char* name) {
    httplib::Client cli("127.0.0.1", (*bridge)->port());
    // Far longer than the one-second call timeout, so that "slow" ends with the bridge's 504 and
    // not with the client giving up.
    cli.set_read_timeout(20, 0);
    return cli.Post(fmt::format("/invoke/{}", name).c_str(),
                    {{"X-Invoke-Key", "k0123456789abcdefghijk"}, {"Origin", (*bridge)->origin()}}, "{}",
                    "application/json");
  };
  auto quick = post("quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  auto slow = post("slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 504);
  // on_call fills both vectors under this mutex, so they are read and cleared under it too.
  std::lock_guard lock(mu);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_FALSE(tokens[0].cancelled());
  EXPECT_TRUE(tokens[1].cancelled());
  held.clear();
}

}  // namespace
}  // namespace kvr::shell
