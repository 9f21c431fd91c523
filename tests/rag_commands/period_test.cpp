// A question naming a period phrase retrieves over the whole period on the
// streamed and one-reply paths: the router's time slot holds the phrase as
// written and the filling reads it whole.
#include "rag_fixture.h"
#include "util/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kvr::test::rag_period {
namespace {

class PeriodQuestions : public RagCommandsTest {
 protected:
  // Drops the time a test has set, so that it does not carry over into later tests in the same
  // process.
  void TearDown() override {
    util::Clock::set(std::nullopt);
    RagCommandsTest::TearDown();
  }
  // One railway ticket a month (G<n> on the 10th): 2025-03 to 2025-06 and 2026-03 to 2026-05.
  void seed_monthly_trains() {
    auto g = manager_->connection().lock();
    // The count runs on across both years: G101 to G104 are March to June 2025, G105 to G107 March
    // to May 2026.
    int n = 0;
    for (const char* day : {"2025-03-10", "2025-04-10", "2025-05-10", "2025-06-10", "2026-03-10", "2026-04-10",
                            "2026-05-10"}) {
      const std::string id = "t" + std::to_string(++n);
      ASSERT_TRUE(etl_seed::add_ticket(*g, id, "火车票"));
      ASSERT_TRUE(etl_seed::insert_row(*g, "train_tickets",
                                       {{"ticket_id", "tt" + id}, {"ticket_record_id", id},
                                        {"train_number", "G" + std::to_string(100 + n)},
                                        {"departure_station", "北京南站"}, {"arrival_station", "上海虹桥站"},
                                        {"departure_date", day}, {"total_amount", "553.00"}}));
    }
  }
};

TEST_F(PeriodQuestions, TheWholePeriodIsRetrieved) {
  seed_monthly_trains();
  using namespace std::chrono;
  // Fixes today as 15 June 2026, so 去年 means 2025 and 今年 means 2026, whenever the test runs.
  util::Clock::set(sys_days{year{2026} / month{6} / day{15}} + hours(12));
  // Chat requests get a 503, so the answers checked below hold no model text and must list the
  // retrieved records themselves.
  fake_.set_chat_handler([](const LlmFake::Request&) { return LlmFake::Reply::text("down", 503); });
  struct Asked {
    const char* question;
    std::vector<std::string> trains;
  };
  // The first question must leave out G104, which is from June, and the same months of 2026.
  for (const Asked& a : {Asked{"列出去年3月至5月的火车票", {"G101", "G102", "G103"}},
                         Asked{"列出今年3月以来的火车票", {"G105", "G106", "G107"}},
                         Asked{"列出今年3月和4月的火车票", {"G105", "G106"}},
                         Asked{"列出去年4月10日的火车票", {"G102"}},
                         Asked{"列出去年3月的火车票", {"G101"}}}) {
    SCOPED_TRACE(a.question);
    const auto reply = call("rag_query", request(a.question));
    ASSERT_TRUE(reply) << reply.error();
    const std::string answer = (*reply)["answer"];
    // The newline ends the number, so an expected 1 does not match a count of 1 followed by more
    // digits.
    EXPECT_NE(answer.find(fmt::format("记录数量：{}\n", a.trains.size())), std::string::npos) << answer;
    for (int n = 101; n <= 107; ++n) {
      const std::string train = "G" + std::to_string(n);
      const bool wanted = std::find(a.trains.begin(), a.trains.end(), train) != a.trains.end();
      // Checked both ways: a period read too narrowly loses a wanted train, one read too widely
      // shows an unwanted one.
      EXPECT_EQ(answer.find(train) != std::string::npos, wanted) << train << "\n" << answer;
    }
  }
}

}  // namespace
}  // namespace kvr::test::rag_period
