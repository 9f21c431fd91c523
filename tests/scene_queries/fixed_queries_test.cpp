// The fixed scene queries on the seeded archive: the listing's filters and
// cap, the merge of ticket details, the statistics with their stored labels
// and whole last days, hotel nights, the monthly counts, duplicate invoice
// codes and trip clusters, unreadable rows, bound values and failure texts.
#include "ai/data_retrieval/scene_queries.h"
#include "scene_fixture.h"
#include "support/etl_seed.h"
#include "util/text.h"

#include <fmt/format.h>

#include <set>

namespace kvr::ai::data_retrieval {
namespace {

using test::scene::TicketType;

RetrievalSlots range(std::string start, std::string end) {
  RetrievalSlots s;
  s.time = std::make_pair(std::move(start), std::move(end));
  return s;
}
RetrievalSlots march() { return range("2025-03-01", "2025-03-31"); }
RetrievalSlots with_types(RetrievalSlots s, std::vector<std::string> types) {
  s.ticket_type = std::move(types);
  return s;
}
RetrievalSlots with_city(RetrievalSlots s, std::string city) {
  s.city = std::move(city);
  return s;
}

class FixedQueryTest : public test::scene::SceneDb {};

TEST_F(FixedQueryTest, ListingFiltersByStoredLabelPeriodAndCity) {
  save(TicketType::HotelInvoice, "hi-april", "2025-04-01 酒店", "2025-04-02 00:00:00");
  save(TicketType::HotelInvoice, "hi-last", "上海 2025-03-31", "2025-04-03 00:00:00");
  const struct {
    const char* label;
    RetrievalSlots slots;
    std::multiset<std::string> want;
  } cases[] = {
      // The hotel codes bind their labels; the last day of the period stays.
      {"hotel invoices of March", with_types(march(), {"hotel_invoice"}), {"hi-a", "hi-b", "hi-c", "hi-d", "hi-last"}},
      // A city keeps only OCR texts naming it (and tickets without OCR text).
      {"上海 of the taxi and toll kinds", with_city(with_types({}, {"toll", "taxi"}), "上海"), {"tx"}},
      {"北京 dining", with_city(with_types({}, {"dining"}), "北京"), {"di-a", "di-nodate"}},
      // A period drops the ticket without OCR text and the one without a date.
      {"taxi of March", with_types(march(), {"taxi"}), {}},
      {"dining of March", with_types(march(), {"dining"}), {"di-a"}},
  };
  for (const auto& c : cases) {
    auto r = query_recent_tickets(conn(), c.slots);
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    EXPECT_EQ(names(r->data), c.want) << c.label;
    EXPECT_EQ(r->count, c.want.size()) << c.label;
  }
  // Without types every live kind but ride-hailing, whatever label it is stored under.
  auto all = query_recent_tickets(conn(), RetrievalSlots{});
  ASSERT_TRUE(all);
  const auto n = names(all->data);
  EXPECT_EQ(n.size(), 18u);
  for (const char* hidden : {"rh-i", "rh-t", "tr-gone"}) EXPECT_EQ(n.count(hidden), 0u) << hidden;
  // Newest archived first, five keys per row.
  EXPECT_EQ(all->data[0]["ticket_record_id"], id("hi-last"));
  EXPECT_EQ(all->data[0].size(), 5u);
  EXPECT_EQ(all->data[0]["ticket_type"], "酒店发票");
  EXPECT_TRUE(all->data.back()["ocr_content"].is_string());
  EXPECT_EQ(all->kind, RetrievalKind::Exact);
  EXPECT_FALSE(all->details);
}

TEST_F(FixedQueryTest, ListingReadsTheNewestHundredBeforeFiltering) {
  for (int i = 0; i < 150; ++i) {
    auto r = test::etl_seed::add_ticket(conn(), "bulk-" + std::to_string(i), "路桥费发票",
                                        i < 50 ? "2024-06-01" : "无日期", nullptr,
                                        fmt::format("2025-05-{:02} {:02}:00:00", 1 + i / 24, i % 24));
    ASSERT_TRUE(r) << r.error();
  }
  // The 50 older ones would pass the period; the newest 100 hide them.
  auto r = query_recent_tickets(conn(), with_types(range("2024-06-01", "2024-06-30"), {"toll"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 0u);
  auto all = query_recent_tickets(conn(), with_types({}, {"toll"}));
  EXPECT_EQ(all->count, 100u);
}

TEST_F(FixedQueryTest, UnreadableRowsAreSkipped) {
  ASSERT_TRUE(test::etl_seed::add_ticket(conn(), "blob", "火车票", nullptr, nullptr, "2025-06-01 00:00:00"));
  exec("UPDATE archive_tickets SET ocr_content = X'00FF' WHERE ticket_record_id = 'blob'");
  ASSERT_TRUE(test::etl_seed::insert_row(conn(), "trip_clusters",
                                         {{"cluster_id", "huge"}, {"start_date", "2025-03-05"}, {"end_date", "2025-03-06"},
                                          {"city_name", "广州"}, {"total_tickets", std::int64_t{1} << 40}}));
  auto listed = query_recent_tickets(conn(), with_types({}, {"train"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(listed->data), (std::multiset<std::string>{"tr-a", "tr-b"}));
  auto clusters = query_trip_clusters(conn(), with_city({}, "广州"));
  ASSERT_TRUE(clusters);
  EXPECT_EQ(clusters->count, 0u);
}

TEST_F(FixedQueryTest, MergeKeepsEachTicketOnceAfterTheFirstMerge) {
  using nlohmann::json;
  const json t1 = {{"ticket_record_id", "t1"}}, t2 = {{"ticket_record_id", "t2"}}, bare = {{"x", 1}};
  const json t2b = {{"ticket_record_id", "t2"}, {"n", 2}};
  std::optional<json> details;
  merge_unique_details(details, {});
  EXPECT_FALSE(details);
  merge_unique_details(details, {t1, t1});  // the first merge takes all rows
  EXPECT_EQ(*details, json::array({t1, t1}));
  merge_unique_details(details, {t1, bare, t2, t2b});
  EXPECT_EQ(*details, json::array({t1, t1, bare, t2}));
  merge_unique_details(details, {});
  EXPECT_EQ(details->size(), 4u);
  std::optional<json> not_array = json::object();
  merge_unique_details(not_array, {t2, t2});
  EXPECT_EQ(*not_array, json::array({t2, t2}));

  EXPECT_EQ(collect_cluster_ids({json{{"cluster_id", "a"}}, json{{"cluster_id", 3}}, json::array(), json{{"x", "b"}},
                                 json{{"cluster_id", "c"}}}),
            (std::vector<std::string>{"a", "c"}));
}

TEST_F(FixedQueryTest, StatisticsCountStoredLabelsWithinWholeDays) {
  const struct {
    const char* label;
    RetrievalSlots slots;
    std::map<std::string, std::int64_t> want;
  } cases[] = {
      // hi-b is archived at 22:00 on the last day; its OCR date 2025-03-05 is in range.
      {"hotel invoices of March", with_types(march(), {"hotel_invoice"}), {{"酒店发票", 4}}},
      // The last day counts whole: a range of one day.
      {"31 March", with_types(range("2025-03-31", "2025-03-31"), {"hotel"}), {}},
      {"the flight code finds 飞机行程单", with_types(march(), {"flight"}), {{"飞机行程单", 3}}},
      {"ride-hailing by code", with_types(march(), {"ride_hailing"}), {{"网约车发票", 1}, {"网约车行程单", 1}}},
      // 北京 in the OCR text; the taxi receipt has none and counts.
      {"北京", with_city(with_types(march(), {"dining", "taxi", "hotel_folio"}), "北京"),
       {{"餐饮发票", 1}, {"出租车票", 1}, {"酒店水单", 1}}},
      // 晚数 without a hotel type counts tickets.
      {"晚数 of flights", [] { auto s = with_types(march(), {"flight"}); s.dimension = "晚数"; return s; }(),
       {{"飞机行程单", 3}}},
  };
  for (const auto& c : cases) {
    auto r = query_ticket_statistics(conn(), c.slots);
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    std::map<std::string, std::int64_t> got;
    std::int64_t total = 0;
    for (const auto& item : r->data["type_breakdown"]) {
      got[item["ticket_type"]] = item["count"];
      total += item["count"].get<std::int64_t>();
    }
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(r->data["summary"]["total_count"], total) << c.label;
    EXPECT_EQ(r->data["summary"]["type_count"], c.want.size()) << c.label;
    EXPECT_EQ(r->count, static_cast<std::uint64_t>(total)) << c.label;
    EXPECT_EQ(r->kind, RetrievalKind::Aggregate);
  }
  // The 31-March hotel range still holds hi-b's archiving day, but its OCR date is the 5th.
  auto empty = query_ticket_statistics(conn(), with_types(range("2025-03-31", "2025-03-31"), {"hotel"}));
  EXPECT_EQ(empty->data, nlohmann::json::parse(R"({"summary":{"total_count":0,"type_count":0},"type_breakdown":[]})"));
}

TEST_F(FixedQueryTest, HotelNightsBindTheirDatesAndCountTheLastDay) {
  auto nights = [&](RetrievalSlots s) {
    s.dimension = "晚数";
    if (s.ticket_type.empty()) s.ticket_type = {"hotel_folio"};
    auto r = query_ticket_statistics(conn(), s);
    EXPECT_TRUE(r) << r.error();
    return r ? r->data : nlohmann::json();
  };
  EXPECT_EQ(nights(march()), nlohmann::json::parse(R"({"summary":{"total_count":3,"total_nights":3,"type_count":1},
      "type_breakdown":[{"count":3,"nights":3,"ticket_type":"hotel"}]})"));
  // fo-a is archived at 09:00 on the 31st: inside a range ending that day.
  EXPECT_EQ(nights(range("2025-03-31", "2025-03-31"))["summary"]["total_nights"], 2);
  EXPECT_EQ(nights(RetrievalSlots{})["summary"]["total_nights"], 3);
  // A date text that is no date stays a value: no match, no statement error.
  EXPECT_EQ(nights(range("2025-03-31' OR '1'='1", "2025-03-31"))["summary"]["total_nights"], 0);
}

TEST_F(FixedQueryTest, MonthlyCountsOfOcrDates) {
  auto months = [&](RetrievalSlots s) {
    auto r = query_monthly_comparison(conn(), s);
    EXPECT_TRUE(r) << r.error();
    if (r) {
      EXPECT_EQ(r->count, r->data.size());
    }
    return r ? r->data : nlohmann::json();
  };
  // Every type, ride-hailing included; no OCR text or no date adds nothing.
  EXPECT_EQ(months({}), nlohmann::json::parse(
                            R"([{"count":2,"month":"2025-01"},{"count":1,"month":"2025-02"},{"count":13,"month":"2025-03"}])"));
  EXPECT_EQ(months(with_types(range("2025-02-01", "2025-03-05"), {"flight", "hotel_invoice"})),
            nlohmann::json::parse(R"([{"count":1,"month":"2025-02"},{"count":3,"month":"2025-03"}])"));
  EXPECT_EQ(months(with_types({}, {"toll_invoice"})), nlohmann::json::parse(R"([{"count":1,"month":"2025-03"}])"));
}

TEST_F(FixedQueryTest, DuplicateInvoiceCodesOfLiveTickets) {
  auto groups = [&](RetrievalSlots s) {
    auto r = query_duplicate_invoices(conn(), s);
    EXPECT_TRUE(r) << r.error();
    if (r) {
      EXPECT_EQ(r->count, r->data["duplicates"].size());
      EXPECT_EQ(r->data["duplicate_count"], r->count);
    }
    return r ? r->data["duplicates"] : nlohmann::json();
  };
  const auto all = groups({});
  ASSERT_EQ(all.size(), 1u);  // the "_" invoices without code and number are no group
  EXPECT_EQ(all[0]["invoice_code_number"], "C1_N1");
  EXPECT_EQ(all[0]["duplicate_count"], 2);
  std::multiset<std::string> ids;
  const std::string joined = all[0]["ticket_ids"];
  for (auto part : util::text::split(joined, ",")) ids.insert(std::string(part));
  EXPECT_EQ(ids, (std::multiset<std::string>{id("hi-a"), id("hi-b")}));
  EXPECT_EQ(all[0]["ticket_names"].get<std::string>().size(), std::string("hi-a.pdf,hi-b.pdf").size());
  // hi-b was archived at 22:00 on the last day of March: still inside.
  EXPECT_EQ(groups(march()).size(), 1u);
  EXPECT_EQ(groups(range("2025-03-07", "2025-03-31")).size(), 0u);
  // A deleted ticket does not count.
  ASSERT_TRUE(conn().execute("UPDATE archive_tickets SET deleted_at = ?1 WHERE ticket_record_id = ?2",
                             "2025-04-01 00:00:00", id("hi-a")));
  EXPECT_EQ(groups({}).size(), 0u);
  // Two invoices of one code whose number OCR missed are two invoices.
  ASSERT_TRUE(conn().execute("UPDATE hotel_invoices SET invoice_code = 'C5' WHERE invoice_code IS NULL"));
  ASSERT_EQ(*conn().query_int64("SELECT COUNT(*) FROM hotel_invoices WHERE invoice_code_number = 'C5_' AND deleted_at IS NULL"),
            2);
  EXPECT_EQ(groups({}).size(), 0u);
}

TEST_F(FixedQueryTest, TripClustersWithTheirTickets) {
  auto trips = [&](RetrievalSlots s) {
    auto r = query_trip_clusters(conn(), s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RetrievalResult{};
  };
  // The 上海 trip (02-27..03-02) overlaps March from February.
  auto shanghai = trips(with_city(march(), "上海"));
  ASSERT_EQ(shanghai.count, 1u);
  const auto& c = shanghai.data[0];
  EXPECT_EQ(c["start_date"], "2025-02-27");
  EXPECT_EQ(c.size(), 8u);
  ASSERT_TRUE(shanghai.details);
  // The trip's own tickets first (warehouse details: the flights and the
  // meal of its last day), then March's travel tickets naming 上海, newest
  // archived first, fl-back not repeated.
  std::vector<std::string> order;
  for (const auto& row : *shanghai.details) order.push_back(*names(nlohmann::json::array({row})).begin());
  // fl-back and di-a share the last day, and details of one day come in no
  // set order.
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0], "fl-out");
  EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"fl-back", "di-a"}));
  EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
            (std::vector<std::string>{"hi-b", "fo-b", "rh-t", "rh-i", "hi-a"}));
  EXPECT_EQ((*shanghai.details)[0]["line_type"], "flight");
  EXPECT_EQ((*shanghai.details)[3].size(), 5u);  // a listing row

