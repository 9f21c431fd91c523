/*
 * Checks the JSON written for the planner's answer payloads and, for ticket lists, what the reader
 * accepts back. Unset fields either become null or lose their key, depending on the field, and
 * numbers that are not finite become null. The default nlohmann json object is a sorted map, so
 * the expected strings and key lists are in alphabetical order, whatever the member order. Several
 * key counts are pinned, so adding a field to one of those records means changing the number here.
 */
#include "ai/plan/structured_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvr::ai::plan {
namespace {

using nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(PayloadWriters, AbsenceRulesPerRecord) {
  TicketListItem item{.ticket_record_id = "t1", .line_type = "flight", .biz_date = "2026-01-02"};
  TicketsStructured tickets{.tickets = {item}, .total_count = 1};
  json t = serialize_structured_payload(tickets);
  EXPECT_EQ(keys(t), (std::vector<std::string>{"tickets", "total_count", "type_distribution"}));
  EXPECT_EQ(t["type_distribution"], json::object());
  const json& row = t["tickets"][0];
  EXPECT_EQ(row.size(), 22u);
  int nulls = 0;
  for (auto& v : row) nulls += v.is_null();
  // These are the 22 fields less the three that were set: an unset field of a row keeps its key
  // with null, unlike the optional fields of the payload around it, which are left out.
  EXPECT_EQ(nulls, 19);
  tickets.compliance_check = "ok";
  tickets.hotel_folio_scanned = 3;
  // Position 0 makes this a check of the opening text. hotel_invoice_scanned is still unset and
  // would stand between hotel_folio_scanned and tickets if it were written as null.
  EXPECT_EQ(serialize_structured_payload(tickets).dump().find("{\"compliance_check\":\"ok\",\"hotel_folio_scanned\":3,\"tickets\""), 0u);

  TimelineItem ti{.cluster_id = "c", .cluster_name = "n", .start_date = "a", .end_date = "b"};
  json tl = serialize_structured_payload(TimelineStructured{.clusters = {ti}});
  // Both rules for absence meet in one cluster: unset origin_city and distance_km are left out,
  // while unset city_name, total_amount and stay_nights are written as null.
  EXPECT_FALSE(tl.contains("location_keyword"));
  EXPECT_FALSE(tl["clusters"][0].contains("origin_city"));
  EXPECT_FALSE(tl["clusters"][0].contains("distance_km"));
  for (const char* k : {"city_name", "total_amount", "stay_nights"}) {
    ASSERT_TRUE(tl["clusters"][0].contains(k)) << k;
    EXPECT_TRUE(tl["clusters"][0][k].is_null()) << k;
  }
  // A distance that is set but not a number keeps its key with null, so it can be told from an
  // unset one, which has no key.
  ti.distance_km = kNaN;
  ti.ticket_details = {TicketDetail{.ticket_record_id = "x", .line_type = "train", .biz_date = "d", .amount = kInf}};
  json one = TimelineItem::serialize({ti})[0];
  EXPECT_TRUE(one.contains("distance_km") && one["distance_km"].is_null());
  EXPECT_EQ(one["ticket_details"][0].size(), 27u);
  EXPECT_TRUE(one["ticket_details"][0]["amount"].is_null());
  EXPECT_EQ(serialize_structured_payload(TimelineStructured{}).dump(), R"({"clusters":[],"total_count":0})");
}

TEST(PayloadWriters, ComparisonStatisticsAndNumbers) {
  ComparisonStructured c;
  c.period_a.total_amount = kInf;
  c.trip_count_change = -2;
  c.total_amount_change = -10.5;
  c.hotel_nights_change = -1;
  json o = serialize_structured_payload(c);
  EXPECT_TRUE(o["period_a"]["total_amount"].is_null());
  EXPECT_EQ(o["period_a"].size(), 13u);
  EXPECT_EQ(o["city_changes"], json::array());
  EXPECT_EQ(o["trip_count_change"].get<std::int64_t>(), -2);
  // Each entry is written as a bare array in field order, without keys.
  c.city_changes = {{"上海", 1, 3}};
  EXPECT_EQ(serialize_structured_payload(c)["city_changes"].dump(), R"([["上海",1,3]])");

  StatisticsStructured s{.total_amount = 100.0, .city_distribution = {{"北京", 2}}};
  json st = serialize_structured_payload(s);
  EXPECT_EQ(st.size(), 16u);
  EXPECT_EQ(st["city_distribution"].dump(), R"([["北京",2]])");
  // A whole amount keeps its .0, so it stays a floating-point number in the text.
  EXPECT_NE(st.dump().find("\"total_amount\":100.0"), std::string::npos);
  serialize_nl2sql_call_count_field(st, 3);
  EXPECT_EQ(st["nl2sql_call_count"], 3);
  // The initialiser follows member order (id, label, description, role), while the text is sorted
  // by key.
  EXPECT_EQ(serialize_structured_payload(ExplainMetricStructured{"m", "l", "d", "r"}).dump(),
            R"({"default_time_role":"r","description":"d","metric_id":"m","metric_label":"l"})");
}

TEST(PayloadWriters, AnomalyAndDistribution) {
  AnomalyStructured a;
  a.duplicate_count = 7;  // written as held
  a.rule_findings = {RuleFinding{.rule_id = "r", .name_zh = "规则", .severity = FindingSeverity::warning}};
  a.findings = {AnomalyFinding{.finding_id = "f", .category = FindingCategory::data_quality, .metadata = json{{"k", 1}}}};
  a.missing_dates = {DateGap{.before_date = "a", .after_date = "b", .gap_days = 3, .before_amount = kNaN}};
  json o = serialize_structured_payload(a);
  EXPECT_EQ(o["duplicate_count"], 7);
  EXPECT_TRUE(o["start_date"].is_null() && o.contains("end_date"));
  // Unset text and lists come out as an empty string and [], not null, and the severity as its
  // name instead of a number.
  EXPECT_EQ(o["rule_findings"][0].dump(),
            R"({"description":"","name_zh":"规则","rule_id":"r","severity":"warning","ticket_ids":[]})");
  EXPECT_EQ(o["findings"][0]["category"], "data_quality");
  EXPECT_EQ(o["findings"][0]["metadata"], (json{{"k", 1}}));
  EXPECT_EQ(keys(o["missing_dates"][0]),
            (std::vector<std::string>{"after_date", "before_amount", "before_date", "expected_location", "gap_days"}));
  EXPECT_TRUE(o["missing_dates"][0]["before_amount"].is_null());
  EXPECT_EQ(o["summary"].size(), 9u);

  TripDistributionStructured d{.total_amount = kNaN};
  d.hotel_brand_rows = {HotelBrandRow{.hotel_name = "h", .city = "c"}};
  d.hotel_chain_rows = {HotelChainRow{.chain_name = "x"}};
  // b is put before a so that a writer that sorted the rows would fail the check below.
  d.city_rows = {CityRow{.name = "b"}, CityRow{.name = "a"}};
  json td = serialize_structured_payload(d);
  EXPECT_EQ(td.size(), 13u);
  EXPECT_TRUE(td["total_amount"].is_null());
  EXPECT_TRUE(td["hotel_brand_rows"][0]["chain_name"].is_null());
  EXPECT_EQ(td["city_rows"][0]["name"], "b");
  // A default total is written as 0.0; null is what a total that is not finite turns into.
  EXPECT_EQ(serialize_trip_distribution_summary(TripDistributionStructured{})["total_amount"].dump(), "0.0");
}

// These three keys are enough for an item to be read, so each case below can alter one key and
// test that key alone.
json item_json(const char* id) {
  return {{"ticket_record_id", id}, {"line_type", "train"}, {"biz_date", "2026-01-01"}};
}

TEST(TicketsReader, RoundTripAndErrors) {
  TicketsStructured t{.tickets = {TicketListItem{.ticket_record_id = "a", .line_type = "flight", .biz_date = "d",
                                                 .amount = 120.0, .refund_flag = "0"}},
                      .total_count = 1,
                      .type_distribution = {{"flight", 1}},
                      .compliance_check = "c"};
  auto back = TicketsStructured::deserialize(serialize_structured_payload(t));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);

