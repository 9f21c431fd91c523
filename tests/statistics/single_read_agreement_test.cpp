// The statistics read the range's fact rows once, and probe each folio's
// fact rows, where they used to run one grouped query per figure. On a
// generated warehouse with awkward rows added (NULL, text and unparseable
// amounts, empty and blob ids, one id under several lines and several times,
// deleted and archive-less tickets, dates with times, NULL dates) the new
// reads give exactly what the old statements give, sums to the last bit
// (the generated amounts do not add up to the same doubles in every order).
#include "ai/plan/dw_query.h"
#include "ai/statistics/statistics_commands.h"
#include "db/etl/etl_run.h"
#include "db/refund_flag.h"
#include "lib/test_support.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <map>

namespace kvr::ai::statistics {
namespace {

namespace seed = kvr::test::etl_seed;
using util::sqlite::Connection;

// The statements the statistics ran before, as they were but for the
// refunded trains, which count in none of them (KVR_FACT_SPENT_SQL).
struct OldReads {
  std::int64_t scope = 0, generic = 0;
  std::map<std::string, double> amounts;
  std::vector<std::pair<std::string, double>> daily;
  std::map<std::string, std::int64_t> counts;
};

// By row, so that the statements keep walking the date index they walked
// and add their amounts in the same order.
#define KVR_TEST_SPENT_ROWS \
  "rowid NOT IN (SELECT rowid FROM dwd_ticket_fact WHERE NOT " KVR_FACT_SPENT_SQL("dwd_ticket_fact") ")"

OldReads old_reads(Connection& c, const std::string& s, const std::string& e) {
  OldReads out;
  out.scope = **c.query_int64("SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 "
                              "AND biz_start_date <= ?2 AND ticket_record_id != '' AND " KVR_TEST_SPENT_ROWS,
                              s, e);
  out.generic = **c.query_int64(
      "SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date <= "
      "?2 AND line_type NOT IN ('hotel_invoice', 'hotel_folio', 'ride_hailing_invoice', 'ride_hailing_itinerary') "
      "AND " KVR_TEST_SPENT_ROWS,
      s, e);
  auto walk = [&](const char* sql, auto&& row) {
    auto st = c.prepare(sql);
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind_all(s, e));
    while (*st->step()) row(*st);
  };
  walk("SELECT line_type, COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
       "biz_start_date <= ?2 AND " KVR_TEST_SPENT_ROWS " GROUP BY line_type",
       [&](auto& st) {
         if (st.column_type(0) == SQLITE_TEXT) out.amounts[*st.column_text(0)] = *st.column_double(1);
       });
  walk("SELECT biz_start_date, COALESCE(SUM(amount), 0) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
       "biz_start_date <= ?2 AND " KVR_TEST_SPENT_ROWS " GROUP BY biz_start_date ORDER BY biz_start_date",
       [&](auto& st) {
         if (st.column_type(0) == SQLITE_TEXT) out.daily.emplace_back(*st.column_text(0), *st.column_double(1));
       });
  walk("SELECT f.line_type, COUNT(DISTINCT f.ticket_record_id) FROM dwd_ticket_fact f LEFT JOIN archive_tickets at "
       "ON at.ticket_record_id = f.ticket_record_id WHERE f.biz_start_date >= ?1 AND f.biz_start_date <= ?2 AND "
       "at.deleted_at IS NULL AND f.ticket_record_id != '' AND f.line_type IN ('flight', 'train', "
       "'ride_hailing_invoice') AND " KVR_FACT_SPENT_SQL("f") " GROUP BY f.line_type",
       [&](auto& st) { out.counts[*st.column_text(0)] = *st.column_int64(1); });
  return out;
}

std::int64_t old_hotel_nights(Connection& c, const std::string& s, const std::string& e) {
  return **c.query_int64(
      "SELECT COALESCE(SUM(CASE WHEN check_out_date IS NOT NULL AND check_in_date IS NOT NULL "
      "THEN CAST((JULIANDAY(check_out_date) - JULIANDAY(check_in_date)) AS INTEGER) ELSE 1 END), 0) "
      "FROM hotel_folios hf CROSS JOIN archive_tickets at ON hf.ticket_record_id = at.ticket_record_id "
      "WHERE at.deleted_at IS NULL AND ((hf.check_in_date >= ?1 AND hf.check_in_date <= ?2) OR at.ticket_record_id IN "
      "(SELECT ticket_record_id FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND biz_start_date <= ?2))",
      s, e);
}

TEST(SingleReadAgreement, FactTotalsAndHotelNightsMatchTheGroupedStatements) {
  kvr::test::TempDir dir;
  auto m = seed::open_seed_database(dir / "kvr.db");
  ASSERT_TRUE(m) << m.error();
  auto g = (*m)->connection().lock();
  Connection& c = *g;
  ASSERT_TRUE(seed::generate_ticket_mix(c, seed::TicketMix{1500, 7}));
  ASSERT_TRUE(db::etl::run_full_statistics_etl(c, nullptr));

  // Awkward fact rows next to the generated ones.
  int n = 0;
  auto fact = [&](seed::Value id, seed::Value line, seed::Value biz, seed::Value amount) {
    const std::string row = "odd-" + std::to_string(++n);
    auto r = seed::insert_row(c, "dwd_ticket_fact",
                              {{"dwd_row_id", row}, {"ticket_record_id", id}, {"line_type", line},
                               {"source_table", "t"}, {"source_id", row}, {"biz_start_date", biz}, {"amount", amount}});
    ASSERT_TRUE(r) << r.error();
  };
  ASSERT_TRUE(seed::add_ticket(c, "odd-deleted", "机票", nullptr, "2024-05-01 00:00:00"));
  ASSERT_TRUE(seed::add_ticket(c, "odd-live", "火车票"));
  for (const char* line : {"flight", "train", "ride_hailing_invoice", "dining_invoice", "hotel_invoice"}) {
    fact("", line, "2024-03-01", 10.1);             // empty id
    fact("odd-deleted", line, "2024-03-02", 0.7);   // deleted archive ticket
    fact("odd-live", line, "2024-03-02", nullptr);  // NULL amount
    fact("odd-none", line, "2024-03-03", "12.5");   // no archive row; text amount
    fact("odd-none", line, "2024-03-03", "n/a");    // the same id twice; unparseable amount
    fact("odd-time", line, "2024-06-30 08:15:00", 3.3);  // a date with a time, past a bare end day
    fact("odd-null", line, nullptr, 1.0);            // no business date
  }
  ASSERT_TRUE(c.execute("INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, "
                        "source_id, biz_start_date, amount) VALUES ('odd-blob', x'6f64642d6c697665', 'train', 't', "
                        "'b', '2024-03-04', 0.1), ('odd-blob-line', 'odd-bl', x'74', 't', 'c', '2024-03-04', 0.2)"));
  // A folio whose own check-in is outside the range, only its ticket's fact
  // row is inside; and one of a deleted ticket.
  ASSERT_TRUE(seed::add_ticket(c, "odd-folio", "酒店水单"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_folios", {{"folio_id", "odd-fo-1"}, {"ticket_record_id", "odd-folio"},
                                                   {"check_in_date", "2022-01-01"}, {"check_out_date", "2022-01-04"}}));
  fact("odd-folio", "hotel_folio", "2024-03-05", 1.0);
  ASSERT_TRUE(seed::insert_row(c, "hotel_folios", {{"folio_id", "odd-fo-2"}, {"ticket_record_id", "odd-deleted"},
                                                   {"check_in_date", "2024-03-01"}, {"check_out_date", "2024-03-03"}}));

