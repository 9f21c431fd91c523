// Timeline payload reading and the text material the model receives for
// narrated ticket lists and timelines.
#include "ai/insight/answer_material.h"
#include "ai/plan/timeline_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using ai::insight::build_ticket_list_material;
using ai::insight::build_trip_overview_material;
using nlohmann::json;
using nlohmann::ordered_json;

// Builds the smallest trip the tests rely on to read, then merges extra over it. Since update only
// overwrites or adds keys, a case can change a field but never remove one, which is why the
// missing-field case starts from an empty object instead.
json trip(json extra = json::object()) {
  json t = {{"cluster_id", "c1"},  {"cluster_name", "出差-2024-03-01"}, {"start_date", "2024-03-01"},
            {"end_date", "2024-03-04"}, {"total_tickets", 1}, {"hotel_nights", 0}, {"ticket_details", json::array()}};
  t.update(extra);
  return t;
}

// Runs each JSON value through deserialize_timeline_item. An empty error means the value has to
// read; otherwise the text is a fragment the returned error must contain.
TEST(TimelineReading, RefusesWrongKindsAndKeepsReadableTrips) {
  struct C {
    json value;
    std::string error;  // empty: reads
  };
  json detail = {{"ticket_record_id", "t1"}, {"line_type", "train"}, {"biz_date", "2024-03-01"}};
  json detail_array = json::array();
  // Positional form of a ticket detail: four strings followed by 19 nulls, 23 elements in all.
  // That length reads although the error for a shorter array speaks of 27 elements, so the last
  // four may be left out.
  for (int i = 0; i < 23; ++i) detail_array.push_back(i < 4 ? json("x") : json(nullptr));
  json item_array = {"c", "n", "s", "e", nullptr, nullptr, nullptr, 1, nullptr, 0};
  // Ten elements above, seven nulls here and the closing detail array make 18, the full positional
  // length of a trip. One more element gives the refused length 19.
  for (int i = 0; i < 7; ++i) item_array.push_back(nullptr);
  item_array.push_back(json::array());
  json short_detail = detail_array;
  // Drops one null, leaving 22 elements, the first length that is too short for a ticket detail.
  short_detail.erase(short_detail.end() - 1);
  json long_item = item_array;
  long_item.push_back(1);
  // Numeric fields are strict: 3.0 is refused as a wrong type although it is a whole number, while
  // 2147483648 has the right type but lies one above the signed 32-bit maximum and so fails as a
  // value. Null is accepted for city_name but not for ticket_details. A key that differs only in
  // case, Cluster_id, does not clash with the real one even when it holds an array.
  const std::vector<C> cases{
      {trip(), ""},
      {trip({{"distance_km", 12}, {"Cluster_id", {1, 2}}, {"city_name", nullptr}}), ""},
      {json::object(), "missing field `cluster_id`"},
      {trip({{"total_tickets", 3.0}}), "invalid type"},
      {trip({{"total_tickets", "3"}}), "invalid type"},
      {trip({{"hotel_nights", 2147483648LL}}), "invalid value"},
      {trip({{"city_name", 5}}), "invalid type"},
      {trip({{"ticket_details", nullptr}}), "invalid type"},
      {trip({{"ticket_details", json::array({detail})}}), ""},
      {trip({{"ticket_details", json::array({json{{"ticket_record_id", "t"}, {"line_type", "x"}}})}}),
       "missing field `biz_date`"},
      {trip({{"ticket_details", json::array({detail_array})}}), ""},
      {item_array, ""},
      {long_item, "invalid length 19, expected fewer elements in array"},
      {trip({{"ticket_details", json::array({short_detail})}}),
       "invalid length 22, expected struct TicketDetail with 27 elements"},
      {json("x"), "invalid type"},
  };
  // The failure branch substitutes the word "read" when the value was accepted, because the
  // matcher's argument is evaluated every time and error() must not be called on a success.
  for (const auto& c : cases) {
    auto r = ai::plan::deserialize_timeline_item(c.value);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.value.dump() << ": " << r.error();
    else
      EXPECT_THAT(r ? std::string("read") : r.error(), ::testing::HasSubstr(c.error)) << c.value.dump();
  }
  // Reads the positional detail again to look at a value: a null in the array becomes an empty
  // optional, not an empty string.
  auto item = ai::plan::deserialize_timeline_item(trip({{"ticket_details", json::array({detail_array})}}));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ticket_details.at(0).source_id, std::nullopt);

  // The middle trip has a numeric cluster_id. The whole-list reader fails because of it, whereas
  // the collecting reader skips it and keeps the other two in order, so c3 moves from index 2 to
  // index 1.
  const json list = json::array({trip(), trip({{"cluster_id", 7}}), trip({{"cluster_id", "c3"}})});
  EXPECT_FALSE(ai::plan::deserialize_timeline_items(list));
  auto readable = ai::plan::collect_readable_timeline_items(list);
  ASSERT_EQ(readable.size(), 2u);
  EXPECT_EQ(readable[1].cluster_id, "c3");
}

