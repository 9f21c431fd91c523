// The per-type queries let the statement skip OCR texts that cannot hold a
// date in the range, and walk the ticket-type index. Both must leave the
// answer as it was: the same rows in the same order as the statement that
// read every live ticket with an OCR text and tested its first date here,
// over the edge forms of stored and OCR dates and over ties in the order.
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/data_retrieval/ticket_queries.h"
#include "retrieval_fixture.h"

#include <string>
#include <vector>

namespace kvr::ai::data_retrieval {
namespace {

using test::retrieval::add_ticket;
using test::retrieval::insert_row;
using etl_value = test::etl_seed::Value;

// The train query as it read before: every live train ticket with its own
// date in the range or with any OCR text, newest first, ties in the order of
// the deleted/created index; the date test done afterwards.
constexpr const char* kEarlierTrainQuery =
    "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, at.created_at, tt.train_number, "
    "tt.departure_station, tt.arrival_station, tt.departure_date, tt.departure_time, tt.arrival_time, "
    "tt.passenger_name, tt.seat_type, tt.seat_number, tt.total_amount FROM archive_tickets at "
    "LEFT JOIN train_tickets tt ON at.ticket_record_id = tt.ticket_record_id AND tt.deleted_at IS NULL "
    "WHERE at.deleted_at IS NULL AND at.ticket_type IN ('火车票', 'train_ticket')";

class OcrRangeCandidatesTest : public test::retrieval::RetrievalDb {
 protected:
  int n_ = 0;
  void train(etl_value departure, etl_value ocr, std::string created = "2024-01-01 09:00:00",
             const char* type = "火车票") {
    const std::string id = "t" + std::to_string(n_++);
    ASSERT_TRUE(add_ticket(conn(), id, type, ocr, nullptr, created));
    ASSERT_TRUE(insert_row(conn(), "train_tickets",
                           {{"ticket_id", "r" + id}, {"ticket_record_id", id}, {"departure_date", departure}}));
  }

  std::vector<std::string> earlier(const RetrievalSlots& slots) {
    std::string sql = kEarlierTrainQuery;
    if (slots.time)
      sql += " AND tt.departure_date IS NOT NULL AND ((tt.departure_date >= ?1 AND tt.departure_date <= ?2) OR "
             "at.ocr_content IS NOT NULL)";
    sql += " ORDER BY COALESCE(tt.departure_date, at.created_at) DESC";
    if (!slots.time) sql += " LIMIT 100";
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (slots.time) {
      EXPECT_TRUE(st->bind(1, slots.time->first));
      EXPECT_TRUE(st->bind(2, slots.time->second));
    }
    std::vector<std::string> out;
    frame::TextRow row(15);
    while (out.size() < 100) {
      auto has = st->step();
      if (!has || !*has) break;
      if (!frame::read_text_row(*st, row, 3)) continue;
      if (slots.time && !(row[8] && (frame::in_range(*row[8], *slots.time) || frame::ocr_in_range(row[3], *slots.time))))
        continue;
      out.push_back(*row[0]);
    }
    return out;
  }

  static std::vector<std::string> now(const QueryOutcome& r) {
    std::vector<std::string> out;
    if (r)
      for (const auto& o : r->data) out.push_back(o["ticket_record_id"].get<std::string>());
    return out;
  }
};

TEST_F(OcrRangeCandidatesTest, SameRowsInTheSameOrderAsReadingEveryOcrText) {
  // Own dates at and around the edges, in other forms, absent, of other types.
  train("2024-03-01", nullptr);
  train("2024-03-31", nullptr);
  train("2024-03-31 08:00", nullptr);
  train("2024-02-29", nullptr);
  train("2024-3-5", nullptr);
  train("2024/03/05", nullptr);
  train(nullptr, "2024-03-05");
  train(std::int64_t{20240305}, "2024-03-05");
  // Own date outside every range below: the OCR text decides.
  for (const char* ocr : {
           "出发 2024-03-05 北京南",                 // ISO
           "乘车日期 2024/03/05",                    // slashes
           "2024年3月5日 G101",                      // Chinese, unpadded
           "开票日期: 05/03/24 车次G1",              // day-month-year, two-digit year: no "2024" in the text
           "开票日期：05-03-2024",                   // day-month-year, four-digit year
           "日期 05/03/202",                         // three-digit year: "202-03-05"
           "发票日期:31/03/24",                      // two-digit year on the last day
           "日期 01/04/24",                          // the day after
           "05/03/24 without the label",            // no label: no date
           "２０２４-０３-０５ 全角",                // other digits: no ASCII year in the text
           "2024/03-05 混合",                        // mixed separators
           "G2024次 2023-03-05",                     // the year in the text, the date elsewhere
           "开票日期: 05/03/24 2023-01-01",          // the ISO form wins over the labelled one
           "2024-13-45",                             // no real day, still compared as text
           "1924-03-05",
           "金额 ¥24 元",
           "",
       })
    train("2030-01-01", ocr, "2024-02-01 09:00:00");
  // Ties in the order key: equal dates, creation times out of row order.
  for (const char* created : {"2024-03-09 10:00:00", "2024-03-02 10:00:00", "2024-03-09 10:00:00"})
    train("2024-03-10", nullptr, created);
  train("2024-03-10", "2024-03-10", "2024-03-02 10:00:00", "train_ticket");
  train("2024-03-10", "2024-03-10", "2024-03-02 10:00:00", "机票");
  ASSERT_TRUE(insert_row(conn(), "archive_tickets",
                         {{"ticket_record_id", "gone"}, {"email_record_id", "seed-mail"}, {"ticket_name", "gone"},
                          {"ticket_type", "火车票"}, {"ocr_content", "2024-03-05"}, {"deleted_at", "2024-04-01"}}));

  const std::vector<std::pair<std::string, std::string>> ranges{
      {"2024-03-01", "2024-03-31"}, {"2024-03-05", "2024-03-05"}, {"2024-01-01", "2024-12-31"},
      {"2024-03-31", "2024-04-01"}, {"2023-06-01", "2024-06-30"}, {"202", "2024-03-31"},
      {"2024", "2024"},             {"1924-01-01", "1924-12-31"}, {"2024-04-01", "2024-03-01"},
      {"２０２４-０１-０１", "２０２４-１２-３１"},
  };
  for (const auto& [from, to] : ranges) {
    RetrievalSlots slots;
    slots.ticket_type = {"train"};
    slots.time = std::make_pair(from, to);
    const auto want = earlier(slots);
    auto got = query_train_tickets(conn(), slots);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(now(got), want) << from << " .. " << to;
  }
  // The month finds something through each path, so the comparison is not empty.
  RetrievalSlots march;
  march.time = std::make_pair(std::string("2024-03-01"), std::string("2024-03-31"));
  EXPECT_GE(earlier(march).size(), 10u);
  EXPECT_EQ(now(query_train_tickets(conn(), RetrievalSlots{})), earlier(RetrievalSlots{}));
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