  const json base = {{"tickets", json::array()}, {"total_count", 0}, {"type_distribution", json::object()}};
  auto empty = TicketsStructured::deserialize(base);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->hotel_invoice_scanned || empty->hotel_folio_scanned || empty->compliance_check);

  struct Case {
    const char* name;
    json value;
    bool ok;
  };
  auto with = [&](const char* k, json v) {
    json o = base;
    o[k] = std::move(v);
    return o;
  };
  // The item under test comes second, after a good one, so a refusal shows that one bad row fails
  // the whole list.
  auto with_item = [&](json item) { return with("tickets", json::array({item_json("ok"), std::move(item)})); };
  json no_date = item_json("x");
  no_date.erase("biz_date");
  json null_line = item_json("x");
  null_line["line_type"] = nullptr;
  json number_name = item_json("x");
  number_name["ticket_name"] = 5;
  json null_name = item_json("x");
  null_name["ticket_name"] = nullptr;
  json int_amount = item_json("x");
  int_amount["amount"] = 120;
  json text_amount = item_json("x");
  text_amount["amount"] = "120";
  json bool_refund = item_json("x");
  bool_refund["refund_flag"] = true;
  json extra = item_json("x");
  extra["unknown"] = {1, 2};
  // Counts must be integers: 12.0 is refused though whole, while -1 is accepted. Map values must
  // fit 32 signed bits, so 2147483648 is one too many and -2147483648 just fits. An amount may be
  // an integer but not text. The array form gives the fields by position: the first three are
  // enough, and a seventh value is one more than the six fields.
  const std::vector<Case> cases = {
      {"count 12.0", with("total_count", 12.0), false},
      {"count -1", with("total_count", -1), true},
      {"map 2^31", with("type_distribution", {{"a", 2147483648LL}}), false},
      {"map -2^31", with("type_distribution", {{"a", -2147483648LL}}), true},
      {"folio null", with("hotel_folio_scanned", nullptr), true},
      {"compliance number", with("compliance_check", 1), false},
      {"no biz_date", with_item(no_date), false},
      {"line_type null", with_item(null_line), false},
      {"name number", with_item(number_name), false},
      {"name null", with_item(null_name), true},
      {"amount 120", with_item(int_amount), true},
      {"amount text", with_item(text_amount), false},
      {"refund bool", with_item(bool_refund), false},
      {"unknown key", with_item(extra), true},
      {"not object", json("x"), false},
      {"array form short", json::array({json::array(), 0, json::object()}), true},
      {"array form long", json::array({json::array(), 0, json::object(), nullptr, nullptr, nullptr, 1}), false},
  };
  for (const auto& c : cases) {
    auto r = TicketsStructured::deserialize(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
  }
  // The message is compared in full, so a change of wording fails here even when the value is
  // still refused.
  EXPECT_EQ(TicketsStructured::deserialize(with("total_count", 12.0)).error(),
            "invalid type: floating point `12.0`, expected i64");
  auto amount = TicketsStructured::deserialize(with_item(int_amount));
  EXPECT_EQ(amount->tickets[1].amount, 120.0);
  // The item array form needs all 22 values.
  EXPECT_FALSE(TicketListItem::deserialize(json::array({"a", "b", nullptr, "d"})));
}

}  // namespace
}  // namespace kvr::ai::plan
