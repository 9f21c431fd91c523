// 「…住了哪些酒店」 asked with a period lists the stays checked in within it,
// a stay across the new year in its check-in's year and month; asked
// without one, every stay.
#include "insight_dispatch/question_seed.h"

#include <fmt/format.h>

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// Stays only (asked on 2026-06-20): 北京 2025-03 (1,200.00), 2025-10
// (1,500.00), 2026-03 (1,400.00); 广州 from 2024-12-30 over the new year
// (2,100.00), 2025-01 (980.00), 2026-01 (1,300.00); 南京 2025-04 (700.00)
// and 2026-06 (800.00).
Seeded seed_hotel_years(util::sqlite::Connection& c) {
  for (auto r : {add_stay(c, "bj-1", "北京", "2025-03-10", "2025-03-12", "1200.00", "北京国贸大酒店"),
                 add_stay(c, "bj-2", "北京", "2025-10-13", "2025-10-15", "1500.00", "北京饭店"),
                 add_stay(c, "bj-3", "北京", "2026-03-16", "2026-03-18", "1400.00", "北京王府井希尔顿酒店"),
                 add_stay(c, "gz-1", "广州", "2024-12-30", "2025-01-02", "2100.00", "广州白天鹅宾馆"),
                 add_stay(c, "gz-2", "广州", "2025-01-20", "2025-01-22", "980.00", "广州花园酒店"),
                 add_stay(c, "gz-3", "广州", "2026-01-12", "2026-01-14", "1300.00", "广州富力君悦大酒店"),
                 add_stay(c, "nj-1", "南京", "2025-04-07", "2025-04-09", "700.00", "南京玄武饭店"),
                 add_stay(c, "nj-2", "南京", "2026-06-08", "2026-06-10", "800.00", "南京金陵饭店")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class HotelHistoryPeriods : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_hotel_years, 2026, 6, 20); }
};

TEST_F(HotelHistoryPeriods, APeriodBoundsTheStaysByTheirCheckIn) {
  struct Asked {
    const char* question;
    std::vector<std::string> hotels;  // latest check-in first
    const char* total;
  };
  const Asked table[] = {
      {"今年3月在北京住了哪些酒店", {"北京王府井希尔顿酒店"}, "¥1400.00"},
      {"去年10月在北京住了哪些酒店", {"北京饭店"}, "¥1500.00"},
      {"去年在北京住过哪些酒店", {"北京饭店", "北京国贸大酒店"}, "¥2700.00"},
      {"去年1月在广州住了哪些酒店", {"广州花园酒店"}, "¥980.00"},
      {"2024年12月在广州住了哪些酒店", {"广州白天鹅宾馆"}, "¥2100.00"},
      {"2025年在广州住过哪些酒店", {"广州花园酒店"}, "¥980.00"},
      {"去年在南京住过哪些酒店", {"南京玄武饭店"}, "¥700.00"},
      {"今年2月在北京住了哪些酒店", {}, "¥0.00"},
      // Without a period, every stay as before.
      {"我在北京住过哪些酒店", {"北京王府井希尔顿酒店", "北京饭店", "北京国贸大酒店"}, "¥4100.00"},
      {"之前在广州住过哪些酒店", {"广州富力君悦大酒店", "广州花园酒店", "广州白天鹅宾馆"}, "¥4380.00"},
  };
  for (const Asked& a : table) {
    SCOPED_TRACE(a.question);
    const json answer = ask(a.question);
    std::vector<std::string> hotels;
    for (const json& t : answer["structured"]["tickets"]) hotels.push_back(t.value("hotel_name", ""));
    EXPECT_EQ(hotels, a.hotels) << answer.dump();
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("共找到 {} 条", a.hotels.size())), std::string::npos) << content;
    EXPECT_NE(content.find(std::string("总金额 ") + a.total), std::string::npos) << content;
  }
}

}  // namespace
}  // namespace kvr::test
