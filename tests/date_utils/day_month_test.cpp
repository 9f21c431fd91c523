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

TEST(DayMonthDate, TakesTheYearOfTheDocumentNearestItsDate) {
  struct Case {
    const char* text;
    year_month_day document;
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {"15APR", ymd(2024, 4, 10), "2024-04-15"},
      {" 5apr ", ymd(2024, 4, 10), "2024-04-05"},
      {"12MAR", ymd(2024, 3, 12), "2024-03-12"},
      // The turn of the year: an invoice of early January for a late December
      // flight, and one of late December for a flight in early January.
      {"28DEC", ymd(2026, 1, 3), "2025-12-28"},
      {"05JAN", ymd(2025, 12, 20), "2026-01-05"},
      // Half a year either way stays in the document's year.
      {"15JAN", ymd(2024, 7, 10), "2024-01-15"},
      {"20DEC", ymd(2024, 6, 25), "2024-12-20"},
      {"29FEB", ymd(2024, 3, 1), "2024-02-29"},
      {"29FEB", ymd(2025, 3, 1), std::nullopt},
      {"31APR", ymd(2024, 4, 10), std::nullopt},
      // Not a day and month alone.
      {"15APR24", ymd(2024, 4, 10), std::nullopt},
      {"15APRIL", ymd(2024, 4, 10), std::nullopt},
      {"APR15", ymd(2024, 4, 10), std::nullopt},
      {"123APR", ymd(2024, 4, 10), std::nullopt},
      {"15/04", ymd(2024, 4, 10), std::nullopt},
      {"", ymd(2024, 4, 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(date_in_document_year(c.text, c.document), c.date) << c.text;
}

TEST(DayMonthDate, ADayOfAnInvoiceTakesItsOwnYearElseTheInvoiceYear) {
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
      // A year of its own wins over the invoice's, also without an invoice date.
      {"15APR2025", "2025-04-17", "2025-04-15"},
      {"15APR25", "2025-04-17", "2025-04-15"},
      {"28DEC2025", "2026-01-05", "2025-12-28"},
      {"15apr2025", std::nullopt, "2025-04-15"},
      {" 15APR2025 ", "no date", "2025-04-15"},
      // Without any year nothing is guessed.
      {"15APR", std::nullopt, std::nullopt},
      {"15APR", "2025/04/17", std::nullopt},
      {"29FEB2025", "2025-04-17", std::nullopt},
      {"31APR2025", std::nullopt, std::nullopt},
      {"15APR202", "2025-04-17", std::nullopt},
      {"2025-04-15", "2025-04-17", std::nullopt},
      {"", "2025-04-17", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(day_month_in_document(c.text, c.invoice_date), c.day) << c.text << " " << c.invoice_date.value_or("-");
  util::Clock::set(std::nullopt);
}

TEST(DayMonthDate, FullDatesOfADocument) {
  // 2025-06-01 12:00 UTC: two-digit years read near 2025.
  util::Clock::set(util::Clock::time_point(std::chrono::seconds(1748779200)));
  struct Case {
    const char* word;
    std::optional<year_month_day> day;
  };
  const Case cases[] = {
      {"2024/04/10", ymd(2024, 4, 10)}, {"2024-4-1", ymd(2024, 4, 1)}, {"10APR24", ymd(2024, 4, 10)},
      {"10apr2024", ymd(2024, 4, 10)},  {"2024/02/30", std::nullopt},  {"2024/04", std::nullopt},
      {"2024-04/10", std::nullopt},     {"15APR", std::nullopt},       {"15", std::nullopt},
      {"781-1234567890", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_full_date(c.word), c.day) << c.word;
  util::Clock::set(std::nullopt);
}

}  // namespace
}  // namespace kvr::date_utils
