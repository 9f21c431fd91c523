// Every total over all tickets leaves out the trains the trips leave out: a
// month's, a kind's and a city's money and ticket counts, the period reads
// of a comparison, the statistics command and the trip distribution; a list
// shows such a ticket after its sum and outside its count, marked 已退票.
#include "insight_dispatch/question_seed.h"

#include "ai/plan/dw_distribution.h"
#include "ai/plan/dw_period.h"
#include "ai/statistics/trip_statistics.h"

#include <fmt/format.h>

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// The text of a railway e-invoice for a refund fee: 退票费 reads no refund,
// so the train path writes no flag.
constexpr const char* kRefundFeeText = "电子发票（铁路电子客票）\n退票费：¥5.00";

// Home 北京, 2025, every train flagged as the train path flags it:
// - 郑州 07-07..09: the 08:00 train refunded (已退票) and rebooked at 10:00,
//   back on a 改签 ticket, a stay of 650.00: 309 + 650 + 309 = 1,268.00;
// - 上海 08-11..13: out on a 始发改签 ticket (553.00), its fare difference
//   refunded (差额退票, 120.00), back on a ticket with an empty flag, a stay
//   of 900.00: 553 + 900 + 553 = 2,006.00;
// - 天津 day trips by train: 09-05 both ways (正常, 54.50 each); 09-20 out
//   refunded (「 退票 」, 54.50) with its refund fee of 5.00; 09-22 out on a
//   改签票 ticket (49.00), the way back refunded (全额退票) and rebooked
//   (49.00): 54.5 + 54.5 + 5 + 49 + 49 = 212.00.
// The year: 3,486.00, trains 9 tickets 1,936.00, hotels 1,550.00.
Seeded seed_refunds(util::sqlite::Connection& c) {
  for (auto r : {add_train(c, "tr-zz-refunded", "2025-07-07", "08:00", "北京西站", "郑州东站", "309.00", "已退票"),
                 add_train(c, "tr-zz", "2025-07-07", "10:00", "北京西站", "郑州东站", "309.00"),
                 add_stay(c, "zz", "郑州", "2025-07-07", "2025-07-09", "650.00"),
                 add_train(c, "tr-zz-back", "2025-07-09", "17:00", "郑州东站", "北京西站", "309.00", "改签"),
                 add_train(c, "tr-sh", "2025-08-11", "08:00", "北京南站", "上海虹桥站", "553.00", "始发改签"),
                 add_train(c, "tr-sh-refunded", "2025-08-11", "09:00", "北京南站", "上海虹桥站", "120.00", "差额退票"),
                 add_stay(c, "sh", "上海", "2025-08-11", "2025-08-13", "900.00"),
                 add_train(c, "tr-sh-back", "2025-08-13", "17:00", "上海虹桥站", "北京南站", "553.00", ""),
                 add_train(c, "tr-tj-1", "2025-09-05", "08:00", "北京南站", "天津站", "54.50"),
                 add_train(c, "tr-tj-1b", "2025-09-05", "18:00", "天津站", "北京南站", "54.50"),
                 add_train(c, "tr-tj-2-refunded", "2025-09-20", "08:00", "北京南站", "天津站", "54.50", " 退票 "),
                 add_train(c, "tr-tj-2-fee", "2025-09-20", "08:00", "北京南站", "天津站", "5.00", nullptr, kRefundFeeText),
                 add_train(c, "tr-tj-3", "2025-09-22", "08:00", "北京南站", "天津站", "49.00", "改签票"),
                 add_train(c, "tr-tj-3-refunded", "2025-09-22", "18:00", "天津站", "北京南站", "49.00", "全额退票"),
                 add_train(c, "tr-tj-3b", "2025-09-22", "19:30", "天津站", "北京南站", "49.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class RefundTotals : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_refunds, 2026, 6, 15); }
};

// The trips as stored: no refunded train in any, the refund fee a trip.
TEST_F(RefundTotals, TheTripsLeaveOutTheRefundedTrains) {
  EXPECT_EQ(scalar("SELECT group_concat(start_date || ' ' || total_amount, '|') FROM (SELECT * FROM trip_clusters "
                   "WHERE deleted_at IS NULL ORDER BY start_date)"),
            "2025-07-07 1268.00|2025-08-11 2006.00|2025-09-05 109.00|2025-09-20 5.00|2025-09-22 98.00");
  const json trip = ask("去年7月郑州出差花了多少");
  EXPECT_EQ(trip["stats"]["total_amount"], 1268.0) << trip.dump();
  EXPECT_EQ(trip["stats"]["train_count"], 2) << trip.dump();
}

// A month's, a kind's, a city's and the year's totals and ticket counts
// are of the tickets the trips count.
TEST_F(RefundTotals, EveryTotalAndCountBesideMoneyLeavesThemOut) {
  struct Asked {
    const char* question;
    double total;
    std::int64_t tickets, trains;
    double train_amount, hotel_amount;
  };
  for (const Asked& a : {Asked{"去年7月花了多少钱", 1268.0, 3, 2, 618.0, 650.0},
                         Asked{"去年8月花了多少钱", 2006.0, 3, 2, 1106.0, 900.0},
                         Asked{"去年9月的火车票花了多少", 212.0, 5, 5, 212.0, 0.0},
                         Asked{"去年郑州的酒店花了多少", 1268.0, 3, 2, 618.0, 650.0},
                         Asked{"去年花了多少钱", 3486.0, 11, 9, 1936.0, 1550.0}}) {
    SCOPED_TRACE(a.question);
    const json answer = ask(a.question);
    const json& stats = answer["stats"];
    EXPECT_EQ(stats["total_amount"], a.total) << answer.dump();
    EXPECT_EQ(stats["total_tickets"], a.tickets) << answer.dump();
    EXPECT_EQ(stats["train_count"], a.trains) << answer.dump();
    EXPECT_EQ(stats["train_amount"], a.train_amount) << answer.dump();
    EXPECT_EQ(stats["hotel_amount"], a.hotel_amount) << answer.dump();
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("火车票：{} 张，金额 ¥{:.2f}", a.trains, a.train_amount)), std::string::npos)
        << content;
  }
}

// A list's sum and count are of the counted tickets; each refunded train
// follows them, marked, outside the count.
TEST_F(RefundTotals, AListShowsARefundedTrainApartFromItsSumAndCount) {
  struct Listed {
    const char* question;
    std::int64_t counted, refunded;
    const char* sum;
  };
  for (const Listed& l : {Listed{"列出去年郑州的票据", 3, 1, "¥1268.00"}, Listed{"列出去年9月的票据", 5, 2, "¥212.00"},
                          Listed{"列出去年8月的票据", 3, 1, "¥2006.00"}}) {
    SCOPED_TRACE(l.question);
    const json answer = ask(l.question);
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("共找到 {} 张票据，总金额为 {}，另 {} 张已退票（未计入）", l.counted, l.sum,
                                       l.refunded)),
              std::string::npos)
        << content;
    EXPECT_EQ(answer["structured"]["total_count"], l.counted) << answer.dump();
    // Counted rows are numbered 1..n; the refunded ones come after, marked.
    const auto last_counted = content.find(fmt::format("| {} |", l.counted));
    const auto first_refunded = content.find("（已退票，未计入）");
    ASSERT_NE(last_counted, std::string::npos) << content;
    ASSERT_NE(first_refunded, std::string::npos) << content;
    EXPECT_LT(last_counted, first_refunded) << content;
    std::int64_t marked = 0;
    for (auto at = content.find("（已退票，未计入）"); at != std::string::npos; at = content.find("（已退票，未计入）", at + 1))
      ++marked;
    EXPECT_EQ(marked, l.refunded) << content;
  }
}

