#include "date_utils/day_month.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvr::date_utils {
namespace {

using std::chrono::year_month_day;

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// Flight invoices are issued at or after travel (an agency may bill a month's
// flights weeks later, or a refund-and-rebook months later), at most a few
// days before it: a day and month takes the latest year that puts it no later
// than 30 days after the invoice.
TEST(DayMonthDate, TakesTheLatestYearNoLaterThanAMonthAfterTheInvoice) {
  struct Case {
    const char* text;
    year_month_day document;
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {"15APR", ymd(2024, 4, 10), "2024-04-15"},
      {" 5apr ", ymd(2024, 4, 10), "2024-04-05"},
      {"12MAR", ymd(2024, 3, 12), "2024-03-12"},
      {"15APR", ymd(2025, 4, 17), "2025-04-15"},
      // Issued long after the flight: still the flight's own year.
      {"15APR", ymd(2025, 10, 20), "2025-04-15"},
      {"15APR", ymd(2025, 11, 30), "2025-04-15"},
      {"10FEB", ymd(2025, 12, 20), "2025-02-10"},
      {"15JAN", ymd(2024, 7, 10), "2024-01-15"},
      {"20DEC", ymd(2024, 6, 25), "2023-12-20"},
      {"01JUL", ymd(2025, 6, 30), "2025-07-01"},
      // Up to 30 days ahead of the invoice, and no further.
      {"20MAY", ymd(2025, 4, 20), "2025-05-20"},
      {"21MAY", ymd(2025, 4, 20), "2024-05-21"},
      {"31MAR", ymd(2025, 3, 1), "2025-03-31"},
      // The turn of the year both ways.
      {"28DEC", ymd(2026, 1, 3), "2025-12-28"},
      {"28DEC", ymd(2026, 1, 5), "2025-12-28"},
      {"31DEC", ymd(2026, 2, 15), "2025-12-31"},
      {"03JAN", ymd(2025, 12, 20), "2026-01-03"},
      {"05JAN", ymd(2025, 12, 20), "2026-01-05"},
      {"19JAN", ymd(2025, 12, 20), "2026-01-19"},
      {"20JAN", ymd(2025, 12, 20), "2025-01-20"},
      {"02JAN", ymd(2026, 1, 5), "2026-01-02"},
      {"29FEB", ymd(2024, 3, 1), "2024-02-29"},
      {"29FEB", ymd(2025, 3, 1), "2024-02-29"},
      {"29FEB", ymd(2023, 2, 1), std::nullopt},
      {"31APR", ymd(2024, 4, 10), std::nullopt},
      // Not a day and month alone.
      {"15APR24", ymd(2024, 4, 10), std::nullopt},
      {"15APRIL", ymd(2024, 4, 10), std::nullopt},
      {"APR15", ymd(2024, 4, 10), std::nullopt},
      {"123APR", ymd(2024, 4, 10), std::nullopt},
      {"15/04", ymd(2024, 4, 10), std::nullopt},
      {"", ymd(2024, 4, 10), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(complete_day_month(c.text, c.document), c.date)
        << c.text << " " << static_cast<int>(c.document.year()) << "-" << static_cast<unsigned>(c.document.month())
        << "-" << static_cast<unsigned>(c.document.day());
}

// A flight's stored day and its invoice date as rows hold them, every reader's
// one reading: the departure in whatever form it is written, a day and month
// placed by the invoice date in whatever form that is written.
TEST(DayMonthDate, AFlightsDayReadsOneWayWhateverItsFormAndTheInvoices) {
  // 2025-06-01 12:00 UTC: two-digit years read near 2025.
  util::Clock::set(util::Clock::time_point(std::chrono::seconds(1748779200)));
  struct Case {
    const char* text;
    std::optional<std::string> invoice_date;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {"15APR", "2025-04-17", "2025-04-15"},
      {"28DEC", "2026-01-05", "2025-12-28"},
      {"02JAN", "2026-01-05", "2026-01-02"},
      // The invoice date in every written form, with or without its time.
      {"15APR", "2025-04-17 10:00:00", "2025-04-15"},
      {"15APR", "2025-04-17T10:00:00", "2025-04-15"},
      {"15APR", "2025/04/17", "2025-04-15"},
      {"15APR", "2025/4/17 9:05", "2025-04-15"},
      {"15APR", "2025年04月17日", "2025-04-15"},
      {"15APR", "2025年4月17日 10:00", "2025-04-15"},
      {"15APR", "2025年4月17日10:00", "2025-04-15"},
      {"15APR", "20250417", "2025-04-15"},
      {"15APR", "17-APR-2025", "2025-04-15"},
      {"15APR", "17APR25", "2025-04-15"},
      {"15APR", "2025.04.17", "2025-04-15"},
      {"15APR", "2025-10-20 08:00:00", "2025-04-15"},
      {"10FEB", "2025/12/20", "2025-02-10"},
      {"03JAN", "2025年12月20日", "2026-01-03"},
      // A full departure date wins over the invoice's, in every written form.
      {"15APR2025", "2025-04-17", "2025-04-15"},
      {"15APR25", "2025-04-17", "2025-04-15"},
      {"28DEC2025", "2026-01-05", "2025-12-28"},
      {"15apr2025", std::nullopt, "2025-04-15"},
      {" 15APR2025 ", "no date", "2025-04-15"},
      {"15-APR-2025", "2025-10-20", "2025-04-15"},
      {"15-Apr-25", std::nullopt, "2025-04-15"},
      {"15 APR 2025", std::nullopt, "2025-04-15"},
      {"2025-04-15", "2025-04-17", "2025-04-15"},
      {"2025-4-5", std::nullopt, "2025-04-05"},
      {"2025/04/15", std::nullopt, "2025-04-15"},
      {"2025-04-15 08:30", std::nullopt, "2025-04-15"},
      {"2025年4月15日", std::nullopt, "2025-04-15"},
      {"2025年4月15日08:30", std::nullopt, "2025-04-15"},
      {"20250415", std::nullopt, "2025-04-15"},
      {"15/04/2025", std::nullopt, "2025-04-15"},
      {"04/15/2025", std::nullopt, "2025-04-15"},
      {"15-04-25", std::nullopt, "2025-04-15"},
      // A time after the day, in 时/分 or clock form; a day and month with
      // its time still takes its year by the invoice.
      {"2025年07月24日18时00分", "2025-07-26", "2025-07-24"},
      {"2025年7月24日 18时00分", std::nullopt, "2025-07-24"},
      {"2025年7月24日18时", std::nullopt, "2025-07-24"},
      {"2025年7月24日 9时5分", std::nullopt, "2025-07-24"},
      {"2025-07-24 18时00分", std::nullopt, "2025-07-24"},
      {"09AUG 10:30", "2025-08-20", "2025-08-09"},
      {"09AUG  10:30", "2025-08-20", "2025-08-09"},
      {"09aug 9:05", "2025-08-20", "2025-08-09"},
      {"09AUG 10时30分", "2025-08-20", "2025-08-09"},
      {"28DEC 23:10", "2026-01-05", "2025-12-28"},
      {"03JAN 07:00", "2025-12-20", "2026-01-03"},
      {"09AUG25 10:30", "2025-08-20", "2025-08-09"},
      {"09AUG 10:30", std::nullopt, std::nullopt},
      {"09AUG 1030", "2025-08-20", std::nullopt},
      {"09AUG 2025", "2025-08-20", std::nullopt},
      {"09AUG next", "2025-08-20", std::nullopt},
      {"09AUG10:30", "2025-08-20", std::nullopt},
      // Other written forms of the same flights: a Chinese day and month
      // placed by the invoice, a day of the week, an English month first.
      {"07月24日 18:00", "2025-07-26", "2025-07-24"},
      {"7月24日", "2025-07-26", "2025-07-24"},
      {"7月24日", "2025-07-26 10:00:00", "2025-07-24"},
      {"12月28日 23:10", "2026-01-05", "2025-12-28"},
      {"1月3日", "2025-12-20", "2026-01-03"},
      {"7月24日星期四", "2025-07-26", "2025-07-24"},
      {"7月24日 周四 18:00", "2025-07-26", "2025-07-24"},
      {"7月24号 18:00", "2025-07-26", "2025-07-24"},
      {"2025年8月9日 星期六 10:30", "2025-08-20", "2025-08-09"},
      {"2025年8月9日星期六 10:30", std::nullopt, "2025-08-09"},
      {"2025-07-24 周四 18:00", std::nullopt, "2025-07-24"},
      {"2025-07-24(周四) 18:00", std::nullopt, "2025-07-24"},
      {"2025-07-24（周四）", std::nullopt, "2025-07-24"},
      {"Jul 24, 2025", "2025-08-20", "2025-07-24"},
      {"Jul 24, 2025 18:00", std::nullopt, "2025-07-24"},
      {"July 24 2025", std::nullopt, "2025-07-24"},
      {"Jul 24,2025", std::nullopt, "2025-07-24"},
      {"Sept 3, 2025", std::nullopt, "2025-09-03"},
      {"sep. 3, 2025", std::nullopt, "2025-09-03"},
      {"2025-07-24 礼拜四", std::nullopt, "2025-07-24"},
      {"Jul 242025", std::nullopt, std::nullopt},
      {"7月24日", std::nullopt, std::nullopt},
      {"7月32日", "2025-07-26", std::nullopt},
      {"13月2日", "2025-07-26", std::nullopt},
      {"7月24", "2025-07-26", std::nullopt},
      {"7月24日 next", "2025-07-26", std::nullopt},
      {"7月24日 周八", "2025-07-26", std::nullopt},
      {"2025-07-24 周四x", std::nullopt, std::nullopt},
      {"2025-07-24 周", std::nullopt, std::nullopt},
      {"2025-07-24(周四", std::nullopt, std::nullopt},
      {"Jul 24 2025x", std::nullopt, std::nullopt},
      {"Jul24, 2025", std::nullopt, std::nullopt},
      {"Jux 24, 2025", std::nullopt, std::nullopt},
      {"Jul 24, 25", std::nullopt, std::nullopt},
      {"Jul 31, 2025", std::nullopt, "2025-07-31"},
      {"Feb 30, 2025", std::nullopt, std::nullopt},
      {"2025年7月24日18", std::nullopt, std::nullopt},
      {"2025年7月24日时", std::nullopt, std::nullopt},
      {"2025年7月24日18分", std::nullopt, std::nullopt},
      // Nothing to place a day and month by, or no day at all.
      {"15APR", std::nullopt, std::nullopt},
      {"15APR", "unknown", std::nullopt},
      {"15APR", "2025-13-01", std::nullopt},
      {"29FEB2025", "2025-04-17", std::nullopt},
      {"31APR2025", std::nullopt, std::nullopt},
      {"15APR202", "2025-04-17", std::nullopt},
      {"2025-02-30", "2025-04-17", std::nullopt},
      {"15--APR-2025", "2025-04-17", std::nullopt},
      {"15-APR/2025", "2025-04-17", std::nullopt},
      {"", "2025-04-17", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(document_day(c.text, c.invoice_date), c.day) << c.text << " " << c.invoice_date.value_or("-");
  util::Clock::set(std::nullopt);
}

// A flight's month and day, whatever year its text writes or leaves out:
// the printed 08APR and a stored 2026-04-08 read alike, with no document
// date needed.
TEST(DayMonthDate, AMonthAndDayReadAlikeWithOrWithoutTheYear) {
  struct Case {
    const char* text;
    std::optional<std::string> month_day;
  };
  const Case cases[] = {
      {"08APR", "04-08"},        {"2026-04-08", "04-08"},     {"08APR26", "04-08"},
      {"8apr2026", "04-08"},     {"09AUG 10:30", "08-09"},    {"2026年4月8日", "04-08"},
      {"04月08日 18:00", "04-08"}, {"2026-04-08 08:15", "04-08"}, {"29FEB", "02-29"},
      {"30FEB", std::nullopt},   {"Y", std::nullopt},         {"0800", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(date_utils::document_month_day(c.text), c.month_day) << c.text;
}

TEST(DayMonthDate, FullDatesOfADocument) {
  // 2025-06-01 12:00 UTC: two-digit years read near 2025.
  util::Clock::set(util::Clock::time_point(std::chrono::seconds(1748779200)));
  struct Case {
    const char* word;
    std::optional<year_month_day> day;
  };
  const Case cases[] = {
      {"2024/04/10", ymd(2024, 4, 10)},
      {"2024-4-1", ymd(2024, 4, 1)},
      {"10APR24", ymd(2024, 4, 10)},
      {"10apr2024", ymd(2024, 4, 10)},
      {"2024.04.10", ymd(2024, 4, 10)},
      {"2024年4月10日", ymd(2024, 4, 10)},
      {"2024年4月10", ymd(2024, 4, 10)},
      {"20240410", ymd(2024, 4, 10)},
      {"10/04/2024", ymd(2024, 4, 10)},
      {"10.04.2024", ymd(2024, 4, 10)},
      {"04/30/2024", ymd(2024, 4, 30)},
      {"10-04-24", ymd(2024, 4, 10)},
      {"10-APR-2024", ymd(2024, 4, 10)},
      {"10/Apr/2024", ymd(2024, 4, 10)},
      {"10 Apr 2024", ymd(2024, 4, 10)},
      {"2024-04-10 23:59:59", ymd(2024, 4, 10)},
      {"2024-04-10T08:00", ymd(2024, 4, 10)},
      {"2024-04-10  8:00", ymd(2024, 4, 10)},
      {"2024年4月10日8:00", ymd(2024, 4, 10)},
      {"2024年4月10日8时", ymd(2024, 4, 10)},
      {"2024年04月10日08时30分", ymd(2024, 4, 10)},
      {"2024年4月10日 8时30分", ymd(2024, 4, 10)},
      {"2024-04-10 08时30分", ymd(2024, 4, 10)},
      {"2024/04/10 8时", ymd(2024, 4, 10)},
      {"10APR2024 08时30分", ymd(2024, 4, 10)},
      {"2024年4月10日8时30", std::nullopt},
      {"2024年4月10日8时30秒", std::nullopt},
      {"2024年4月10日123时", std::nullopt},
      {"2024-04-10 8时x", std::nullopt},
      {"2024年4月1008:00", std::nullopt},
      {"2024年4月10日next", std::nullopt},
      {"2024/02/30", std::nullopt},
      {"2024/04", std::nullopt},
      {"2024-04/10", std::nullopt},
      {"2024-04-10x", std::nullopt},
      {"2024-04-10 next", std::nullopt},
      {"2024-04-100", std::nullopt},
      {"202404101", std::nullopt},
      {"20241301", std::nullopt},
      {"10/13/2024", ymd(2024, 10, 13)},
      {"13/13/2024", std::nullopt},
      {"10-APR2024", std::nullopt},
      {"15APR", std::nullopt},
      {"15", std::nullopt},
      {"781-1234567890", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_full_date(c.word), c.day) << c.word;
  util::Clock::set(std::nullopt);
}

}  // namespace
}  // namespace kvr::date_utils