  // Without a range: no period tickets; a city that matches nothing gives nothing at all.
  auto by_city = trips(with_city({}, "杭州"));
  ASSERT_EQ(by_city.count, 1u);
  ASSERT_TRUE(by_city.details);
  EXPECT_EQ(names(*by_city.details), (std::multiset<std::string>{"fl-h1", "fl-h2"}));
  auto none = trips(with_city({}, "广州"));
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.data, nlohmann::json::array());
  EXPECT_FALSE(none.details);
  // A range of February ends before the 杭州 trip; a quote in the city is a value.
  EXPECT_EQ(trips(range("2025-02-01", "2025-02-28")).count, 1u);
  EXPECT_EQ(trips(with_city({}, "上'海")).count, 0u);
  // With a range and no cluster, the period's travel tickets are still the details.
  auto january = trips(range("2025-01-01", "2025-01-31"));
  EXPECT_EQ(january.count, 0u);
  ASSERT_TRUE(january.details);
  EXPECT_EQ(names(*january.details), (std::multiset<std::string>{"tr-a", "tr-b"}));
}

TEST_F(FixedQueryTest, MissingTablesAnswerTheFailureTexts) {
  // Without the warehouse's cluster tickets the trip is still listed, without tickets.
  exec("DROP TABLE dwd_cluster_ticket");
  auto bare = query_trip_clusters(conn(), with_city({}, "杭州"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->count, 1u);
  EXPECT_FALSE(bare->details);
  exec("DROP TABLE trip_clusters");
  auto clusters = query_trip_clusters(conn(), {});
  ASSERT_FALSE(clusters);
  EXPECT_EQ(clusters.error(), "Prepare failed: no such table: trip_clusters");
  exec("DROP TABLE hotel_folios");
  RetrievalSlots nights = with_types({}, {"hotel"});
  nights.dimension = "晚数";
  auto n = query_ticket_statistics(conn(), nights);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "查询酒店晚数失败: no such table: hotel_folios");
  exec("DROP TABLE hotel_invoices");
  auto dup = query_duplicate_invoices(conn(), {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Prepare failed: no such table: hotel_invoices");
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
