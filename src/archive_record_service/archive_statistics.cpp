/*
 * Counts archive runs, mails and ticket names with four fixed queries over four time windows. A
 * window starts as day offsets from today, becomes local dates through the C calendar functions
 * and ends as a pair of UTC strings bound to ?1 and ?2. A table of steps pairs each result field
 * with its query and window, and one loop fills the fields. Every query applies the window to the
 * creation time of the run, not of the mail or ticket.
 */
#include "archive_record_service/archive_statistics.h"

#include "archive_record_service/row_fields.h"
#include "util/clock.h"

#include <ctime>

namespace kvr::archive_record_service {

namespace {

// The local calendar date `offset` days from today.
std::tm local_day(int offset) {
  std::time_t now = std::chrono::system_clock::to_time_t(util::Clock::now());
  std::tm t{};
  localtime_r(&now, &t);
  // May leave the month's range: on 1 March an offset of -1 gives day 0, which mktime turns into
  // the last day of February.
  t.tm_mday += offset;
  t.tm_hour = 12;  // midday: a DST change cannot move the date
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  std::time_t normalised = std::mktime(&t);
  localtime_r(&normalised, &t);
  return t;
}

// UTC text of a local date at the given wall-clock time.
std::string utc_text_of_local(std::tm day, int hour, int minute, int second) {
  day.tm_hour = hour;
  day.tm_min = minute;
  day.tm_sec = second;
  // The flag carried over from midday can be wrong for this hour on a day when DST changes, so
  // mktime works it out again.
  day.tm_isdst = -1;
  std::time_t instant = std::mktime(&day);
  return util::Clock::format_utc(std::chrono::system_clock::from_time_t(instant), "%Y-%m-%d %H:%M:%S");
}

// tm_wday counts from Sunday as 0, so Monday gives (1 + 6) % 7 = 0 and Sunday (0 + 6) % 7 = 6.
int weekday_from_monday() {
  std::tm today = local_day(0);
  return (today.tm_wday + 6) % 7;
}

RowResult<std::int32_t> count_in(Connection& conn, const char* sql, const std::pair<std::string, std::string>& w) {
  auto n = conn.query_int64(sql, w.first, w.second);
  if (!n) return std::unexpected(n.error());
  return static_cast<std::int32_t>(n->value_or(0));
}

// Both bounds are inclusive and compared as text, which follows time order because year to second
// stand in fixed-width fields.
constexpr const char* kRuns =
    "SELECT COUNT(*) FROM archive_records WHERE deleted_at IS NULL AND created_at >= ?1 AND created_at <= ?2";
// DISTINCT counts a mail once even when several runs in the window hold the same email_uid.
constexpr const char* kMails =
    "SELECT COUNT(DISTINCT ae.email_uid) FROM archive_emails ae "
    "INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id "
    "INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id "
    "WHERE ae.deleted_at IS NULL AND ar.deleted_at IS NULL AND ar.created_at >= ?1 AND ar.created_at <= ?2";
constexpr const char* kMailsWithTickets =
    "SELECT COUNT(DISTINCT ae.email_uid) FROM archive_emails ae "
    "INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id "
    "INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id "
    "WHERE ae.deleted_at IS NULL AND ar.deleted_at IS NULL AND ae.ticket_type IS NOT NULL "
    "AND ar.created_at >= ?1 AND ar.created_at <= ?2";
// Counts different names, not rows: two tickets sharing a ticket_name add one.
constexpr const char* kTicketFiles =
    "SELECT COUNT(DISTINCT at.ticket_name) FROM archive_tickets at "
    "INNER JOIN archive_emails ae ON at.email_record_id = ae.email_record_id "
    "INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id "
    "INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id "
    "WHERE at.deleted_at IS NULL AND ar.deleted_at IS NULL AND ar.created_at >= ?1 AND ar.created_at <= ?2";

}  // namespace

// At UTC+8 the local day 10 May becomes 9 May 16:00:00 to 10 May 15:59:59. Ending at 23:59:59
// leaves no gap before the next day, as the text holds whole seconds.
std::pair<std::string, std::string> utc_bounds_of_local_days(int first_day_offset, int last_day_offset) {
  return {utc_text_of_local(local_day(first_day_offset), 0, 0, 0),
          utc_text_of_local(local_day(last_day_offset), 23, 59, 59)};
}

StoreResult<ArchiveTrendStatistics> get_archive_trend_statistics() {
  // created_at holds UTC (CURRENT_TIMESTAMP), so the local day windows are
  // turned into UTC bounds; comparing local bounds with UTC text would count
  // the runs of the first hours of a local day for the day before.
  return run_store_operation("获取归档趋势统计失败: ", [&](Connection& conn) -> RowResult<ArchiveTrendStatistics> {
    const int weekday = weekday_from_monday();
    const auto today = utc_bounds_of_local_days(0, 0);
    const auto yesterday = utc_bounds_of_local_days(-1, -1);
    const auto this_week = utc_bounds_of_local_days(-weekday, 0);
    // On a Wednesday weekday is 2, so this week spans -2 to 0 and last week -9 to -3, Monday to
    // Sunday.
    const auto last_week = utc_bounds_of_local_days(-weekday - 7, -weekday - 1);

    ArchiveTrendStatistics s;
    struct Step {
      std::int32_t* out;
      const char* sql;
      const std::pair<std::string, std::string>* window;
    };
    // The steps point into s and the windows above, so those must outlive the loop.
    const Step steps[] = {
        {&s.today_records, kRuns, &today},
        {&s.yesterday_records, kRuns, &yesterday},
        {&s.this_week_records, kRuns, &this_week},
        {&s.last_week_records, kRuns, &last_week},
        {&s.today_emails, kMails, &today},
        {&s.yesterday_emails, kMails, &yesterday},
        {&s.today_tickets, kMailsWithTickets, &today},
        {&s.yesterday_tickets, kMailsWithTickets, &yesterday},
        {&s.today_attachments, kTicketFiles, &today},
        {&s.yesterday_attachments, kTicketFiles, &yesterday},
    };
    for (const Step& step : steps) {
      auto n = count_in(conn, step.sql, *step.window);
      // The first failing count ends the operation, and the fields already filled are dropped with
      // s.
      if (!n) return std::unexpected(n.error());
      *step.out = *n;
    }
    return s;
  });
}

nlohmann::ordered_json to_json(const ArchiveTrendStatistics& s) {
  nlohmann::ordered_json j;
  j["today_records"] = s.today_records;
  j["yesterday_records"] = s.yesterday_records;
  j["this_week_records"] = s.this_week_records;
  j["last_week_records"] = s.last_week_records;
  j["today_emails"] = s.today_emails;
  j["yesterday_emails"] = s.yesterday_emails;
  j["today_tickets"] = s.today_tickets;
  j["yesterday_tickets"] = s.yesterday_tickets;
  j["today_attachments"] = s.today_attachments;
  j["yesterday_attachments"] = s.yesterday_attachments;
  return j;
}

}  // namespace kvr::archive_record_service
