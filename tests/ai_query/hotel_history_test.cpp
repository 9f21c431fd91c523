/*
 * Drives the hotel history lookup, its quick answer and the last-visit query against a real
 * migrated SQLite file. Each test inserts its own rows into hotel_stays, and where needed into the
 * dwd_ warehouse tables, then compares stay ids or the full answer text. The quick answer is
 * checked as a finished string, so a change to its wording, punctuation or order breaks these
 * tests. One test also pins the process clock and has to release it before it ends.
 */
#include "ai/query/hotel_history.h"
#include "ai/query/place_conditions.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "lib/test_support.h"
#include "util/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kvr::ai::query {
namespace {

// A migrated database file opened the way background answers open theirs.
class HotelHistoryTest : public ::testing::Test {
 protected:
  // The schema is set up through one connection and the tests then work through a second one on
  // the same file, so conn_ has the settings open_connection gives and not those of the migration
  // helper.
  void SetUp() override {
    auto m = db::testing::open_migrated(tmp_.path() / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    auto c = db::open_connection(tmp_.path() / "kvr.db");
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
  }
  // A failed ASSERT in a helper returns from the helper only. The test goes on, so the SQL is
  // printed to tell which statement caused later mismatches.
  void exec(const std::string& sql) {
    auto r = conn_.exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // A null city or hotel is stored as SQL NULL, which differs from an empty string. The end date
  // is computed from ?4, so each stay lasts two nights: 2025-12-30 ends on 2026-01-01.
  void stay(const std::string& id, const char* city, const char* hotel, const std::string& start,
            bool deleted = false) {
    auto r = conn_.execute(
        "INSERT INTO hotel_stays (stay_id, city_name, hotel_name_cn, stay_start_date, stay_end_date, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, date(?4, '+2 day'), ?5)",
        id, city ? std::optional<std::string>(city) : std::nullopt,
        hotel ? std::optional<std::string>(hotel) : std::nullopt, start,
        deleted ? std::optional<std::string>("2025-01-01") : std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }

  // The ids of the city's stays, latest first.
  std::vector<std::string> stay_ids(const char* city) {
    auto stays = query_hotel_stays_for_city(conn_, std::string(city), 20);
    EXPECT_TRUE(stays) << stays.error();
    std::vector<std::string> ids;
    if (stays)
      for (const auto& s : *stays) ids.push_back(s.stay_id);
    return ids;
  }

  // Members are destroyed in reverse order, so conn_ goes before tmp_. Keep this order, or the
  // connection would outlive the directory object that holds its file.
  test::TempDir tmp_;
  util::sqlite::Connection conn_;
};

TEST_F(HotelHistoryTest, DistinctHotelsMostRecentFirst) {
  // The padding matters: once trimmed, this name equals the one of s3, so the answer lists the
  // hotel once, at the place of its latest stay.
  stay("s1", "上海", " 和平饭店 ", "2025-01-05");
  stay("s2", "上海", "锦江饭店", "2025-03-01");
  stay("s3", "上海", "和平饭店", "2025-04-01");
  stay("s4", "Shanghai", "外滩酒店", "2025-02-01");
  stay("s5", "北京", "北京饭店", "2025-05-01");
  stay("s6", "上海", "已删除酒店", "2025-06-01", true);
  exec("INSERT INTO dwd_accommodation_stay (stay_row_id, stay_id, city, folio_amount) VALUES ('r1', 's3', '上海', "
       "880.5)");

  // The query returns stays, not distinct hotels. Without the Beijing and the deleted row, the
  // order by start date is s3, s2, s4, s1, and both stays at 和平饭店 are kept.
  auto stays = query_hotel_stays_for_city(conn_, std::string("上海"), 20);
  ASSERT_TRUE(stays) << stays.error();
  ASSERT_EQ(stays->size(), 4u);
  EXPECT_EQ((*stays)[0].stay_id, "s3");
  EXPECT_EQ((*stays)[0].folio_amount, 880.5);
  EXPECT_EQ((*stays)[0].nights, 2);
  EXPECT_EQ((*stays)[2].stay_id, "s4");  // English city name, any letter case
  // Only s3 has a warehouse row, so the amount of s2 is absent and not zero.
  EXPECT_FALSE((*stays)[1].folio_amount);

  // The nickname 魔都 has to resolve to 上海 before the lookup.
  EXPECT_EQ(answer_hotel_history_question(conn_, "我在魔都住过哪些酒店"),
            "您在上海曾入住过以下酒店（按最近入住排序）：\n\n- **和平饭店**\n- **锦江饭店**\n- **外滩酒店**\n\n"
            "如需某次入住的详单或金额，可以继续问我。");
  // With no city in the question, hotels of all cities are listed and the text says 该城市 in place
  // of a name.
  EXPECT_EQ(answer_hotel_history_question(conn_, "我之前住过哪些酒店"),
            "您在该城市曾入住过以下酒店（按最近入住排序）：\n\n- **北京饭店**\n- **和平饭店**\n- **锦江饭店**\n- **外滩酒店**\n\n"
            "如需某次入住的详单或金额，可以继续问我。");
  // No value means that the question is not about hotel history; that differs from the answer that
  // nothing was found.
  EXPECT_EQ(answer_hotel_history_question(conn_, "酒店发票"), std::nullopt);
  EXPECT_EQ(answer_hotel_history_question(conn_, "我在杭州住过哪些酒店"),
            "基于现有住宿记录，没有找到您在杭州的历史酒店入住信息。");
}

TEST_F(HotelHistoryTest, LimitNamelessStaysAndMissingTables) {
  // Even rows have a NULL hotel and odd rows an empty one. The dates run from 01-01 to 01-25, so a
  // limit of 20 keeps n24 down to n5.
  for (int i = 0; i < 25; ++i)
    stay("n" + std::to_string(i), "广州", i % 2 ? "" : nullptr, fmt::format("2025-01-{:02}", i + 1));
  auto stays = query_hotel_stays_for_city(conn_, std::string("广州"), 20);
  ASSERT_TRUE(stays);
  ASSERT_EQ(stays->size(), 20u);
  EXPECT_EQ(stays->front().stay_id, "n24");
  EXPECT_EQ(answer_hotel_history_question(conn_, "之前在广州住的酒店"),
            "在广州找到 20 条住宿记录，但未能解析酒店名称，请查看票据管理中的住宿列表。");

  // Without the warehouse table the stays must still come from hotel_stays alone. Once that table
  // is gone too, the answer reads as nothing found and shows no error.
  exec("DROP TABLE dwd_accommodation_stay");
  EXPECT_EQ(query_hotel_stays_for_city(conn_, std::string("广州"), 5)->size(), 5u);
  exec("DROP TABLE hotel_stays");
  EXPECT_EQ(answer_hotel_history_question(conn_, "之前在广州住的酒店"),
            "基于现有住宿记录，没有找到您在广州的历史酒店入住信息。");
}

// A stay's city is read whole: 眉山 is not 峨眉山, 山东 holds no 东; a city
// written with 市 or in English still is the city.
TEST_F(HotelHistoryTest, AStaysCityIsNeverACityInsideItsName) {
  stay("e1", "峨眉山", "峨眉山红珠山宾馆", "2024-05-01");
  stay("m1", "眉山市", "眉山皇冠假日酒店", "2024-06-01");
  stay("m2", "Meishan", "Meishan Hotel", "2024-07-01");
  // The hotel name holds 江山 but the city is 金华, so asking for 江山 must give no stay.
  stay("j1", "金华", "江山大酒店", "2024-08-01");
  struct Case {
    const char* city;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{"眉山", {"m2", "m1"}}, Case{"峨眉山", {"e1"}}, Case{"江山", {}}, Case{"金华", {"j1"}}})
    EXPECT_EQ(stay_ids(c.city), c.ids) << c.city;
}

// A stay is in the city the warehouse holds for it, whatever its own field
// says; one the refresh has not read is placed by its field as the refresh
// would read it (长沙 written for 长沙湾维港酒店 is 香港); a warehouse stay
// with no city is in no city's history.
TEST_F(HotelHistoryTest, AStayIsInItsWarehouseCity) {
  stay("g1", "东方", "广州东方宾馆", "2026-03-09");
  stay("d1", "东方", "东方金月湾酒店", "2026-01-26");
  stay("n1", "北京", "如家快捷酒店", "2025-08-04");
  // h1 and c1 have the same city field and no warehouse row, and both hotel names begin with 长沙湾.
  // Only h1 moves to 香港; c1 must stay in 长沙.
  stay("h1", "长沙", "长沙湾维港酒店", "2025-11-03");
  stay("c1", "长沙", "长沙湾田国际大酒店", "2025-12-08");
  exec("INSERT INTO dwd_accommodation_stay (stay_row_id, stay_id, city) VALUES ('r1', 'g1', '广州'), ('r2', 'd1', "
       "'东方'), ('r3', 'n1', NULL)");
  struct Case {
    const char* city;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{"广州", {"g1"}}, Case{"东方", {"d1"}}, Case{"北京", {}}, Case{"香港", {"h1"}},
                        Case{"长沙", {"c1"}}})
    EXPECT_EQ(stay_ids(c.city), c.ids) << c.city;
  EXPECT_EQ(answer_hotel_history_question(conn_, "我在广州住过哪些酒店"),
            "您在广州曾入住过以下酒店（按最近入住排序）：\n\n- **广州东方宾馆**\n\n如需某次入住的详单或金额，可以继续问我。");
}

// The quick answer reads the question's period as the plan does: a stay is
// in the year and month of its check-in, so one across the new year is the
// old year's.
TEST_F(HotelHistoryTest, APeriodBoundsTheQuickAnswerByCheckIn) {
  using namespace std::chrono;
  // Relative periods are read from this clock: 去年 is 2025 and 今年 is 2026.
  util::Clock::set(sys_days{year{2026} / month{6} / day{20}} + hours(12));
  stay("b1", "北京", "北京饭店", "2025-10-13");
  // This stay ends on 2026-01-01, yet the question about January 2026 must list b3 alone.
  stay("b2", "北京", "北京国际饭店", "2025-12-30");
  stay("b3", "北京", "北京昆仑饭店", "2026-01-05");
  auto hotels = [](std::string list) {
    return "您在北京曾入住过以下酒店（按最近入住排序）：\n\n" + list + "\n\n如需某次入住的详单或金额，可以继续问我。";
  };
  EXPECT_EQ(answer_hotel_history_question(conn_, "去年12月在北京住了哪些酒店"), hotels("- **北京国际饭店**"));
  EXPECT_EQ(answer_hotel_history_question(conn_, "今年1月在北京住了哪些酒店"), hotels("- **北京昆仑饭店**"));
  EXPECT_EQ(answer_hotel_history_question(conn_, "去年在北京住过哪些酒店"),
            hotels("- **北京国际饭店**\n- **北京饭店**"));
  // An empty period says so and does not widen to the city's other stays.
  EXPECT_EQ(answer_hotel_history_question(conn_, "今年2月在北京住了哪些酒店"),
            "基于现有住宿记录，没有找到您在北京的历史酒店入住信息。");
  EXPECT_EQ(answer_hotel_history_question(conn_, "我在北京住过哪些酒店"),
            hotels("- **北京昆仑饭店**\n- **北京国际饭店**\n- **北京饭店**"));
  // The clock is shared by the whole process. The checks above are non-fatal, so this line is
  // reached even when one of them fails.
  util::Clock::set(std::nullopt);
}

TEST_F(HotelHistoryTest, PlaceNamesAreBoundNotSpliced) {
  // The doubled quote is SQL escaping; the stored text is O'Hare 机场.
  exec("INSERT INTO dwd_trip_activity (activity_row_id, activity_type, activity_date, end_city, start_location) VALUES "
       "('a1', 'train', '2025-03-01', '杭州', '上海虹桥'), ('a2', 'train', '2025-04-01', '北京', 'O''Hare 机场')");
  auto run = [&](std::vector<std::string> places) -> std::optional<std::string> {
    auto q = build_last_visit_query(std::move(places));
    auto st = conn_.prepare(q->sql);
    EXPECT_TRUE(st) << st.error();
    // SQLite numbers its parameters from 1, while the vector counts from 0.
    for (std::size_t i = 0; i < q->params.size(); ++i) EXPECT_TRUE(st->bind(static_cast<int>(i + 1), q->params[i]));
    // A row is expected even when no place matches, so "never visited" shows as a NULL column and
    // not as a missing row.
    EXPECT_TRUE(*st->step());
    return st->column_text(0);
  };
  EXPECT_EQ(run({"杭州"}), "2025-03-01");
  EXPECT_EQ(run({"O'Hare"}), "2025-04-01");
  // Bound as a value, this is just a place name that matches nothing. Read as SQL, its OR 1=1
  // would match the rows and a date would come back.
  EXPECT_EQ(run({"x' OR 1=1 --"}), std::nullopt);
  // One matching place is enough: 深圳 is in no row, and 上海 is found inside the start location 上海虹桥.
  EXPECT_EQ(run({"深圳", "上海"}), "2025-03-01");
}

}  // namespace
}  // namespace kvr::ai::query
