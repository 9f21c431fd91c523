// The scene dispatcher on the seeded archive: every scene reaches its fixed
// query, every ticket-type row is reachable from the words the slot filling
// knows, and the worked questions travel from the question text through the
// rule router, the slot filling and the engine to the rows they ask for.
#include "ai/data_retrieval/engine.h"
#include "ai/data_retrieval/scene_queries.h"
#include "ai/query/router.h"
#include "ai/query/slot_filling.h"
#include "scene_fixture.h"

namespace kvr::ai::data_retrieval {
namespace {

using Query = QueryOutcome (*)(Connection&, const RetrievalSlots&);

// The retrieval slots of a question whose only slot is this ticket-type word.
RetrievalSlots slots_of_word(const std::string& word) {
  query::Slots s;
  s.ticket_type = word;
  auto filled = query::fill_time_slot(query::shared_slot_filler(), s, query::SceneTag::B1);
  EXPECT_TRUE(filled) << filled.error();
  return filled ? retrieval_slots(*filled) : RetrievalSlots{};
}

class SceneDispatchTest : public test::scene::SceneDb {
 protected:
  // The dispatcher's answer is the chosen query's answer, and that query found rows.
  void expect_route(std::size_t scene, const RetrievalSlots& slots, Query expected, const std::string& label) {
    auto got = retrieve_by_scene(conn(), scene, slots);
    auto want = expected(conn(), slots);
    ASSERT_TRUE(got) << label << ": " << got.error();
    ASSERT_TRUE(want) << label << ": " << want.error();
    EXPECT_EQ(got->data, want->data) << label;
    EXPECT_EQ(got->details, want->details) << label;
    EXPECT_EQ(got->kind, want->kind) << label;
    EXPECT_GT(got->count, 0u) << label << " found nothing";
  }
};

TEST_F(SceneDispatchTest, EveryTicketTypeRowIsReachableFromTheSlotWords) {
  const struct {
    const char* word;
    Query query;
  } cases[] = {
      {"hotel", &query_hotel_tickets},  // 酒店, 住宿: invoices and folios together
      {"hotel_invoice", &query_hotel_invoice_tickets},
      {"hotel_folio", &query_hotel_folio_tickets},
      {"flight", &query_flight_tickets},
      {"train", &query_train_tickets},
      {"dining", &query_dining_tickets},  // 餐饮
      {"ride_hailing", &query_ride_hailing_tickets},
      {"ticket", &query_recent_tickets},     // 票据: the listing of every kind
      {"invoice", &query_recent_tickets},    // 发票
      {"transport", &query_recent_tickets},  // 交通费
      {"toll", &query_recent_tickets},
  };
  for (const auto& c : cases) {
    const auto slots = slots_of_word(c.word);
    expect_route(4, slots, c.query, c.word);
    expect_route(0, slots, c.query, std::string("A1 ") + c.word);
  }
  // The listing of 票据 holds every kind of the group, ride-hailing included.
  auto all = retrieve_by_ticket_type(conn(), slots_of_word("ticket"));
  ASSERT_TRUE(all);
  const auto n = names(all->data);
  for (const char* kind : {"hi-b", "fo-a", "fl-h1", "tr-a", "di-a", "rh-i", "rh-t"})
    EXPECT_EQ(n.count(kind), 1u) << kind;
  EXPECT_EQ(n.count("tl"), 0u);
  EXPECT_EQ(n.count("tr-gone"), 0u);
  // The toll words list the stored toll label.
  auto toll = retrieve_by_ticket_type(conn(), slots_of_word("toll"));
  EXPECT_EQ(names(toll->data), (std::multiset<std::string>{"tl"}));
}

TEST_F(SceneDispatchTest, CodeListsOutsideTheSlotGroupsFollowThePriorityTable) {
  auto with = [](std::vector<std::string> types) {
    RetrievalSlots s;
    s.ticket_type = std::move(types);
    return s;
  };
  const struct {
    std::vector<std::string> types;
    Query query;
  } cases[] = {
      {{"flight", "hotel"}, &query_hotel_tickets},  // hotel outranks flight
      {{"train", "flight"}, &query_flight_tickets},
      {{"food"}, &query_dining_tickets},
      {{"ride_hailing", "train"}, &query_train_tickets},
      {{}, &query_recent_tickets},
  };
  for (const auto& c : cases) expect_route(4, with(c.types), c.query, ::testing::PrintToString(c.types));
  // No case folding, no trimming: the listing of the bound texts, which match nothing stored.
  for (const char* odd : {"Hotel", "hotel "}) {
    auto r = retrieve_by_scene(conn(), 4, with({odd}));
    ASSERT_TRUE(r);
    auto listed = query_recent_tickets(conn(), with({odd}));
    EXPECT_EQ(r->data, listed->data) << odd;
    EXPECT_EQ(r->count, 0u) << odd;
  }
}

TEST_F(SceneDispatchTest, EachSceneRunsItsFixedQuery) {
  RetrievalSlots march;
  march.time = std::make_pair(std::string("2025-03-01"), std::string("2025-03-31"));
  const Query statistics = &query_ticket_statistics, comparison = &query_monthly_comparison,
              duplicates = &query_duplicate_invoices, clusters = &query_trip_clusters;
  const struct {
    std::size_t scene;
    Query query;
  } cases[] = {{5, statistics}, {6, comparison},  {7, duplicates},  {8, clusters},
               {9, statistics}, {10, comparison}, {11, duplicates}, {12, statistics},
               {13, statistics}, {14, comparison}, {15, duplicates}};
  for (const auto& c : cases) {
    expect_route(c.scene, RetrievalSlots{}, c.query, "scene " + std::to_string(c.scene));
    expect_route(c.scene, march, c.query, "scene " + std::to_string(c.scene) + " in March");
  }
}

// The worked questions, routed by the rules and filled by the slot filling;
// without a model client the engine answers from the fixed queries.
TEST_F(SceneDispatchTest, WorkedQuestionsReachTheirRows) {
  DataRetrievalEngine engine;
  auto ask = [&](const std::string& question, query::SceneTag scene) -> RetrievalResult {
    const auto routed = query::classify_by_rules(question);
    EXPECT_EQ(routed.scene, scene) << question;
    auto filled = query::fill_time_slot(query::shared_slot_filler(), routed.slots, routed.scene);
    EXPECT_TRUE(filled) << question << ": " << filled.error();
    if (!filled) return {};
    auto r = engine.retrieve(conn(), static_cast<std::size_t>(routed.scene), retrieval_slots(*filled), question);
    EXPECT_TRUE(r) << question << ": " << r.error();
    return r ? *r : RetrievalResult{};
  };
  using query::SceneTag;

  // 票据 lists the tickets of every kind whose OCR date is in March.
  auto listed = ask("列出2025年3月的所有票据", SceneTag::B1);
  EXPECT_EQ(names(listed.data), (std::multiset<std::string>{"hi-a", "hi-b", "hi-c", "hi-d", "fo-a", "fo-b", "fl-back",
                                                             "fl-h1", "fl-h2", "di-a", "rh-i", "rh-t"}));
  auto dining = ask("列出2025年3月的餐饮发票", SceneTag::B1);
  EXPECT_EQ(names(dining.data), (std::multiset<std::string>{"di-a"}));
  EXPECT_TRUE(dining.data[0].contains("items"));  // the dining query's row
  auto hotels = ask("列出2025年3月的酒店", SceneTag::B1);
  EXPECT_EQ(names(hotels.data), (std::multiset<std::string>{"hi-a", "hi-b", "hi-c", "hi-d", "fo-a", "fo-b"}));

  // Counts per stored label; the ticket archived at 22:00 on the last day counts.
  auto counted = ask("统计2025年3月的票据", SceneTag::B2);
  EXPECT_EQ(counted.kind, RetrievalKind::Aggregate);
  EXPECT_EQ(counted.count, 12u);
  std::map<std::string, std::int64_t> per_type;
  for (const auto& item : counted.data["type_breakdown"]) per_type[item["ticket_type"]] = item["count"];
  EXPECT_EQ(per_type, (std::map<std::string, std::int64_t>{{"酒店发票", 4}, {"酒店水单", 2}, {"飞机行程单", 3},
                                                           {"餐饮发票", 1}, {"网约车发票", 1}, {"网约车行程单", 1}}));

  // Nights: fo-a (archived on the last day, 2 nights) and fo-b (no check-out, 1).
  auto nights = ask("2025年3月酒店住了多少晚", SceneTag::B2);
  EXPECT_EQ(nights.data["summary"]["total_nights"], 3);
  EXPECT_EQ(nights.count, 1u);

  auto trend = ask("对比1月到3月的火车票", SceneTag::B3);
  EXPECT_EQ(trend.data, nlohmann::json::parse(R"([{"count":2,"month":"2025-01"}])"));

  auto repeated = ask("有没有重复的酒店发票", SceneTag::B4);
  ASSERT_EQ(repeated.data["duplicates"].size(), 1u);
  EXPECT_EQ(repeated.data["duplicates"][0]["invoice_code_number"], "C1_N1");

  auto trips = ask("2025年3月出差的行程", SceneTag::C1);
  // The clustering's trips overlapping March, latest start first: 杭州, and
  // 上海 from February, whose last day holds the meal without a city.
  ASSERT_EQ(trips.count, 2u);
  EXPECT_EQ(trips.data[0]["city_name"], "杭州");
  EXPECT_EQ(trips.data[1]["city_name"], "上海");
  ASSERT_TRUE(trips.details);
  const auto details = names(*trips.details);
  for (const char* t : {"fl-out", "fl-back", "fl-h1", "fl-h2", "rh-i", "fo-a", "hi-b"})
    EXPECT_EQ(details.count(t), 1u) << t;

  auto overview = ask("今年差旅总体情况", SceneTag::D1);
  // Every live ticket of the year but ride-hailing and di-nodate, whose OCR text has no date.
  EXPECT_EQ(overview.data["summary"]["total_count"], 15);
  EXPECT_EQ(overview.data["summary"]["type_count"], 7);
}

}  // namespace
}  // namespace kvr::ai::data_retrieval
