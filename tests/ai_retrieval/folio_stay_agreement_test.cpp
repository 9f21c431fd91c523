// The folio and hotel-overview queries find a folio's stay through a view
// the planner can index. They must give what the earlier view gave, which
// split every stay's folio list recursively and was scanned once per folio:
// the same rows in the same order with the same stay dates, over folios in
// two stays (live and deleted, ids that sort as text), lists with blanks,
// empty pieces and ids inside other ids, NULL stay fields, deleted folios and
// tickets, folios in no stay, and ties in the order across the cap.
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/data_retrieval/ticket_queries.h"
#include "retrieval_fixture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kvr::ai::data_retrieval {
namespace {

using test::retrieval::add_ticket;
using test::retrieval::insert_row;
using etl_value = test::etl_seed::Value;

// The folio-to-stay view as it read before.
constexpr const char* kEarlierFolioStay =
    "WITH RECURSIVE stay_folio(stay_id, rank_key, stay_start_date, stay_end_date, rest, folio_id) AS ("
    "SELECT stay_id, (CASE WHEN deleted_at IS NULL THEN '0' ELSE '1' END) || stay_id, stay_start_date, "
    "stay_end_date, related_folio_ids || ',', NULL FROM hotel_stays WHERE related_folio_ids IS NOT NULL AND "
    "related_folio_ids != '' UNION ALL SELECT stay_id, rank_key, stay_start_date, stay_end_date, "
    "substr(rest, instr(rest, ',') + 1), trim(substr(rest, 1, instr(rest, ',') - 1)) FROM stay_folio WHERE rest != ''"
    "), folio_stay AS (SELECT folio_id, MIN(rank_key) AS rank_key, stay_start_date, stay_end_date FROM stay_folio "
    "WHERE folio_id IS NOT NULL AND folio_id != '' GROUP BY folio_id) ";

// The two statements over that view, as the folio member and the overview
// ran them (columns: id, type, OCR text, stay start, stay end).
constexpr const char* kEarlierFolioQuery =
    "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, hs.stay_start_date, "
    "hs.stay_end_date FROM archive_tickets at "
    "LEFT JOIN hotel_folios hf ON at.ticket_record_id = hf.ticket_record_id AND hf.deleted_at IS NULL "
    "LEFT JOIN folio_stay hs ON hs.folio_id = hf.folio_id "
    "WHERE +at.deleted_at IS NULL AND at.ticket_type IN ('酒店水单', 'hotel_folio')";
constexpr const char* kEarlierOverviewQuery =
    "SELECT at.ticket_record_id, at.ticket_name, at.ticket_type, at.ocr_content, hs.stay_start_date, "
    "hs.stay_end_date, hi.invoice_date FROM archive_tickets at "
    "LEFT JOIN hotel_invoices hi ON at.ticket_record_id = hi.ticket_record_id "
    "LEFT JOIN hotel_folios hf ON at.ticket_record_id = hf.ticket_record_id AND hf.deleted_at IS NULL "
    "LEFT JOIN folio_stay hs ON hs.folio_id = hf.folio_id "
    "WHERE at.deleted_at IS NULL AND at.ticket_type IN ('酒店发票', '酒店水单', 'hotel_invoice', 'hotel_folio') "
    "ORDER BY at.created_at DESC";

// One listed ticket: id and stay dates ("-" for null).
std::string line(const std::string& id, const std::optional<std::string>& start,
                 const std::optional<std::string>& end) {
  return id + " " + start.value_or("-") + " " + end.value_or("-");
}

class FolioStayAgreementTest : public test::retrieval::RetrievalDb {
 protected:
  int n_ = 0;
  // A folio ticket with its folio row (when folio_id is given).
  void folio(etl_value folio_id, std::string created, etl_value ocr = nullptr, const char* type = "酒店水单",
             etl_value folio_deleted = nullptr, etl_value ticket_deleted = nullptr) {
    const std::string id = "t" + std::to_string(n_++);
    ASSERT_TRUE(add_ticket(conn(), id, type, ocr, ticket_deleted, created));
    if (!std::holds_alternative<std::nullptr_t>(folio_id)) {
      ASSERT_TRUE(insert_row(conn(), "hotel_folios",
                             {{"folio_id", folio_id}, {"ticket_record_id", id}, {"deleted_at", folio_deleted}}));
    }
  }
  void stay(etl_value stay_id, etl_value folios, etl_value start, etl_value end, etl_value deleted = nullptr) {
    ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", stay_id}, {"related_folio_ids", folios},
                                                   {"stay_start_date", start}, {"stay_end_date", end},
                                                   {"deleted_at", deleted}}));
  }

  std::vector<std::string> earlier_folios(const RetrievalSlots& slots) {
    std::string sql = std::string(kEarlierFolioStay) + kEarlierFolioQuery;
    if (slots.time) sql += " AND hs.stay_start_date IS NOT NULL";
    sql += " ORDER BY COALESCE(hs.stay_start_date, at.created_at) DESC, at.created_at, at.rowid";
    if (!slots.time) sql += " LIMIT 100";
    return earlier(sql, slots, [](const frame::TextRow& r, const frame::Range& range) {
      if (!r[4]) return false;
      if (!r[5]) return true;
      if (*r[4] <= range.second && *r[5] >= range.first) return true;
      return frame::ocr_in_range(r[3], range);
    }, 100, 6);
  }
  std::vector<std::string> earlier_overview(const RetrievalSlots& slots) {
    std::string sql = std::string(kEarlierFolioStay) + kEarlierOverviewQuery;
    if (!slots.time) sql += " LIMIT 200";
    return earlier(sql, slots, [](const frame::TextRow& r, const frame::Range& range) {
      const bool invoice = r[2] == "酒店发票" || r[2] == "hotel_invoice";
      const bool folio = r[2] == "酒店水单" || r[2] == "hotel_folio";
      if (invoice && r[6]) return frame::in_range(*r[6], range);
      if (folio && r[4] && r[5]) return *r[4] <= range.second && *r[5] >= range.first;
      return frame::ocr_in_range(r[3], range);
    }, 200, 7);
  }
  std::vector<std::string> earlier(const std::string& sql, const RetrievalSlots& slots,
                                   const std::function<bool(const frame::TextRow&, const frame::Range&)>& keep,
                                   std::size_t cap, std::size_t columns) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error();
    std::vector<std::string> out;
    if (!st) return out;
    frame::TextRow row(columns);
    while (out.size() < cap) {
      auto has = st->step();
      if (!has || !*has) break;
      if (!frame::read_text_row(*st, row, 3)) continue;
      if (slots.time && !keep(row, *slots.time)) continue;
      out.push_back(line(*row[0], row[4], row[5]));
    }
    return out;
  }
  static std::vector<std::string> now(const QueryOutcome& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error();
    if (!r) return out;
    auto opt = [](const nlohmann::json& v) {
      return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    };
    for (const auto& o : r->data)
      out.push_back(line(o["ticket_record_id"].get<std::string>(), opt(o["stay_start_date"]), opt(o["stay_end_date"])));
    return out;
  }
};