  const std::vector<std::pair<std::string, std::string>> ranges{
      {"1970-01-01", "2099-12-31"}, {"2024-01-01", "2024-06-30"}, {"2024-03-02", "2024-03-03"},
      {"2023-01-01", "2023-12-31"}, {"2030-01-01", "2030-12-31"}};
  for (const auto& [s, e] : ranges) {
    SCOPED_TRACE(s + ".." + e);
    const OldReads want = old_reads(c, s, e);
    auto got = plan::read_fact_range_totals(c, s, e);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->distinct_tickets, want.scope);
    EXPECT_EQ(got->ticket_list_fact_tickets, want.generic);
    // Exact equality: the same doubles, added in the same order.
    const std::map<std::string, double> amounts(got->line_amounts.begin(), got->line_amounts.end());
    EXPECT_EQ(amounts, want.amounts);
    EXPECT_EQ(got->daily_amounts, want.daily);
    const std::map<std::string, std::int64_t> counts(got->live_line_tickets.begin(), got->live_line_tickets.end());
    EXPECT_EQ(counts, want.counts);
    auto nights = calculate_hotel_nights(c, s, e, std::nullopt);
    ASSERT_TRUE(nights) << nights.error();
    EXPECT_EQ(*nights, old_hotel_nights(c, s, e));
  }
  // Without the partial index of deleted ids the deleted tickets are read
  // the plain way, with the same counts.
  ASSERT_TRUE(c.exec("DROP INDEX idx_archive_tickets_deleted_ids"));
  auto all = plan::read_fact_range_totals(c, "1970-01-01", "2099-12-31");
  ASSERT_TRUE(all);
  const std::map<std::string, std::int64_t> counts(all->live_line_tickets.begin(), all->live_line_tickets.end());
  EXPECT_EQ(counts, old_reads(c, "1970-01-01", "2099-12-31").counts);
  EXPECT_GT(all->line_amounts.size(), 4u);
}

}  // namespace
}  // namespace kvr::ai::statistics
