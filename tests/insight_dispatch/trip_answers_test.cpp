// A trip's answer lists each of its tickets once and adds it once: a train's
// or flight's warehouse row and its own activity row are one row whatever its
// refund flag reads, a refunded train is in no trip and no total, and every
// answer that lists a trip's tickets adds up to the trip as stored.
#include "insight_dispatch/question_seed.h"

#include <fmt/format.h>

#include <set>

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// Home 北京, 2025, every train flagged as the train path flags it:
// - 杭州 03-03..05 by train (正常), a stay of 800.00, a ride pair and three
//   meals, two of them on one day: 2,154.00;
// - 南京 03-17..19 out on a 始发改签 ticket, back on a 改签票 one, a stay of
//   600.00: 1,487.00;
// - 合肥 03-24..26: the 08:00 train refunded (已退票) and rebooked at 10:00,
//   a stay of 500.00: 952.00;
// - 济南 06-09..11: the 08:00 train fully refunded (全额退票) and rebooked,
//   back on a 非退票 ticket, a stay of 450.00: 1,078.00;
// - 成都 07-07..09 by air, a stay of 900.00: 3,200.00.
Seeded seed_flagged_trips(util::sqlite::Connection& c) {
  for (auto r : {add_train(c, "tr-hz", "2025-03-03", "08:00", "北京南站", "杭州东站", "538.00"),
                 add_stay(c, "hz", "杭州", "2025-03-03", "2025-03-05", "800.00"),
                 add_ride(c, "hz-1", "2025-03-04", "杭州市西湖区文三路1号", "杭州市滨江区江南大道2号", "35.00"),
                 add_ride(c, "hz-2", "2025-03-04", "杭州市滨江区江南大道2号", "杭州市西湖区文三路1号", "28.00"),
                 add_meal(c, "hz-1", "2025-03-03", "杭州知味观餐饮有限公司", "60.00"),
                 add_meal(c, "hz-2", "2025-03-04", "杭州楼外楼餐饮有限公司", "85.00"),
                 add_meal(c, "hz-3", "2025-03-04", "杭州外婆家餐饮有限公司", "70.00"),
                 add_train(c, "tr-hz-back", "2025-03-05", "17:00", "杭州东站", "北京南站", "538.00"),
                 add_train(c, "tr-nj", "2025-03-17", "08:00", "北京南站", "南京南站", "443.50", "始发改签"),
                 add_stay(c, "nj", "南京", "2025-03-17", "2025-03-19", "600.00"),
                 add_train(c, "tr-nj-back", "2025-03-19", "17:00", "南京南站", "北京南站", "443.50", "改签票"),
                 add_train(c, "tr-hf-refunded", "2025-03-24", "08:00", "北京南站", "合肥南站", "226.00", "已退票"),
                 add_train(c, "tr-hf", "2025-03-24", "10:00", "北京南站", "合肥南站", "226.00"),
                 add_stay(c, "hf", "合肥", "2025-03-24", "2025-03-26", "500.00"),
                 add_train(c, "tr-hf-back", "2025-03-26", "17:00", "合肥南站", "北京南站", "226.00"),
                 add_train(c, "tr-jn-refunded", "2025-06-09", "08:00", "北京南站", "济南西站", "314.00", "全额退票"),
                 add_train(c, "tr-jn", "2025-06-09", "11:00", "北京南站", "济南西站", "314.00"),
                 add_stay(c, "jn", "济南", "2025-06-09", "2025-06-11", "450.00"),
                 add_train(c, "tr-jn-back", "2025-06-11", "17:00", "济南西站", "北京南站", "314.00", "非退票"),
                 etl_seed::add_flight(c, "fl-cd", "2025-07-07", "北京首都", "成都双流", "1200.00"),
                 add_stay(c, "cd", "成都", "2025-07-07", "2025-07-09", "900.00"),
                 etl_seed::add_flight(c, "fl-cd-back", "2025-07-09", "成都双流", "北京首都", "1100.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class TripAnswers : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_flagged_trips, 2025); }
  // The stored trip's total, as the answer writes money.
  std::string stored_total(const std::string& start) {
    return scalar("SELECT printf('%.2f', total_amount) FROM trip_clusters WHERE deleted_at IS NULL AND start_date = '" +
                  start + "'");
  }
  static std::string money(const std::string& plain) {
    const auto dot = plain.find('.');
    std::string whole = plain.substr(0, dot);
    for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
    return whole + plain.substr(dot);
  }
};

TEST_F(TripAnswers, EachVisitAnswersItsStoredTripAndEveryTicketOnce) {
  EXPECT_EQ(scalar("SELECT group_concat(cluster_name || ' ' || total_amount, '|') FROM (SELECT * FROM "
                   "trip_clusters WHERE deleted_at IS NULL ORDER BY start_date)"),
            "3月杭州出差 2154.00|3月南京出差 1487.00|3月合肥出差 952.00|6月济南出差 1078.00|7月成都出差 3200.00");
  struct Visit {
    const char *city, *start, *total;
    std::size_t tickets;  // each train and flight once, the stay once, every ride and meal
  };
  for (const Visit& v : {Visit{"杭州", "2025-03-03", "2,154.00", 8}, Visit{"南京", "2025-03-17", "1,487.00", 3},
                         Visit{"合肥", "2025-03-24", "952.00", 3}, Visit{"济南", "2025-06-09", "1,078.00", 3},
                         Visit{"成都", "2025-07-07", "3,200.00", 3}}) {
    SCOPED_TRACE(v.city);
    EXPECT_EQ(money(stored_total(v.start)), v.total);
    const json answer = ask(fmt::format("2025年去过{}吗", v.city));
    const json& clusters = answer["structured"]["clusters"];
    ASSERT_EQ(clusters.size(), 1u) << answer.dump();
    EXPECT_EQ(clusters[0]["start_date"], v.start);
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(v.total), std::string::npos) << content;
    EXPECT_EQ(clusters[0]["ticket_details"].size(), v.tickets) << answer.dump();
    // No ticket twice, and no refunded train at all.
    std::set<std::string> ids;
    for (const json& t : clusters[0]["ticket_details"]) {
      const std::string id = t.value("ticket_record_id", "");
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_EQ(id.find("refunded"), std::string::npos) << id;
    }
  }
}

// The year's trips, a month's and the trip review add each train once: the
// total of every trip as stored, no refunded train.
TEST_F(TripAnswers, ThePeriodsTripListsAddUpToTheStoredTrips) {
  struct Asked {
    const char* question;
    std::size_t trips, tickets;
    const char* total;
  };
  for (const Asked& a : {Asked{"今年的出差行程", 5, 20, "8,871.00"}, Asked{"3月的出差行程", 3, 14, "4,593.00"},
                         Asked{"3月的车票", 3, 14, "4,593.00"},
                         Asked{"行程回顾：2025-03-01 至 2025-03-31", 3, 14, "4,593.00"}}) {
    SCOPED_TRACE(a.question);
    const json answer = ask(a.question);
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("共完成了{}段出差行程，涉及{}张票据", a.trips, a.tickets)), std::string::npos)
        << content;
    EXPECT_NE(content.find(a.total), std::string::npos) << content;
    EXPECT_EQ(content.find("refunded"), std::string::npos) << content;
  }
}

}  // namespace
}  // namespace kvr::test
