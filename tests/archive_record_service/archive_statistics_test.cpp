// Archive trend counts across local day and week boundaries.
#include "archive_record_service/archive_statistics.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

namespace kvr::archive_record_service {
namespace {

class ArchiveStatisticsTest : public test::StoreTest {
 protected:
  // A run whose stored created_at (UTC, as the column default writes it) is
  // `utc`; answers its detail id.
  std::string run_created_at(const std::string& utc) {
    std::string run = seed_run();
    exec("UPDATE archive_records SET created_at = '" + utc + "' WHERE archive_id = '" + run + "'");
    return last_detail_;
  }
  void mail(const std::string& detail, const std::string& uid, std::optional<std::string> type,
            const std::string& ticket_name = "") {
    auto m = upsert_archive_email(detail, "srv-" + detail, uid, "s", {}, "a", "t", type, 1);
    ASSERT_TRUE(m) << m.error();
    if (!ticket_name.empty()) ASSERT_TRUE(save_archive_ticket(m->email_record_id, ticket_name, "火车票", ""));
  }
};

TEST_F(ArchiveStatisticsTest, EmptyDatabaseGivesZeros) {
  auto s = get_archive_trend_statistics();
  ASSERT_TRUE(s) << s.error();
  auto j = to_json(*s);
  ASSERT_EQ(j.size(), 10u);
  EXPECT_EQ(j.begin().key(), "today_records");
  for (auto& [k, v] : j.items()) EXPECT_EQ(v, 0) << k;
}

TEST_F(ArchiveStatisticsTest, LocalDaysDecideAlthoughCreatedAtIsUtc) {
  test::ScopedTimeZone tz("Asia/Shanghai");  // UTC+8
  // Wednesday 2024-03-06 01:00 local.
  util::Clock::set(test::utc_instant("2024-03-05 17:00:00"));

  std::string today_early = run_created_at("2024-03-05 16:30:00");     // 00:30 local today
  run_created_at("2024-03-06 15:59:59");                               // 23:59:59 local today (inclusive)
  run_created_at("2024-03-06 16:00:00");                               // tomorrow 00:00 local
  std::string yesterday_late = run_created_at("2024-03-05 15:59:59");  // 23:59:59 local yesterday
  run_created_at("2024-03-03 16:00:00");                               // Monday 00:00 local: this week
  run_created_at("2024-03-03 15:59:59");                               // Sunday: last week
  run_created_at("2024-02-25 16:00:00");                               // last Monday 00:00 local
  run_created_at("2024-02-25 15:59:59");                               // two weeks ago
  std::string deleted = run_created_at("2024-03-05 17:00:00");
  exec(
      "UPDATE archive_records SET deleted_at = CURRENT_TIMESTAMP WHERE archive_id = "
      "(SELECT archive_id FROM archive_details WHERE detail_id = '" +
      deleted + "')");

  mail(today_early, "u1", std::string("火车票"), "a.pdf");
  mail(today_early, "u2", std::nullopt, "a.pdf");  // same ticket name counts once
  mail(yesterday_late, "u1", std::string("火车票"), "b.pdf");
  mail(yesterday_late, "u3", std::nullopt);
  mail(deleted, "u9", std::string("火车票"), "z.pdf");  // a deleted run counts nowhere

  auto s = get_archive_trend_statistics();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->today_records, 2);
  EXPECT_EQ(s->yesterday_records, 1);
  EXPECT_EQ(s->this_week_records, 4);  // Monday 00:00 .. today
  EXPECT_EQ(s->last_week_records, 2);  // last Monday 00:00 .. Sunday 23:59:59
  EXPECT_EQ(s->today_emails, 2);
  EXPECT_EQ(s->today_tickets, 1);
  EXPECT_EQ(s->today_attachments, 1);
  EXPECT_EQ(s->yesterday_emails, 2);
  EXPECT_EQ(s->yesterday_tickets, 1);
  EXPECT_EQ(s->yesterday_attachments, 1);
}

TEST_F(ArchiveStatisticsTest, WeekWindowsFollowTheWeekday) {
  test::ScopedTimeZone tz("Asia/Shanghai");
  run_created_at("2024-03-03 15:00:00");  // Sunday 2024-03-03 23:00 local
  run_created_at("2024-03-04 01:00:00");  // Monday 2024-03-04 09:00 local
  run_created_at("2024-03-10 01:00:00");  // Sunday 2024-03-10 09:00 local

  // On Monday the week is today alone; yesterday belongs to last week.
  util::Clock::set(test::utc_instant("2024-03-04 02:00:00"));
  auto monday = get_archive_trend_statistics();
  ASSERT_TRUE(monday) << monday.error();
  EXPECT_EQ(monday->this_week_records, monday->today_records);
  EXPECT_EQ(monday->this_week_records, 1);
  EXPECT_EQ(monday->yesterday_records, 1);
  EXPECT_EQ(monday->last_week_records, 1);

  // On Sunday the week spans Monday to Sunday.
  util::Clock::set(test::utc_instant("2024-03-10 02:00:00"));
  auto sunday = get_archive_trend_statistics();
  ASSERT_TRUE(sunday);
  EXPECT_EQ(sunday->this_week_records, 2);
  EXPECT_EQ(sunday->last_week_records, 1);
}

}  // namespace
}  // namespace kvr::archive_record_service