TEST(TicketListMaterial, CountsTotalsAndListsTheFirstFortyTickets) {
  ordered_json tickets = ordered_json::array();
  // The purchaser's surrounding blanks are trimmed before it is printed, and the train number
  // takes the parentheses ahead of the service provider.
  tickets.push_back({{"ticket_record_id", "a"}, {"line_type", "train"}, {"biz_date", "2024-03-01"}, {"amount", 553},
                     {"origin_city", "北京"}, {"dest_city", "上海"}, {"flight_train_number", "G1"},
                     {"service_provider", "铁路"}, {"purchaser_name", "  某公司 "}});
  // A purchaser made only of blanks counts as absent, so the line ends after the parentheses.
  tickets.push_back({{"ticket_record_id", "b"}, {"line_type", "train"}, {"biz_date", "2024-03-04"}, {"amount", 700.5},
                     {"origin_city", "上海"}, {"dest_city", "北京"}, {"flight_train_number", "G2"},
                     {"purchaser_name", "  "}});
  // Without an amount the line shows a dash and adds nothing to the sum. The train number is
  // present but empty, and that still wins over the provider, giving "()" and not the restaurant.
  tickets.push_back({{"ticket_record_id", "c"}, {"line_type", "dining"}, {"biz_date", "2024-03-05"},
                     {"flight_train_number", ""}, {"service_provider", "餐厅"}});
  // Here the train number key is missing altogether, so the provider fills the parentheses.
  tickets.push_back({{"ticket_record_id", "d"}, {"line_type", "ride"}, {"biz_date", "2024-03-06"}, {"amount", 12.5},
                     {"service_provider", "滴滴"}});
  // The ticket count comes from total_count, not from the array. The sum is taken from the
  // tickets: 553 + 700.5 + 12.5 = 1266.00. The closing count is total_count less the limit of 40,
  // so 55 gives 15 even though four tickets are listed.
  ordered_json response = {{"content", "x"},
                           {"structured",
                            {{"tickets", tickets}, {"total_count", 55}, {"type_distribution", {{"train", 2}}}}}};
  EXPECT_EQ(build_ticket_list_material(response),
            "票据总数：55 张\n总金额：¥1266.00\n类型分布：\n  - train：2 张\n"
            "1. [train] 2024-03-01 ¥553.00 北京 → 上海 (G1) 购买方：某公司\n"
            "2. [train] 2024-03-04 ¥700.50 上海 → 北京 (G2)\n"
            "3. [dining] 2024-03-05 - - → - ()\n"
            "4. [ride] 2024-03-06 ¥12.50 - → - (滴滴)\n"
            "… 另有 15 张未列出");

  // One ticket more than the limit. The sum of 41.00 shows that the unlisted ticket is still
  // added, and the empty distribution drops its heading, so the list follows the total directly.
  ordered_json many = ordered_json::array();
  for (int i = 0; i < 41; ++i)
    many.push_back({{"ticket_record_id", std::to_string(i)}, {"line_type", "toll"}, {"biz_date", "2024-01-01"},
                    {"amount", 1}});
  auto text = build_ticket_list_material(
      {{"structured", {{"tickets", many}, {"total_count", 41}, {"type_distribution", ordered_json::object()}}}});
  EXPECT_THAT(text, ::testing::StartsWith("票据总数：41 张\n总金额：¥41.00\n1. [toll]"));
  EXPECT_THAT(text, ::testing::HasSubstr("\n40. [toll]"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\n41. ")));
  EXPECT_THAT(text, ::testing::EndsWith("\n… 另有 1 张未列出"));

  // An empty ticket array is still a ticket answer and yields the two total lines. The inputs
  // after it have no tickets array, or are not objects, and yield an empty string.
  EXPECT_EQ(build_ticket_list_material(
                {{"structured", {{"tickets", ordered_json::array()}, {"total_count", 0}, {"type_distribution", ordered_json::object()}}}}),
            "票据总数：0 张\n总金额：¥0.00");
  EXPECT_EQ(build_ticket_list_material({{"content", "x"}}), "");
  EXPECT_EQ(build_ticket_list_material({{"structured", {{"clusters", 1}}}}), "");
  EXPECT_EQ(build_ticket_list_material(ordered_json::array()), "");
}

TEST(TripOverviewMaterial, WritesTheSummaryAndOneBlockPerTrip) {
  // Four details go in and two come out: t2, marked 退票 with blanks around it, and h2, the 住宿发票
  // without a hotel name, are left out, and the numbering closes up to 1 and 2. The ticket count
  // stays at total_tickets, which is 1. Zero nights and the "-" invoice number print nothing.
  ordered_json good = {{"cluster_id", "c1"},
                       {"cluster_name", "出差"},
                       {"start_date", "2024-03-01"},
                       {"end_date", "2024-03-04"},
                       {"city_name", "上海"},
                       {"total_tickets", 1},
                       {"total_amount", 553},
                       {"hotel_nights", 0},
                       {"transport_type", "train"},
                       {"transport_number", "G1"},
                       {"stay_nights", 0},
                       {"ticket_details",
                        ordered_json::array(
                            {{{"ticket_record_id", "t1"}, {"line_type", "train"}, {"biz_date", "2024-03-01"},
                              {"flight_train_number", "G1"}, {"origin_city", "北京"}, {"dest_city", "上海"},
                              {"amount", 553}},
                             {{"ticket_record_id", "t2"}, {"line_type", "train"}, {"biz_date", "2024-03-02"},
                              {"refund_flag", " 退票 "}},
                             {{"ticket_record_id", "h1"}, {"line_type", "hotel"}, {"biz_date", "2024-03-01"},
                              {"invoice_number", "-"}, {"ticket_name", "水单"}, {"hotel_name", "锦江"}},
                             {{"ticket_record_id", "h2"}, {"line_type", "hotel"}, {"biz_date", "2024-03-01"},
                              {"ticket_name", "住宿发票"}}})}};
  // This trip does not deserialize: cluster_id is missing and total_tickets is 3.0. It still gets
  // a block from the keys that can be used, here the start date. The hotel_folio detail is
  // skipped, and the empty object becomes a line of unknown type.
  ordered_json unreadable = {{"start_date", "2024-04-01"}, {"total_tickets", 3.0}, {"transport_number", "X"},
                             {"ticket_details", ordered_json::array({{{"line_type", "hotel_folio"}}, ordered_json::object()})}};
  // The summary counts only the readable trip: one segment, one ticket, 553.00. Block numbers
  // follow the position in the array, so the bare 5 writes nothing but uses up number 2, and the
  // last trip is headed 行程 3.
  ordered_json response = {{"clusters", ordered_json::array({good, 5, unreadable})}};
  EXPECT_EQ(build_trip_overview_material(response),
            "【汇总】行程段数：1 段；票据张数：1 张；总金额：553.00 元（摘自查询结果，📊 概要信息与引言段须与此一致，禁止留空或伪造）\n"
            "\n"
            "行程 1：\n- 出发日期：2024-03-01\n- 结束日期：2024-03-04\n- 到访城市：上海\n"
            "- 概览写作素材（请改写为自然语言简述，勿照抄字段名/车次号）：目的地上海，高铁往返\n- 票据数量：1 张\n"
            "- 总金额：553.00 元\n- 交通方式：🚄 火车\n  - 🚄 火车 G1\n\n票据明细：\n"
            "  1. 火车：G1 日期：2024-03-01 出发地：北京 目的地：上海 金额：553.00元 \n"
            "  2. 酒店：日期：2024-03-01 酒店：锦江 \n"
            "\n"
            "行程 3：\n- 出发日期：2024-04-01\n\n票据明细：\n  1. 未知：\n");
  // An empty array, a clusters value of another type and a missing key all give an empty string,
  // without even the summary line.
  EXPECT_EQ(build_trip_overview_material({{"clusters", ordered_json::array()}}), "");
  EXPECT_EQ(build_trip_overview_material({{"clusters", ordered_json::object()}}), "");
  EXPECT_EQ(build_trip_overview_material({{"content", "x"}}), "");
}

}  // namespace
}  // namespace kvr::test
