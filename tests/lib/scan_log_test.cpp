/*
 * Checks how a scan message becomes a JSON event for the page and a line in the log, and that a
 * queue of the scan log's capacity makes its producer wait when full. Events arrive
 * asynchronously, so tests that emit poll the FakeApp until the expected count is there before
 * reading them. The logger and the clock are process-wide, so a test that replaces one puts it
 * back before it ends.
 */
#include "lib/bounded_queue.h"
#include "lib/scan_log.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace kvr::lib {
namespace {

using test::FakeApp;

TEST(ScanLog, PayloadCarriesEveryKeyWithNullForAbsentValues) {
  ScanLog log{"1-2", "09:05:07", "引号\"反斜杠\\\n换行", "info", std::nullopt, std::nullopt, 0u, std::nullopt};
  const auto p = scan_log_payload(log);
  EXPECT_EQ(p.dump(), R"({"id":"1-2","time":"09:05:07","message":"引号\"反斜杠\\\n换行","log_type":"info",)"
                     R"("server_name":null,"email_count":null,"progress":0,"current_server":null})")
      << "every key, in the page's order";
  EXPECT_TRUE(p["server_name"].is_null());
  EXPECT_TRUE(p["email_count"].is_null());
  EXPECT_TRUE(p["current_server"].is_null());
  EXPECT_EQ(p["progress"], 0) << "progress 0 is a number, never null";
  EXPECT_EQ(nlohmann::json::parse(p.dump())["message"], "引号\"反斜杠\\\n换行");

  // An empty server name is a present value and stays "", unlike the absent one above, which
  // becomes null.
  log.server_name = "";
  log.email_count = 7;
  log.current_server = "imap.example.com";
  const auto q = scan_log_payload(log);
  EXPECT_EQ(q["server_name"], "");
  EXPECT_EQ(q["email_count"], 7);
  EXPECT_EQ(q["current_server"], "imap.example.com");
}

// The match is case-sensitive, and whatever is not one of the four known types falls to DEBUG, so
// "SUCCESS" does not count as "success".
TEST(ScanLog, LevelFollowsTheTypeExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"info", "INFO"}, {"success", "INFO"}, {"warning", "WARN"}, {"error", "ERROR"},
      {"SUCCESS", "DEBUG"}, {"debug", "DEBUG"}, {"", "DEBUG"}};
  for (const auto& [type, level] : cases) EXPECT_EQ(scan_log_level(type), level) << type;
}

TEST(ScanLog, RecordsReachThePageInOrderAfterTheirLogLine) {
  test::TempDir tmp;
  test::EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
  auto owned = std::make_unique<logger::Logger>();
  ASSERT_TRUE(owned->init());
  // The path is read before the move, since owned is null afterwards.
  const auto file = owned->file_path();
  logger::testing::replace_logger(std::move(owned));

  auto app = std::make_shared<FakeApp>();
  constexpr int kCount = 300;
  // Even numbers send "SUCCESS" and odd ones "success", so message 0 is logged at DEBUG and
  // message 1 at INFO. The progress i % 101 runs from 0 to 100 and starts again at 101.
  for (int i = 0; i < kCount; ++i)
    emit_scan_log(app, "第" + std::to_string(i) + "封", i % 2 ? "success" : "SUCCESS", std::string("服务器"),
                  std::uint32_t(i), std::uint32_t(i % 101), std::nullopt);
  emit_scan_log(app, "", "warning", std::nullopt, std::nullopt, 0, std::nullopt);

  ASSERT_TRUE(test::eventually([&] { return app->events().size() == kCount + 1; }));
  const auto events = app->events();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(events[i].first, "scan-log");
    const auto& p = events[i].second;
    EXPECT_EQ(p["message"], "第" + std::to_string(i) + "封");
    EXPECT_EQ(p["email_count"], i);
    EXPECT_EQ(p["progress"], i % 101);
    EXPECT_EQ(p["log_type"], i % 2 ? "success" : "SUCCESS");
    EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), std::regex(R"(\d{13}-\d{19})"))) << p["id"];
    EXPECT_TRUE(std::regex_match(p["time"].get<std::string>(), std::regex(R"(\d{2}:\d{2}:\d{2})")));
  }
  EXPECT_EQ(events.back().second["message"], "");

  const std::string text = test::read_text(file);
  EXPECT_NE(text.find("] [DEBUG] [扫描] 第0封\n"), std::string::npos);
  EXPECT_NE(text.find("] [INFO] [扫描] 第1封\n"), std::string::npos);
  EXPECT_NE(text.find("] [WARN] [扫描] \n"), std::string::npos) << "an empty message keeps the blank";
  logger::testing::replace_logger(nullptr);
}

TEST(ScanLog, IdsComeFromOneReadingOfTheClock) {
  util::Clock::set(util::Clock::time_point(std::chrono::nanoseconds(1741943107042123456LL)));
  auto app = std::make_shared<FakeApp>();
  emit_scan_log(app, "a", "info", std::nullopt, std::nullopt, 1, std::nullopt);
  emit_scan_log(app, "b", "info", std::nullopt, std::nullopt, 2, std::nullopt);
  // The clock is released before the events are awaited, so the ids below hold only if
  // emit_scan_log reads the time itself, not the later delivery.
  util::Clock::set(std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return app->events().size() == 2; }));
  const auto events = app->events();
  // The first part is the reading in milliseconds and the second the same reading in nanoseconds.
  EXPECT_EQ(events[0].second["id"], "1741943107042-1741943107042123456");
  EXPECT_EQ(events[1].second["id"], events[0].second["id"]) << "nothing makes ids unique";
}

TEST(BoundedQueue, ProducerWaitsWhileTheQueueIsFull) {
  BoundedQueue<int> q(kScanLogQueueCapacity);
  EXPECT_EQ(q.capacity(), 1000u);
  for (int i = 0; i < 1000; ++i) q.push(i);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(1000);
    pushed = true;
  });
  // A push that did not wait would normally finish within this pause. A slow thread can hide a
  // fault here but cannot fail a correct queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed) << "the 1001st item must wait for room";
  EXPECT_EQ(q.pop(), 0);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.size(), 1000u);
  // Item 0 has left and item 1000 has entered, so 1 to 1000 must come out in the order they were
  // pushed.
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(q.pop(), i);
}

}  // namespace
}  // namespace kvr::lib