TEST_F(FolioStayAgreementTest, SameStaysRowsAndOrderAsTheRecursiveView) {
  // A folio in a live and a deleted stay: the live one, though its id sorts later
  // (and though a later stay lists it too).
  folio("F1", "2024-03-01 09:00:00");
  stay("A-dead", "F1", "2024-02-01", "2024-02-03", "2024-02-10");
  stay("B-live", "F1", "2024-03-01", "2024-03-04");
  // Two live stays: the smaller id as text ("S10" < "S9"); two deleted ones likewise.
  folio("F2", "2024-03-02 09:00:00");
  stay("S9", "F2", "2024-03-09", "2024-03-10");
  stay("S10", " F2 , F3", "2024-03-10", "2024-03-12");
  folio("F3", "2024-03-03 09:00:00");
  folio("F4", "2024-03-04 09:00:00");
  stay("D2", "F4", "2024-04-02", "2024-04-03", "2024-05-01");
  stay("D1", "X,F4", "2024-04-01", "2024-04-05", "2024-05-01");
  // Ids inside other ids, empty pieces, a trailing comma, blanks alone.
  folio("F11", "2024-03-05 09:00:00");
  stay("S11", "F1111,,F11,", "2024-03-20", nullptr);
  folio("F111", "2024-03-06 09:00:00");
  folio(" F5 ", "2024-03-07 09:00:00");  // the stored id keeps its blanks; lists are trimmed
  stay("S5", " F5 ", "2024-03-07", "2024-03-08");
  folio("", "2024-03-08 09:00:00");
  stay("S-blank", " , ,", "2024-03-08", "2024-03-09");
  stay("S-empty", "", "2024-03-08", "2024-03-09");
  // NULL stay fields: no list, no dates, no id.
  folio("F6", "2024-03-09 09:00:00");
  stay("S6", "F6", nullptr, nullptr);
  stay("S-none", nullptr, "2024-03-01", "2024-03-31");
  folio("F7", "2024-03-10 09:00:00");
  stay(nullptr, "F7", "2024-01-01", "2024-01-02");
  stay("S7", "F7", "2024-03-15", "2024-03-16");
  folio("F8", "2024-03-11 09:00:00");
  stay(nullptr, "F8", "2024-03-11", "2024-03-13");
  // A deleted folio row, a deleted ticket, a folio in no stay, a ticket without a folio row.
  folio("F9", "2024-03-12 09:00:00", nullptr, "酒店水单", "2024-03-20");
  stay("S9b", "F9", "2024-03-12", "2024-03-13");
  folio("F10", "2024-03-13 09:00:00", nullptr, "hotel_folio", nullptr, "2024-03-20");
  stay("S10b", "F10", "2024-03-13", "2024-03-14");
  folio("F12", "2024-03-18 09:00:00", "入住日期 2024-03-18");
  folio(nullptr, "2024-03-19 09:00:00", "2024-03-19");
  // Stays for folios that have no row, and the code form of the type.
  stay("S-ghost", "G1,G2", "2024-03-01", "2024-03-02");
  folio("F13", "2024-03-14 09:00:00", nullptr, "hotel_folio");
  stay("S13", "F13,F1", "2024-03-14", "2024-03-15", "2024-03-30");
  // Many ties across the folio cap: same stay start and the same creation
  // time, one stay per folio or one stay for several.
  for (int i = 0; i < 110; ++i) {
    const std::string id = "T" + std::to_string(i);
    folio(id, i % 3 == 0 ? "2024-03-20 09:00:00" : "2024-03-21 09:00:00");
    if (i % 4 == 0) stay("ST" + std::to_string(i), id + ",T" + std::to_string(i + 1), "2024-03-20", "2024-03-22");
    else if (i % 4 == 3) stay("SU" + std::to_string(i), id, "2024-03-21", nullptr);
  }
  // Hotel invoices for the overview.
  ASSERT_TRUE(add_ticket(conn(), "inv1", "酒店发票", "2024-03-05", nullptr, "2024-03-21 09:00:00"));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "i1"}, {"ticket_record_id", "inv1"}}));

  RetrievalSlots all;
  std::vector<RetrievalSlots> ranges(3);
  ranges[0].time = std::make_pair(std::string("2024-03-01"), std::string("2024-03-31"));
  ranges[1].time = std::make_pair(std::string("2024-03-10"), std::string("2024-03-14"));
  ranges[2].time = std::make_pair(std::string("2024-04-01"), std::string("2024-04-30"));

  const auto folios = now(query_hotel_folio_tickets(conn(), all));
  ASSERT_EQ(folios.size(), 100u);
  EXPECT_EQ(folios, earlier_folios(all));
  const auto overview = now(query_hotel_tickets(conn(), all));
  ASSERT_GT(overview.size(), 100u);
  EXPECT_EQ(overview, earlier_overview(all));
  for (const auto& r : ranges) {
    const auto f = now(query_hotel_folio_tickets(conn(), r));
    EXPECT_FALSE(f.empty()) << r.time->first;
    EXPECT_EQ(f, earlier_folios(r)) << r.time->first;
    EXPECT_EQ(now(query_hotel_tickets(conn(), r)), earlier_overview(r)) << r.time->first;
  }

  // The cases above reach the lines they are meant to.
  const auto listed = now(query_hotel_tickets(conn(), all));
  auto has = [&](const std::string& l) { return std::find(listed.begin(), listed.end(), l) != listed.end(); };
  EXPECT_TRUE(has("t0 2024-03-01 2024-03-04"));   // live before deleted
  EXPECT_TRUE(has("t1 2024-03-10 2024-03-12"));   // S10 before S9
  EXPECT_TRUE(has("t3 2024-04-01 2024-04-05"));   // D1 before D2, both deleted
  EXPECT_TRUE(has("t4 2024-03-20 -"));            // F11 found in its list
  EXPECT_TRUE(has("t5 - -"));                     // F111 is no F11
  EXPECT_TRUE(has("t7 - -"));                     // the empty id has no stay
  EXPECT_TRUE(has("t9 2024-03-15 2024-03-16"));   // a stay without an id loses to one with
  EXPECT_TRUE(has("t11 - -"));                    // a deleted folio row joins nothing
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
