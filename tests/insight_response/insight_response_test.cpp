/*
 * Builds answers from small fixture payloads, writes them as JSON and compares the text byte for
 * byte with golden strings. A fixture function fills a payload, answer() wraps it with shared
 * interpretation, tables and provenance, and build_insight_response_json() writes the result,
 * where a payload can appear both as a raw copy under "structured" and reshaped in a block such as
 * "stats" or "comparison". nlohmann::json objects keep their keys sorted, so the goldens are
 * spliced in key order and a new key must go in at its sorted place. Fixtures and goldens mirror
 * each other, so a changed value has to change on both sides. Later tests alter a few fixture
 * fields to reach percentages, empty ranges, read-back, mismatched payloads and invalid UTF-8.
 */
#include "ai/plan/insight_response.h"
#include "ai/plan/timeline_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace kvr::ai::plan {
namespace {

using nlohmann::json;

// ---- fixtures: one answer frame, one payload of every kind

const std::string kInterpretation =
    R"({"metrics_used":["trip_count"],"summary_line":"2026年5月","time_range_effective":{"end_date":"2026-05-31","start_date":"2026-05-01","time_role":"travel_departure"}})";
// Strings at namespace scope are initialized from top to bottom within a source file, so each
// piece must be defined above the golden that concatenates it. Provenance fields that answer()
// leaves unset still appear here, as false, 0 or null.
const std::string kProvenance =
    R"({"entity_followup_used":false,"metric_ids":["trip_count"],"nl2sql_call_count":0,"plan_version":"1.0","row_counts":{"dwd_ticket_fact":11},"sql_fingerprint":null})";
// answer() attaches this table whatever the kind is, so a golden without "tables" shows that the
// writer left it out.
const std::string kTables = R"([{"columns":["城市","次数"],"markdown":"| 城市 | 次数 |","title":"城市分布"}])";
// The keys "content" .. "query" that every planned answer shares, in key order.
const std::string kFrame = R"("content":"答","interpretation":)" + kInterpretation + R"(,"provenance":)" + kProvenance +
                           R"(,"query":"问")";

// Pairs a kind with a payload without checking that they belong together. ResponseInvariant relies
// on this to hand the writer mismatched pairs. The fields set here must agree with
// kInterpretation, kProvenance, kTables and kFrame.
InsightResponse answer(ResponseKind kind, StructuredPayload payload) {
  InsightAnswer a;
  a.interpretation = {.summary_line = "2026年5月",
                      .time_range_effective = {"2026-05-01", "2026-05-31", "travel_departure"},
                      .metrics_used = {"trip_count"}};
  a.content = "答";
  a.tables = {AnswerTable{"城市分布", "| 城市 | 次数 |", {"城市", "次数"}}};
  a.provenance = {.plan_version = "1.0", .metric_ids = {"trip_count"}, .row_counts = {{"dwd_ticket_fact", 11}}};
  a.query = "问";
  a.structured = std::move(payload);
  return {kind, std::move(a)};
}

// The numbers add up: 2400 + 1200 + 1850.5 + 96.13 + 45 + 2681 = 8272.63, and 1 flight, 4 train, 2
// ride, 1 toll and 3 food tickets make 11. Every amount differs, so two swapped amount fields
// would break the golden.
StatisticsStructured statistics() {
  return {.total_trips = 3,       .total_tickets = 11,   .total_amount = 8272.63, .hotel_nights = 5,
          .hotel_amount = 2400.0, .flight_count = 1,     .flight_amount = 1200.0, .train_count = 4,
          .train_amount = 1850.5, .ride_count = 2,       .ride_amount = 96.13,    .toll_count = 1,
          .toll_amount = 45.0,    .food_count = 3,       .food_amount = 2681.0,
          .city_distribution = {{"义乌", 2}, {"杭州", 1}}};
}

ComparisonStructured comparison() {
  ComparisonStructured c;
  // Positional order: start, end, trips, tickets, total amount, then hotel nights and amount, and
  // count and amount for flight, train and toll. Reordering the struct's members would silently
  // shift these numbers; kPeriodA shows where each one must land.
  c.period_a = {"2026-04-01", "2026-04-30", 3, 9, 3000.0, 4, 1000.0, 1, 800.0, 2, 600.0, 0, 0.0};
  c.period_b = {"2026-05-01", "2026-05-31", 4, 12, 4000.0, 6, 1500.0, 2, 1600.0, 2, 500.0, 1, 45.0};
  // The changes are plain inputs that nothing in the fixture computes. They agree with the periods
  // above: 4 - 3 = 1 trip, 4000 - 3000 = 1000.0 and 6 - 4 = 2 nights.
  c.trip_count_change = 1;
  c.total_amount_change = 1000.0;
  c.hotel_nights_change = 2;
  // Each row is city, count in the first period, count in the second. The empty name in second
  // place makes the "comparison" block fall back to a name built from the position.
  c.city_changes = {{"上海", 5, 2}, {"", 1, 3}};
  return c;
}

// Used inside timeline() and again as the expected value in the read-back test, so both see the
// same ticket. Its unset optionals appear as null in kTrainDetail.
TicketDetail train_detail() {
  return {.ticket_record_id = "t1", .line_type = "train", .biz_date = "2026-05-06", .amount = 150.5,
          .origin_city = "上海", .dest_city = "义乌"};
}

TimelineStructured timeline() {
  TimelineItem full{.cluster_id = "c1",        .cluster_name = "义乌出差",  .start_date = "2026-05-06",
                    .end_date = "2026-05-09",  .city_name = "义乌",        .origin_city = "上海",
                    .distance_km = 270.5,      .total_tickets = 2,         .total_amount = 1200.0,
                    .hotel_nights = 3,         .transport_type = "train",  .transport_number = "G7501",
                    .departure_time = "08:00", .arrival_time = "10:30",    .hotel_name = "义乌宾馆",
                    .check_out_date = "2026-05-09", .stay_nights = 3,      .ticket_details = {train_detail()}};
  // Sets just the id, name and dates, to pin how absent values are written: most become null, the
  // two counters become 0, and "origin_city" and "distance_km" disappear from the object.
  TimelineItem bare{.cluster_id = "c2", .cluster_name = "杭州出差", .start_date = "2026-05-10", .end_date = "2026-05-11"};
  return {.clusters = {full, bare}, .total_count = 2};
}

TicketsStructured tickets() {
  TicketListItem flight{.ticket_record_id = "t1",    .line_type = "flight",       .ticket_name = "机票",
                        .biz_date = "2026-05-06",    .amount = 1200.0,            .origin_city = "上海",
                        .dest_city = "北京",         .flight_train_number = "MU5101"};
  flight.purchaser_name = "某公司";
  flight.purchaser_tax_id = "9131";
  // Leaves amount, name and purchaser unset, so the goldens cover null fields next to the filled
  // flight row.
  TicketListItem hotel{.ticket_record_id = "t2", .line_type = "hotel_invoice", .biz_date = "2026-05-07"};
  // The total is 5 although two tickets are listed, so a writer that counted the rows would fail.
  // The distribution is given with hotel_invoice first, while the golden has flight first because
  // keys are sorted. A folio count of 0 must still be written.
  return {.tickets = {flight, hotel},
          .total_count = 5,
          .type_distribution = {{"hotel_invoice", 1}, {"flight", 1}},
          .hotel_folio_scanned = 0};
}

TripDistributionStructured distribution() {
  // The totals stand on their own: 3 transport legs are declared while the single mode row has 2,
  // so recomputing a total from its rows would break the golden.
  TripDistributionStructured d{.start_date = "2026-05-01", .end_date = "2026-05-31", .total_trips = 2,
                               .total_amount = 5000.0,     .hotel_nights = 4,        .transport_leg_count = 3};
  d.city_rows = {{"义乌", 2, 3000.0, true}};
  d.transport_mode_rows = {{"train", 2, 400.0}};
  d.top_routes = {{"上海", "义乌", 2, 400.0}};
  d.hotel_by_city = {{"义乌", 1, 3, 900.0}};
  // Order is hotel, city, stays, nights, amount, chain. A hotel without a chain must give
  // "chain_name":null, while the second row supplies a real chain name.
  d.hotel_brand_rows = {{"义乌宾馆", "义乌", 1, 3, 900.0, std::nullopt}, {"全季酒店", "杭州", 1, 1, 300.0, "华住"}};
  d.hotel_chain_rows = {{"华住", 1, 1, 300.0}};
  d.new_city_count = 1;
  return d;
}

// Carries rule findings and a duplicate group at once. That combination shows that the "anomalies"
// block empties the older duplicate list when rule findings exist, while "structured" keeps it.
AnomalyStructured anomaly_with_rules() {
  AnomalyStructured a;
  // A braced list of pairs whose first element is a string becomes a JSON object in
  // nlohmann::json, so this metadata is {"amount":120.0} and not an array.
  a.rule_findings = {RuleFinding{.rule_id = "R01", .name_zh = "重复报销", .severity = FindingSeverity::warning,
                                 .description = "两张票据相同", .ticket_ids = {"t1", "t2"},
                                 .metadata = json{{"amount", 120.0}}}};
  a.duplicates = {DuplicateGroup{"重复", {"t1", "t2"}}};
  a.duplicate_count = 1;
  a.rule_finding_count = 1;
  a.all_time = true;
  a.scanned_ticket_count = 20;
  a.summary = {.total_findings = 1, .compliance_count = 1, .warning_count = 1};
  a.findings = {AnomalyFinding{.finding_id = "F1", .category = FindingCategory::compliance, .rule_id = "R01",
                               .name_zh = "重复报销", .severity = FindingSeverity::warning,
                               .description = "两张票据相同", .ticket_ids = {"t1", "t2"}, .cluster_id = "c1"}};
  return a;
}

// The counterpart without rule findings, which makes the writer fill the older lists. The values
// are consistent: May 9 to May 20 is 11 days, and 5000 against an average of 1000 is a deviation
// of (5000 - 1000) / 1000 * 100 = 400 percent. The summary keeps its defaults, hence kZeroSummary.
AnomalyStructured anomaly_without_rules() {
  AnomalyStructured a;
  a.duplicates = {DuplicateGroup{"重复", {"t1", "t2"}}};
  a.missing_dates = {DateGap{.before_date = "2026-05-09", .after_date = "2026-05-20", .gap_days = 11,
                             .before_ticket_id = "t3", .before_amount = 300.0}};
  a.amount_anomalies = {AmountAnomaly{"t4", 5000.0, 1000.0, 400.0}};
  a.duplicate_count = 1;
  a.date_gap_count = 1;
  a.amount_anomaly_count = 1;
  a.start_date = "2026-05-01";
  a.end_date = "2026-05-31";
  a.scanned_ticket_count = 8;
  return a;
}

// ---- goldens of the payload objects

const std::string kTotals =
    R"({"city_distribution":[["义乌",2],["杭州",1]],"flight_amount":1200.0,"flight_count":1,"food_amount":2681.0,"food_count":3,"hotel_amount":2400.0,"hotel_nights":5,"ride_amount":96.13,"ride_count":2,"toll_amount":45.0,"toll_count":1,"total_amount":8272.63,"total_tickets":11,"total_trips":3,"train_amount":1850.5,"train_count":4})";
const std::string kPeriodA =
    R"({"end_date":"2026-04-30","flight_amount":800.0,"flight_count":1,"hotel_amount":1000.0,"hotel_nights":4,"start_date":"2026-04-01","toll_amount":0.0,"toll_count":0,"total_amount":3000.0,"total_tickets":9,"total_trips":3,"train_amount":600.0,"train_count":2})";
const std::string kPeriodB =
    R"({"end_date":"2026-05-31","flight_amount":1600.0,"flight_count":2,"hotel_amount":1500.0,"hotel_nights":6,"start_date":"2026-05-01","toll_amount":45.0,"toll_count":1,"total_amount":4000.0,"total_tickets":12,"total_trips":4,"train_amount":500.0,"train_count":2})";
// Here city changes are bare arrays and the unnamed city stays empty. The "comparison" block
// writes the same rows as objects with a computed "change".
const std::string kComparison = R"({"city_changes":[["上海",5,2],["",1,3]],"hotel_nights_change":2,"period_a":)" +
                                kPeriodA + R"(,"period_b":)" + kPeriodB +
                                R"(,"total_amount_change":1000.0,"trip_count_change":1})";
const std::string kTrainDetail =
    R"({"amount":150.5,"arrival_time":null,"biz_date":"2026-05-06","created_at":null,"departure_time":null,"dest_city":"义乌","dest_province":null,"end_date":null,"end_location":null,"flight_train_number":null,"hotel_name":null,"invoice_code":null,"invoice_number":null,"line_type":"train","local_path":null,"ocr_content":null,"origin_city":"上海","origin_province":null,"purchaser_name":null,"purchaser_tax_id":null,"refund_flag":null,"service_provider":null,"source_id":null,"start_location":null,"stay_nights":null,"ticket_name":null,"ticket_record_id":"t1"})";
// The list is cut around kTrainDetail, so the nested ticket is spelled out once. The result serves
// both as the top-level "clusters" and inside "structured", which have to be identical.
const std::string kClusters =
    R"([{"arrival_time":"10:30","check_out_date":"2026-05-09","city_name":"义乌","cluster_id":"c1","cluster_name":"义乌出差","departure_time":"08:00","distance_km":270.5,"end_date":"2026-05-09","hotel_name":"义乌宾馆","hotel_nights":3,"origin_city":"上海","start_date":"2026-05-06","stay_nights":3,"ticket_details":[)" +
    kTrainDetail +
    R"(],"total_amount":1200.0,"total_tickets":2,"transport_number":"G7501","transport_type":"train"},{"arrival_time":null,"check_out_date":null,"city_name":null,"cluster_id":"c2","cluster_name":"杭州出差","departure_time":null,"end_date":"2026-05-11","hotel_name":null,"hotel_nights":0,"start_date":"2026-05-10","stay_nights":null,"ticket_details":[],"total_amount":null,"total_tickets":0,"transport_number":null,"transport_type":null}])";
// The two listed tickets; the answer's own rows drop the purchaser keys and add "ticket_type".
const std::string kFlightHead =
    R"({"amount":1200.0,"arrival_time":null,"biz_date":"2026-05-06","created_at":null,"departure_time":null,"dest_city":"北京","end_date":null,"end_location":null,"flight_train_number":"MU5101","hotel_name":null,"invoice_number":null,"line_type":"flight","local_path":null,"ocr_content":null,"origin_city":"上海",)";
const std::string kFlightTail =
    R"("refund_flag":null,"service_provider":null,"start_location":null,"ticket_name":"机票","ticket_record_id":"t1")";
const std::string kHotelHead =
    R"({"amount":null,"arrival_time":null,"biz_date":"2026-05-07","created_at":null,"departure_time":null,"dest_city":null,"end_date":null,"end_location":null,"flight_train_number":null,"hotel_name":null,"invoice_number":null,"line_type":"hotel_invoice","local_path":null,"ocr_content":null,"origin_city":null,)";
const std::string kHotelTail =
    R"("refund_flag":null,"service_provider":null,"start_location":null,"ticket_name":null,"ticket_record_id":"t2")";
const std::string kTicketsPayload =
    R"({"hotel_folio_scanned":0,"tickets":[)" + kFlightHead + R"("purchaser_name":"某公司","purchaser_tax_id":"9131",)" +
    kFlightTail + "}," + kHotelHead + R"("purchaser_name":null,"purchaser_tax_id":null,)" + kHotelTail +
    R"(}],"total_count":5,"type_distribution":{"flight":1,"hotel_invoice":1}})";
// "ticket_type" repeats the value of "line_type" and sorts after "ticket_record_id", so it can be
// appended to the tail before the brace closes.
const std::string kTicketRows = "[" + kFlightHead + kFlightTail + R"(,"ticket_type":"flight"},)" + kHotelHead +
                                kHotelTail + R"(,"ticket_type":"hotel_invoice"}])";
const std::string kDistribution =
    R"({"city_rows":[{"amount":3000.0,"count":2,"is_new":true,"name":"义乌"}],"end_date":"2026-05-31","hotel_brand_rows":[{"amount":900.0,"chain_name":null,"city":"义乌","hotel_name":"义乌宾馆","nights":3,"stay_count":1},{"amount":300.0,"chain_name":"华住","city":"杭州","hotel_name":"全季酒店","nights":1,"stay_count":1}],"hotel_by_city":[{"amount":900.0,"city":"义乌","nights":3,"stay_count":1}],"hotel_chain_rows":[{"amount":300.0,"chain_name":"华住","nights":1,"stay_count":1}],"hotel_nights":4,"new_city_count":1,"start_date":"2026-05-01","top_routes":[{"amount":400.0,"count":2,"destination":"义乌","origin":"上海"}],"total_amount":5000.0,"total_trips":2,"transport_leg_count":3,"transport_mode_rows":[{"amount":400.0,"leg_count":2,"mode":"train"}]})";
const std::string kFinding =
    R"({"category":"compliance","cluster_id":"c1","description":"两张票据相同","finding_id":"F1","name_zh":"重复报销","rule_id":"R01","severity":"warning","ticket_ids":["t1","t2"]})";
const std::string kSummary =
    R"({"amount_count":0,"completeness_count":0,"compliance_count":1,"data_quality_count":0,"error_count":0,"info_count":0,"timeline_count":0,"total_findings":1,"warning_count":1})";
const std::string kZeroSummary =
    R"({"amount_count":0,"completeness_count":0,"compliance_count":0,"data_quality_count":0,"error_count":0,"info_count":0,"timeline_count":0,"total_findings":0,"warning_count":0})";
// A rule finding has no "cluster_id" here, and the counters sit beside the lists. The "anomalies"
// block differs on both points: it adds a null "cluster_id" and drops the separate counters.
const std::string kAnomalyPayload =
    R"({"all_time":true,"amount_anomalies":[],"amount_anomaly_count":0,"date_gap_count":0,"duplicate_count":1,"duplicates":[{"description":"重复","ticket_ids":["t1","t2"]}],"end_date":null,"findings":[)" +
    kFinding +
    R"(],"missing_dates":[],"rule_finding_count":1,"rule_findings":[{"description":"两张票据相同","metadata":{"amount":120.0},"name_zh":"重复报销","rule_id":"R01","severity":"warning","ticket_ids":["t1","t2"]}],"scanned_ticket_count":20,"start_date":null,"summary":)" +
    kSummary + "}";
const std::string kExplain =
    R"({"default_time_role":"travel_departure","description":"出差单元的个数","metric_id":"trip_count","metric_label":"行程数"})";

// Checks the payload writer alone, without the answer around it. The response goldens reuse these
// same strings under "structured", so a failure here usually explains failures there too.
TEST(PayloadGolden, EveryPayloadKind) {
  const std::pair<StructuredPayload, std::string> cases[] = {
      {statistics(), kTotals},
      {comparison(), kComparison},
      {anomaly_with_rules(), kAnomalyPayload},
      {timeline(), R"({"clusters":)" + kClusters + R"(,"total_count":2})"},
      {tickets(), kTicketsPayload},
      {ExplainMetricStructured{"trip_count", "行程数", "出差单元的个数", "travel_departure"}, kExplain},
      {distribution(), kDistribution},
  };
  // Comparing dumped text rather than parsed JSON also catches number formatting, such as 3000 in
  // place of 3000.0, which a json comparison would treat as equal.
  for (const auto& [payload, golden] : cases)
    EXPECT_EQ(serialize_structured_payload(payload).dump(), golden) << "payload kind " << payload.index();

  // A gap keeps "expected_location" as null and leaves its absent optionals out.
  EXPECT_EQ(serialize_structured_payload(anomaly_without_rules())["missing_dates"].dump(),
            R"([{"after_date":"2026-05-20","before_amount":300.0,"before_date":"2026-05-09","before_ticket_id":"t3","expected_location":null,"gap_days":11}])");
  // The keyword is optional: the goldens above lack the key when it is unset. Once set it appears,
  // and "clusters" still comes first; the compared prefix {"clusters": is 12 characters long.
  TimelineStructured narrowed = timeline();
  narrowed.location_keyword = "义乌";
  EXPECT_EQ(serialize_structured_payload(narrowed).dump().substr(0, 12), R"({"clusters":)");
  EXPECT_EQ(serialize_structured_payload(narrowed)["location_keyword"], "义乌");
}

// ---- goldens of every result kind

TEST(ResponseGolden, EveryPlannedKind) {
  // These are the totals of kTotals plus "start_date" and "end_date", which come from the answer's
  // interpretation because the statistics payload has no dates.
  const std::string stats =
      R"({"city_distribution":[["义乌",2],["杭州",1]],"end_date":"2026-05-31","flight_amount":1200.0,"flight_count":1,"food_amount":2681.0,"food_count":3,"hotel_amount":2400.0,"hotel_nights":5,"ride_amount":96.13,"ride_count":2,"start_date":"2026-05-01","toll_amount":45.0,"toll_count":1,"total_amount":8272.63,"total_tickets":11,"total_trips":3,"train_amount":1850.5,"train_count":4})";
  // The periods are renamed to period1 and period2, and changes are second minus first: 2 - 5 = -3
  // and 3 - 1 = 2. The unnamed second city becomes 城市2. Both percentages are a third, 1 / 3 and
  // 1000 / 3000, times 100.
  const std::string comparison_block =
      R"({"city_changes":[{"change":-3,"city":"上海","period1_count":5,"period2_count":2},{"change":2,"city":"城市2","period1_count":1,"period2_count":3}],"hotel_nights_change":2,"period1":)" +
      kPeriodA + R"(,"period2":)" + kPeriodB +
      R"(,"total_amount_change":1000.0,"total_amount_change_pct":33.33333333333333,"trip_count_change":1,"trip_count_change_pct":33.33333333333333})";
  // "duplicates" is empty although the fixture holds one group, because rule findings take its
  // place. The untouched group is still visible in kAnomalyPayload.
  const std::string anomalies =
      R"({"all_time":true,"amount_anomalies":[],"duplicates":[],"end_date":null,"findings":[)" + kFinding +
      R"(],"missing_dates":[],"rule_findings":[{"cluster_id":null,"description":"两张票据相同","metadata":{"amount":120.0},"name_zh":"重复报销","rule_id":"R01","severity":"warning","ticket_ids":["t1","t2"]}],"scanned_ticket_count":20,"start_date":null,"summary":)" +
      kSummary + "}";
  // Ends right after "type": so that each case can append its own kind. That last piece, ,"type":
  // with its comma, is 8 characters long, a length the tickets case depends on.
  const std::string tail = R"(,"tables":)" + kTables + R"(,"type":)";
  struct Case {
    ResponseKind kind;
    StructuredPayload payload;
    std::string golden;
  };
  // Each kind's own block goes where its key sorts: "comparison", "anomalies" and "clusters"
  // before "content", "stats" after "query". "tickets" falls between "tables" and "type", so that
  // case cuts the last 8 characters off tail and writes the type itself. "distribution" falls
  // between "content" and "interpretation", so kFrame is split there. explain_metric has neither a
  // block nor "tables", even though answer() supplied a table.
  const Case cases[] = {
      {ResponseKind::statistics, statistics(),
       "{" + kFrame + R"(,"stats":)" + stats + R"(,"structured":)" + kTotals + tail + R"("statistics"})"},
      {ResponseKind::comparison, comparison(),
       R"({"comparison":)" + comparison_block + "," + kFrame + R"(,"structured":)" + kComparison + tail +
           R"("comparison"})"},
      {ResponseKind::anomaly, anomaly_with_rules(),
       R"({"anomalies":)" + anomalies + "," + kFrame + R"(,"structured":)" + kAnomalyPayload + tail +
           R"("anomaly"})"},
      {ResponseKind::timeline, timeline(),
       R"({"clusters":)" + kClusters + "," + kFrame + R"(,"structured":{"clusters":)" + kClusters +
           R"(,"total_count":2})" + tail + R"("timeline"})"},
      {ResponseKind::tickets, tickets(),
       "{" + kFrame + R"(,"structured":)" + kTicketsPayload + tail.substr(0, tail.size() - 8) + R"(,"tickets":)" +
           kTicketRows + R"(,"type":"tickets"})"},
      {ResponseKind::trip_distribution, distribution(),
       "{" + kFrame.substr(0, kFrame.find(",\"interpretation\"")) + R"(,"distribution":)" + kDistribution +
           kFrame.substr(kFrame.find(",\"interpretation\"")) + R"(,"structured":)" + kDistribution + tail +
           R"("trip_distribution"})"},
      {ResponseKind::explain_metric, ExplainMetricStructured{"trip_count", "行程数", "出差单元的个数", "travel_departure"},
       "{" + kFrame + R"(,"structured":)" + kExplain + R"(,"type":"explain_metric"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_insight_response_json(answer(c.kind, c.payload)).dump(), c.golden) << to_text(c.kind);
}

TEST(ResponseGolden, RagAndClarification) {
  // json::array keeps the outer list an array, while the inner list of string-keyed pairs becomes
  // one source object. The rag result has no interpretation, provenance or "structured" key.
  const json sources = json::array({{{"ticket_record_id", "t1"}, {"ticket_type", "train"}, {"summary", "上海→义乌"}}});
  const json rag = build_insight_response_json(build_rag_answer_record("问", "答", sources, 1234));
  EXPECT_EQ(rag.dump(),
            R"({"content":"答","query":"问","query_time_ms":1234,"sources":[{"summary":"上海→义乌","ticket_record_id":"t1","ticket_type":"train"}],"type":"rag"})");

  // With no question set, the default sentence fills both "content" and "summary_line". The dates
  // are empty strings and the time role is "unspecified", so readers find the same keys as in a
  // planned answer.
  PlanEnvelope bare;
  bare.needs_clarification = true;
  EXPECT_EQ(build_clarification_response("上个月", bare, 1500).dump(),
            R"({"candidates":[],"content":"请补充您的查询条件。","interpretation":{"metrics_used":[],"summary_line":"请补充您的查询条件。","time_range_effective":{"end_date":"","start_date":"","time_role":"unspecified"}},"provenance":{"entity_followup_used":false,"metric_ids":[],"nl2sql_call_count":0,"plan_version":"1.0","row_counts":{},"sql_fingerprint":null},"query":"上个月","query_time_ms":1500,"structured":{"hints":[]},"type":"clarification"})");

  // A question that is set but empty differs from one that is missing: the default sentence must
  // not replace it. The hints are written twice, as "candidates" and under "structured".
  PlanEnvelope asked = bare;
  asked.clarifying_question = "";
  asked.hints = {"按月", "按城市", "按类型"};
  const json c = build_clarification_response("查一下", asked, 7);
  EXPECT_EQ(c["content"], "") << "a present empty question is used as it is";
  EXPECT_EQ(c["interpretation"]["summary_line"], "");
  EXPECT_EQ(c["candidates"].dump(), R"(["按月","按城市","按类型"])");
  EXPECT_EQ(c["structured"].dump(), R"({"hints":["按月","按城市","按类型"]})");
  // A signed and an unsigned 7 print the same and compare equal, so only a type check can pin that
  // the time is stored as unsigned.
  EXPECT_TRUE(c["query_time_ms"].is_number_unsigned());
}

// Covers edge values that the goldens do not reach: percentages over unusual bases, names made
// from positions, a default payload with an empty date range, and the older anomaly lists.
TEST(ResponseBlocks, PercentagesCityNamesAndEmptyRanges) {
  struct Pct {
    const char* name;
    std::int64_t trips_a;
    std::int64_t trip_change;
    double amount_a;
    double amount_change;
    std::string trip_pct;
    std::string amount_pct;
  };
  // Dividing before multiplying matters in the last digits: 1 / 3 * 100 prints 33.33333333333333,
  // whereas 100 * 1 / 3 prints 33.333333333333336. A base that is not above zero gives 0.0. NaN
  // must fail that test as well; otherwise the result would be NaN, which nlohmann::json dumps as
  // null.
  const Pct cases[] = {
      {"division first", 3, 1, 3.0, 1.0, "33.33333333333333", "33.33333333333333"},
      {"half", 4, 2, 200.0, 100.0, "50.0", "50.0"},
      {"no base", 0, 5, 0.0, 80.0, "0.0", "0.0"},
      {"negative base counts as none", -2, 1, -10.0, 5.0, "0.0", "0.0"},
      {"NaN base", 1, -1, std::numeric_limits<double>::quiet_NaN(), 1.0, "-100.0", "0.0"},
  };
  for (const auto& c : cases) {
    // period_b keeps its fixture values, so this also proves that the percentage uses the stored
    // change. In "half" the base is 4 trips and the change 2, giving 50.0; recomputing from
    // period_b's 4 trips would give 0.0.
    ComparisonStructured p = comparison();
    p.period_a.total_trips = c.trips_a;
    p.trip_count_change = c.trip_change;
    p.period_a.total_amount = c.amount_a;
    p.total_amount_change = c.amount_change;
    const json block = build_insight_response_json(answer(ResponseKind::comparison, p))["comparison"];
    EXPECT_EQ(block["trip_count_change_pct"].dump(), c.trip_pct) << c.name;
    EXPECT_EQ(block["total_amount_change_pct"].dump(), c.amount_pct) << c.name;
  }

  // Only an unnamed city takes its 1-based position; "structured" keeps it empty.
  ComparisonStructured named = comparison();
  // Named cities still count towards the position, so the third row becomes 城市3 and not 城市2. Its
  // change is 1 - 4 = -3.
  named.city_changes = {{"", 0, 0}, {"北京", 2, 2}, {"", 4, 1}};
  const json result = build_insight_response_json(answer(ResponseKind::comparison, named));
  EXPECT_EQ(result["comparison"]["city_changes"][0]["city"], "城市1");
  EXPECT_EQ(result["comparison"]["city_changes"][1]["city"], "北京");
  EXPECT_EQ(result["comparison"]["city_changes"][2]["city"], "城市3");
  EXPECT_EQ(result["comparison"]["city_changes"][2]["change"], -3);
  EXPECT_EQ(result["structured"]["city_changes"][2][0], "");

  // An empty range must still produce both date keys, as empty strings. The expected size of 18 is
  // the 16 totals plus those two dates, and the missing city list becomes [] rather than null.
  InsightResponse empty_range = answer(ResponseKind::statistics, StatisticsStructured{});
  std::get<InsightAnswer>(empty_range.body).interpretation.time_range_effective = {};
  const json stats = build_insight_response_json(std::move(empty_range));
  EXPECT_EQ(stats["stats"]["start_date"], "");
  EXPECT_EQ(stats["stats"]["end_date"], "");
  EXPECT_EQ(stats["stats"]["city_distribution"], json::array());
  EXPECT_EQ(stats["stats"].size(), 18u);
  EXPECT_FALSE(stats["structured"].contains("start_date"));

  // Without rule findings the older lists are written, with the "unknown" ticket type.
  const json older = build_insight_response_json(answer(ResponseKind::anomaly, anomaly_without_rules()));
  // The gap loses "before_ticket_id" and "before_amount" here, although the payload writer keeps
  // them, as PayloadGolden checks.
  EXPECT_EQ(older["anomalies"].dump(),
            R"({"all_time":false,"amount_anomalies":[{"amount":5000.0,"average_amount":1000.0,"deviation_pct":400.0,"ticket_id":"t4","ticket_type":"unknown"}],"duplicates":[{"description":"重复","ticket_ids":["t1","t2"],"ticket_type":"unknown"}],"end_date":"2026-05-31","findings":[],"missing_dates":[{"after_date":"2026-05-20","before_date":"2026-05-09","expected_location":null,"gap_days":11}],"rule_findings":[],"scanned_ticket_count":8,"start_date":"2026-05-01","summary":)" +
                kZeroSummary + "}");
}

// The hybrid presenter reads a tickets result's "structured" and a timeline
// result's "clusters" back with the plan model's readers.
TEST(ResponseReadBack, TicketsAndTimeline) {
  // Reads "structured" and not the top-level "tickets", since those rows drop the purchaser fields
  // and could not equal the original.
  const TicketsStructured listed = tickets();
  const json t = build_insight_response_json(answer(ResponseKind::tickets, listed));
  auto back = TicketsStructured::deserialize(t["structured"]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, listed);

  const TimelineStructured trips = timeline();
  const json tl = build_insight_response_json(answer(ResponseKind::timeline, trips));
  // Writing the parsed items again must reproduce the same JSON, so nothing is lost in either
  // direction, including the nulls of the sparse second cluster. The size is asserted first
  // because the next checks index into the list.
  auto items = deserialize_timeline_items(tl["clusters"]);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(TimelineItem::serialize(*items), tl["clusters"]);
  EXPECT_EQ((*items)[0].ticket_details.at(0), train_detail());
  EXPECT_EQ(collect_readable_timeline_items(tl["structured"]["clusters"]).size(), 2u);
}

// Pairs each of these kinds with a valid payload of another type. The writer has to throw
// std::logic_error instead of producing an answer whose block and "structured" disagree.
TEST(ResponseInvariant, PayloadMustMatchKind) {
  struct Case {
    ResponseKind kind;
    StructuredPayload wrong;
    const char* message;
  };
  const Case cases[] = {
      {ResponseKind::statistics, timeline(), "Statistics response must carry StatisticsStructured"},
      {ResponseKind::comparison, statistics(), "Comparison response must carry ComparisonStructured"},
      {ResponseKind::anomaly, tickets(), "Anomaly response must carry AnomalyStructured"},
      {ResponseKind::timeline, tickets(), "Timeline response must carry TimelineStructured"},
      {ResponseKind::tickets, timeline(), "Tickets response must carry TicketsStructured"},
      {ResponseKind::trip_distribution, statistics(),
       "TripDistribution response must carry TripDistributionStructured"},
  };
  for (const auto& c : cases) {
    // ADD_FAILURE is reached only when nothing was thrown. An exception that is not a
    // std::logic_error escapes the handler and fails the test. The message is compared exactly, so
    // rewording it means changing the table too.
    try {
      build_insight_response_json(answer(c.kind, c.wrong));
      ADD_FAILURE() << "no error for " << to_text(c.kind);
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // explain_metric is written with whatever payload it carries.
  EXPECT_EQ(build_insight_response_json(answer(ResponseKind::explain_metric, statistics()))["structured"].dump(),
            kTotals);
}

// Bytes from a bad OCR run or database row must not make the answer unwritable.
TEST(ResponseText, InvalidUtf8IsReplaced) {
  // A hex escape swallows every hex digit that follows it. Here the next characters are a
  // backslash and a non-hex character, so each escape stays one byte; a digit or a letter from a
  // to f placed right after would change it.
  const std::string bad = "票\xff\xfe据";
  // One replacement character, U+FFFD, encoded as EF BF BD, stands for each bad byte, so two bad
  // bytes give two of them and the valid text around them survives.
  const std::string mended = "票\xEF\xBF\xBD\xEF\xBF\xBD据";
  TicketsStructured listed = tickets();
  listed.tickets[0].ocr_content = bad;
  // Map keys are dumped as strings too, so a bad key breaks the output just as a bad value does.
  listed.type_distribution[bad] = 2;
  TimelineStructured trips = timeline();
  trips.clusters[0].ticket_details[0].hotel_name = bad;
  trips.clusters[0].cluster_name = bad;
  AnomalyStructured scan = anomaly_with_rules();
  // Metadata is free-form JSON, so mending must recurse: the bad text sits in a key, in a value
  // and inside a nested array.
  scan.rule_findings[0].metadata = json{{bad, bad}, {"list", json::array({bad})}};

  InsightResponse with_bad_query = answer(ResponseKind::tickets, listed);
  std::get<InsightAnswer>(with_bad_query.body).query = bad;
  std::get<InsightAnswer>(with_bad_query.body).provenance.row_counts = {{"rows", bad}};
  // The checks after the loop address these results by index, 0 for tickets and 2 for anomaly, so
  // the order must stay.
  const json results[] = {
      build_insight_response_json(std::move(with_bad_query)),
      build_insight_response_json(answer(ResponseKind::timeline, trips)),
      build_insight_response_json(answer(ResponseKind::anomaly, scan)),
      build_insight_response_json(build_rag_answer_record(bad, bad, json::array({{{"summary", bad}}}), 1)),
  };
  for (const json& r : results) {
    std::string text;
    // dump() throws on invalid UTF-8 by default, which is the failure this test guards against.
    // The label reads "type" directly because printing the whole result could throw again.
    ASSERT_NO_THROW(text = r.dump()) << r.value("type", "");
    EXPECT_EQ(text.find("\xff"), std::string::npos);
    EXPECT_NE(text.find(mended), std::string::npos) << r.value("type", "");
  }
  EXPECT_EQ(results[0]["tickets"][0]["ocr_content"], mended);
  EXPECT_EQ(results[0]["structured"]["type_distribution"][mended], 2);
  EXPECT_EQ(results[2]["anomalies"]["rule_findings"][0]["metadata"][mended], mended);
}

}  // namespace
}  // namespace kvr::ai::plan