// The reads behind a comparison, the statistics command and the trip
// distribution count the same money as the answers above.
TEST_F(RefundTotals, PeriodStatisticsAndDistributionReadsLeaveThemOut) {
  auto g = question_db_->manager()->connection().lock();
  struct Month {
    const char *start, *end;
    double total, trains;
    std::int64_t train_count, tickets;
  };
  for (const Month& m : {Month{"2025-07-01", "2025-07-31", 1268.0, 618.0, 2, 3},
                         Month{"2025-08-01", "2025-08-31", 2006.0, 1106.0, 2, 3},
                         Month{"2025-09-01", "2025-09-30", 212.0, 212.0, 5, 5},
                         Month{"2025-01-01", "2025-12-31", 3486.0, 1936.0, 9, 11}}) {
    SCOPED_TRACE(m.start);
    auto period = ai::plan::aggregate_all_tickets_in_period(*g, m.start, m.end);
    ASSERT_TRUE(period) << period.error().text();
    EXPECT_EQ(period->total_amount, m.total);
    EXPECT_EQ(period->train_amount, m.trains);
    EXPECT_EQ(period->train_count, m.train_count);
    EXPECT_EQ(period->total_tickets, m.tickets);
    auto stats = ai::statistics::compute_trip_statistics(*g, std::string(m.start), std::string(m.end));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->total_amount, m.total);
    EXPECT_EQ(stats->train_amount, m.trains);
    EXPECT_EQ(stats->train_count, m.train_count);
    EXPECT_EQ(stats->total_tickets, m.tickets);
    // The days hold the fact lines, here the trains alone (stays by folio).
    double daily = 0;
    for (const auto& d : stats->daily_amounts) daily += d.amount;
    EXPECT_EQ(daily, m.trains);
    auto spread = ai::plan::trip_distribution_stats(*g, m.start, m.end);
    ASSERT_TRUE(spread) << spread.error().text();
    EXPECT_EQ(spread->total_amount, m.total);
    EXPECT_EQ(spread->transport_leg_count, m.train_count);
  }
}

}  // namespace
}  // namespace kvr::test
