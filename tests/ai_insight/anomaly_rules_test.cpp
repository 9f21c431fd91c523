// The anomaly catalogue on a real migrated database: each fixture gives the
// rules it names their exact findings, clean data gives none, and failures
// of statements (outside the optional tables) fail the whole scan.
#include "ai/plan/anomaly_engine.h"
#include "ai/plan/anomaly_rules.h"
#include "anomaly_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

namespace kvr::test {
namespace {

using ai::plan::RuleFinding;
using ai::plan::run_anomaly_scan;

// Holds the part of a finding that cases compare. Name and severity are left out because the
// parameterized test checks them against the catalogue. The defaulted equality is sensitive to the
// order of ticket_ids.
struct Expected {
  std::string rule_id;
  std::string description;
  std::vector<std::string> ticket_ids;
  std::optional<std::string> cluster_id;
  bool operator==(const Expected&) const = default;
};

// GoogleTest finds this operator and uses it to print both lists when EXPECT_EQ fails; a finding
// without a cluster shows "-".
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  os << e.rule_id << " | " << e.description << " | [";
  for (const auto& id : e.ticket_ids) os << id << ' ';
  return os << "] | " << e.cluster_id.value_or("-");
}

// One row of the table-driven test. The name becomes part of the GoogleTest test name, so it must
// be unique and use only letters, digits and underscores.
struct Case {
  std::string name;
  std::function<void(AnomalyDbTest&)> seed;
  std::vector<std::string> rules;  // the rules compared; empty: every finding of the scan
  std::vector<Expected> expected;  // in scan order unless `unordered`
  bool unordered = false;
};

// Uses the ticket id as the invoice number too, so two calls with different ids never share a code
// and number. Trips in the fixtures refer to the invoice as "inv-" plus this id.
void ride_invoice(AnomalyDbTest& t, const std::string& id, const std::string& total) {
  t.ticket(id, "网约车发票");
  t.code_invoice("ride_hailing_invoices", id, "RC", id, false, total);
}

// The table is a function-local static, built on the first call, so it doesn't depend on the
// initialization order of other globals.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"clean_round_trip",
       [](AnomalyDbTest& t) {
         // No rule is named and nothing is expected, so this case demands that the whole scan is
         // empty. A change that makes any rule fire on an ordinary round trip with a three-night
         // stay breaks it.
         for (auto id : {"tr1", "tr2"}) t.ticket(id, "火车票");
         t.ticket("hi1", "酒店发票");
         t.ticket("hf1", "酒店水单");
         // The fields are positional: ticket id, line type, date, amount, origin, destination, end
         // date, departure, arrival, and a tenth for the refund flag. Use {} for a gap, because
         // dropping one shifts everything behind it.
         t.fact({"tr1", "train", "2024-03-01", 553.0, "北京", "上海", {}, "08:00", "12:30"});
         t.fact({"tr2", "train", "2024-03-04", 553.0, "上海", "北京", {}, "14:00", "18:30"});
         t.fact({"hi1", "hotel_invoice", "2024-03-01", 1200.0, {}, "上海", "2024-03-04"});
         for (auto id : {"tr1", "tr2", "hi1"}) t.cluster("c1", id, "2024-03-01", "2024-03-04", "上海");
         // The invoice total has a thousands separator and the folio total has none, yet they are
         // the same amount. The stay row then ties the two documents together, so neither the
         // folio comparison nor the missing-folio rule may fire.
         t.hotel_invoice("hi1", "inv-hi1", "1,200.00", "044", "001");
         t.hotel_folio("hf1", "fol-hf1", "1200.00");
         t.hotel_stay("s1", "inv-hi1", "fol-hf1");
         t.accommodation("s1", "2024-03-01", "2024-03-04", 3, 1200.0, "锦江饭店", "上海", R"(["inv-hi1"])");
       },
       {},
       {}},
      {"duplicate_invoice",
       [](AnomalyDbTest& t) {
         t.ticket("h1", "酒店发票");
         // The key C9_N1 is spread over three invoice tables: h1 here, d1 among the dining
         // invoices and r1 among the ride invoices. The expected count of 3 therefore needs a
         // grouping across tables, and the deleted d2 must not raise it to 4.
         t.hotel_invoice("h1", "inv-h1", "100", "C9", "N1");
         for (auto id : {"d1", "d2", "d3", "d4"}) t.ticket(id, "餐饮发票");
         t.code_invoice("dining_invoices", "d1", "C9", "N1");
         t.code_invoice("dining_invoices", "d2", "C9", "N1", /*deleted=*/true);
         t.code_invoice("dining_invoices", "d3", "", "");  // "_": never a key
         t.code_invoice("dining_invoices", "d4", "", "");
         // A code whose number OCR missed: two invoices, not one invoice twice.
         for (auto id : {"d5", "d6"}) {
           t.ticket(id, "餐饮发票");
           t.code_invoice("dining_invoices", id, "C7", "");
         }
         ride_invoice(t, "r1", "20");
         // The helper wrote RC and r1 as the code and number; they are overwritten here to make
         // the third copy of C9_N1.
         t.exec("UPDATE ride_hailing_invoices SET invoice_code = 'C9', invoice_number = 'N1' WHERE ticket_record_id = 'r1'");
         // The increment runs before each use, so the eight facts get 17, 24, 31 and so on up to
         // 66. No two rows on the shared date have equal amounts, which leaves the code and number
         // as the only thing that links them.
         double amount = 10;
         for (auto [id, type] : {std::pair{"h1", "hotel_invoice"}, {"d1", "dining_invoice"}, {"d2", "dining_invoice"},
                                 {"d3", "dining_invoice"}, {"d4", "dining_invoice"}, {"d5", "dining_invoice"},
                                 {"d6", "dining_invoice"}, {"r1", "ride_hailing_invoice"}})
           t.fact({id, type, "2024-03-05", amount += 7});
       },
       {"duplicate_invoice"},
       {{"duplicate_invoice", "发票代码+号码 C9_N1 出现 3 次", {"d1", "h1", "r1"}, {}}},
       true},
      {"folio_gt_invoice_reads_thousands_separators",
       [](AnomalyDbTest& t) {
         // Each ticket carries both an invoice and a folio under the same ticket id, so no stay
         // row is needed to pair them.
         for (auto id : {"t1", "t2"}) {
           t.ticket(id, "酒店发票");
           t.fact({id, "hotel_invoice", "2024-03-02", 1000.0});
         }
         // Reading must not stop at the comma: the expected text shows ¥1000.00 against a folio of
         // ¥1200.50. The second ticket differs by 0.01, which still counts as equal.
         t.hotel_invoice("t1", "inv-t1", "1,000.00");
         t.hotel_folio("t1", "fol-t1", "1200.5");
         t.hotel_invoice("t2", "inv-t2", "500.00");
         t.hotel_folio("t2", "fol-t2", "500.01");  // within a cent
       },
       {"folio_gt_invoice"},
       {{"folio_gt_invoice", "水单 ¥1200.50 大于发票 ¥1000.00（可能部分开票）", {"t1"}, {}}}},
      {"missing_return_ticket",
       [](AnomalyDbTest& t) {
         // Cluster c1 goes 北京 → 上海 → 杭州 and no leg comes back to 北京. The finding names the first
         // origin and the last destination, not the cities of a single ticket.
         t.fact({"a1", "train", "2024-03-01", 300.0, "北京", "上海"});
         t.fact({"a2", "train", "2024-03-03", 80.0, "上海", "杭州"});
         for (auto id : {"a1", "a2"}) t.cluster("c1", id, "2024-03-01", "2024-03-03");
         // Same outward legs as c1, but b3 ends in 北京, so c2 counts as returned and stays silent.
         t.fact({"b1", "train", "2024-03-01", 300.0, "北京", "上海"});
         t.fact({"b2", "train", "2024-03-02", 80.0, "上海", "杭州"});
         t.fact({"b3", "train", "2024-03-05", 320.0, "杭州", "北京"});
         for (auto id : {"b1", "b2", "b3"}) t.cluster("c2", id, "2024-03-01", "2024-03-05");
         t.fact({"e1", "flight", "2024-01-02", 900.0, "北京", "成都"});
         t.cluster("c3", "e1", "2024-01-01", "2024-01-05");  // outside the range
       },
       {"missing_return_ticket"},
       {{"missing_return_ticket", "出差单元有去程（北京 → 杭州）但未发现返回 北京 的交通票", {}, "c1"}}},
      {"hotel_no_folio_newest_first",
       [](AnomalyDbTest& t) {
         // Five ways an invoice can stand to a folio: n1 has none, n2 has a deleted one, n3 is
         // linked through a stay, n4 is in the same stay's list but behind a blank, and n5 has a
         // stay without a folio. Only n3 is paired.
         for (auto id : {"n1", "n2", "n3", "n4", "n5"}) t.ticket(id, "酒店发票");
         t.ticket("fl", "酒店水单");
         t.hotel_invoice("n1", "i-n1", "100");
         t.hotel_invoice("n2", "i-n2", "100");
         t.hotel_folio("n2", "f-n2", "100", /*deleted=*/true);
         // The id a1 is also a prefix of a10, so the two invoices show that list items are matched
         // as wholes.
         t.hotel_invoice("n3", "a1", "100");
         t.hotel_invoice("n4", "a10", "100");
         t.hotel_invoice("n5", "i-n5", "100");
         t.hotel_folio("fl", "f-live", "100");
         t.hotel_stay("s1", "a1, a10", "f-live");  // a10 follows a blank: not an item
         t.hotel_stay("s2", "i-n5", std::nullopt);
         // Dates fall as the number in the id rises. This case is compared in scan order, so the
         // expected n1, n2, n4, n5 also proves that the newest comes first.
         const char* dates[] = {"2024-03-05", "2024-03-04", "2024-03-03", "2024-03-02", "2024-03-01"};
         int i = 0;
         // Elements of a braced list are evaluated left to right, so i++ takes effect before 100.0
         // + i is read: n1 gets the first date and 101, n5 the last date and 105.
         for (auto id : {"n1", "n2", "n3", "n4", "n5"}) t.fact({id, "hotel_invoice", dates[i++], 100.0 + i});
       },
       {"hotel_no_folio"},
       {{"hotel_no_folio", "酒店发票未找到关联水单", {"n1"}, {}},
        {"hotel_no_folio", "酒店发票未找到关联水单", {"n2"}, {}},
        {"hotel_no_folio", "酒店发票未找到关联水单", {"n4"}, {}},
        {"hotel_no_folio", "酒店发票未找到关联水单", {"n5"}, {}}}},
      {"ride_pairing_and_amounts",
       [](AnomalyDbTest& t) {
         // An invoice and an itinerary on the same ticket are a pair without any trip. The totals
         // 35.00 and 35.02 differ by two cents and are reported.
         ride_invoice(t, "p1", "35.00");
         t.ride_itinerary("p1", "it-p1", "35.02");
         ride_invoice(t, "p2", "1,035.00");
         t.ride_itinerary("p2", "it-p2", "1035");  // equal once the separator is read
         ride_invoice(t, "q1", "10");
         t.ticket("q2", "网约车行程单");
         t.ride_itinerary("q2", "it-q2", std::nullopt, false, "2024-03-07");
         // Pairs q1 and q2, which sit on different tickets, through the id columns of a live trip.
         // The same construction with the deleted trip T2 leaves both q3 and q4 unpaired.
         t.ride_trip("T1", "inv-q1", "it-q2");
         ride_invoice(t, "q3", "10");
         t.ticket("q4", "网约车行程单");
         t.ride_itinerary("q4", "it-q4", std::nullopt, false, "2024-03-08");
         t.ride_trip("T2", "inv-q3", "it-q4", /*deleted=*/true);
         t.ticket("q5", "网约车行程单");
         t.ride_itinerary("q5", "it-q5", std::nullopt, false, "2024-04-02");  // outside the range
         ride_invoice(t, "r1", "10");
         // The text inv-r1 occurs inside both listed ids but is not an item itself. A plain
         // substring search would call r1 paired; the rule must report it.
         t.ride_trip("T3", "inv-r10,inv-r11", "it-q2");
         ride_invoice(t, "q6", "10");
         t.ticket("q7", "网约车行程单");
         t.ride_itinerary("q7", "it-q7", std::nullopt, false, "2024-03-09");
         // The trip's own id columns are empty, so q6 and q7 can be paired only through the rows
         // put into the two link tables next.
         t.ride_trip("T4", "", "");
         t.exec("INSERT INTO trip_invoice_links VALUES ('T4', 'inv-q6'); INSERT INTO trip_itinerary_links VALUES ('T4', 'it-q7')");
         // Only the invoices have fact rows, as the refresh writes them.
         int day = 0;
         // The fact amounts run from 31 to 36 and differ from the invoice totals. The expected
         // ¥35.00 for p1, whose fact says 31, therefore shows that the mismatch rule reads the
         // invoice row.
         for (auto id : {"p1", "p2", "q1", "q3", "r1", "q6"})
           t.fact({id, "ride_hailing_invoice", fmt::format("2024-03-{:02}", ++day), 30.0 + day});
       },
       {"ride_invoice_no_itinerary", "ride_itinerary_no_invoice", "ride_amount_mismatch"},
       {{"ride_amount_mismatch", "发票 ¥35.00 与行程单 ¥35.02 不一致", {"p1"}, {}},
        {"ride_invoice_no_itinerary", "网约车发票未找到关联行程单", {"q3"}, {}},
        {"ride_invoice_no_itinerary", "网约车发票未找到关联行程单", {"r1"}, {}},
        {"ride_itinerary_no_invoice", "网约车行程单未找到关联发票", {"q4"}, {}}},
       true},
      {"hotel_stay_gap",
       [](AnomalyDbTest& t) {
         // The gap runs from the end date of one stay to the start of the next: 03-03 to 03-06 is
         // 3 days and is reported for g1. In g2 it is 03-03 to 03-04, one day, and is not.
         t.fact({"g1a", "hotel_invoice", "2024-03-01", 300.0, {}, {}, "2024-03-03"});
         t.fact({"g1b", "hotel_invoice", "2024-03-06", 300.0, {}, {}, "2024-03-08"});
         for (auto id : {"g1a", "g1b"}) t.cluster("g1", id, "2024-03-01", "2024-03-08");
         t.fact({"g2a", "hotel_invoice", "2024-03-01", 200.0, {}, {}, "2024-03-03"});
         t.fact({"g2b", "hotel_invoice", "2024-03-04", 200.0, {}, {}, "2024-03-06"});
         for (auto id : {"g2a", "g2b"}) t.cluster("g2", id, "2024-03-01", "2024-03-06");
       },
       {"hotel_stay_gap"},
       {{"hotel_stay_gap", "出差单元 g1 住宿间隔 3 天（2024-03-03 → 2024-03-06）", {}, "g1"}}},
      {"long_trip_no_transport",
       [](AnomalyDbTest& t) {
         // The cluster spans 上海 and 杭州 without a flight or train. It starts on 02-27 but reaches
         // into March, so overlapping the scanned range is enough.
         t.fact({"l1a", "dining_invoice", "2024-03-01", 50.0, {}, "上海"});
         t.fact({"l1b", "hotel_invoice", "2024-03-02", 400.0, {}, "杭州"});
         for (auto id : {"l1a", "l1b"}) t.cluster("l1", id, "2024-02-27", "2024-03-02");  // starts before the range
         // Same two cities as l1, but the train l2c clears the cluster.
         t.fact({"l2a", "dining_invoice", "2024-03-05", 50.0, {}, "上海"});
         t.fact({"l2b", "hotel_invoice", "2024-03-06", 400.0, {}, "杭州"});
         t.fact({"l2c", "train", "2024-03-06", 80.0, "上海", "杭州"});
         for (auto id : {"l2a", "l2b", "l2c"}) t.cluster("l2", id, "2024-03-05", "2024-03-06");
         t.fact({"l3a", "dining_invoice", "2024-03-10", 50.0, {}, "上海"});
         // An empty destination must not count as a second city, or l3 would be reported as a trip
         // across cities.
         t.fact({"l3b", "dining_invoice", "2024-03-11", 60.0, {}, ""});
         for (auto id : {"l3a", "l3b"}) t.cluster("l3", id, "2024-03-10", "2024-03-11");
       },
       {"long_trip_no_transport"},
       {{"long_trip_no_transport", "出差单元 l1 涉及多城但无机票/火车票记录", {}, "l1"}}},
      {"time_overlap_conflict",
       [](AnomalyDbTest& t) {
         // The second train leaves at 10:00, before the first arrives at 10:30, so the two
         // intervals overlap by half an hour.
         t.fact({"o1", "train", "2024-03-01", 100.0, "北京", "天津", {}, "08:00", "10:30"});
         t.fact({"o2", "train", "2024-03-01", 100.0, "天津", "北京", {}, "10:00", "12:00"});
         t.fact({"o3", "train", "2024-03-02", 110.0, "北京", "天津", {}, "08:00", "10:00"});  // only touch
         t.fact({"o4", "train", "2024-03-02", 120.0, "天津", "北京", {}, "10:00", "12:00"});
         // Without an arrival time this flight has no interval to compare, so o6, which leaves
         // half an hour later, is no conflict.
         t.fact({"o5", "flight", "2024-03-03", 900.0, "北京", "上海", {}, "08:00", {}});  // no arrival
         t.fact({"o6", "flight", "2024-03-03", 800.0, "北京", "广州", {}, "08:30", "09:00"});
       },
       {"time_overlap_conflict"},
       {{"time_overlap_conflict", "2024-03-01 当日两趟交通时段重叠", {"o1", "o2"}, {}}}},
      {"missing_critical_fields",
       [](AnomalyDbTest& t) {
         // Zero, negative and missing amounts all count as no valid amount. Only m4 has a positive
         // one, so it alone among the March rows is not reported.
         t.fact({"m1", "dining_invoice", "2024-03-01", 0.0});
         t.fact({"m2", "dining_invoice", "2024-03-02", -5.0});
         t.fact({"m3", "toll_invoice", "2024-03-03", std::nullopt});
         t.fact({"m4", "toll_invoice", "2024-03-04", 10.0});
         t.fact({"m5", "toll_invoice", "2023-03-04", 0.0});  // outside the range
       },
       {"missing_critical_fields"},
       {{"missing_critical_fields", "缺少有效金额或业务日期", {"m1"}, {}},
        {"missing_critical_fields", "缺少有效金额或业务日期", {"m2"}, {}},
        {"missing_critical_fields", "缺少有效金额或业务日期", {"m3"}, {}}},
       true},
      {"legacy_heuristic_duplicate",
       [](AnomalyDbTest& t) {
         // Three rows equal in line type, date and amount give one finding that lists all of them,
         // not one finding per pair. Rows d and e each differ in one part of the key and stay out.
         for (auto id : {"a", "b", "c"}) t.fact({id, "dining_invoice", "2024-03-01", 88.0});
         t.fact({"d", "dining_invoice", "2024-03-02", 88.0});  // other date
         t.fact({"e", "toll_invoice", "2024-03-01", 88.0});    // other line type
       },
       {"legacy_heuristic_duplicate"},
       {{"legacy_heuristic_duplicate", "可能的重复票据（3张）", {"a", "b", "c"}, {}}}},
      {"legacy_date_gap_skips_refunds_and_other_lines",
       [](AnomalyDbTest& t) {
         // Skipping the refund and the dining row makes the train and the flight neighbours, 9
         // days apart. If the refund of 03-05 counted, the gaps would be 4 and 5 days and nothing
         // would be found. The flight and the hotel are exactly 7 days apart, which is not yet a
         // gap.
         t.fact({"g-train", "train", "2024-03-01", 553.0, "北京", "上海"});
         t.fact({"g-refund", "train", "2024-03-05", 553.0, "上海", "北京", {}, {}, {}, "退票"});
         t.fact({"g-dining", "dining_invoice", "2024-03-06", 80.0, {}, "上海"});
         t.fact({"g-flight", "flight", "2024-03-10", 900.0, "上海", "广州"});
         t.fact({"g-hotel", "hotel_invoice", "2024-03-17", 500.0, {}, "广州"});  // exactly 7 days later
       },
       {"legacy_date_gap"},
       {{"legacy_date_gap", "相邻行程间隔 9 天：火车票·北京→上海（2024-03-01） → 航班·上海→广州（2024-03-10）",
         {"g-train", "g-flight"}, {}}}},
      {"hotel_nightly_rate_deviation",
       [](AnomalyDbTest& t) {
         t.ticket("h9", "酒店发票");
         t.hotel_invoice("h9", "inv-h9", "900");
         t.ticket("gone", "酒店发票", /*deleted=*/true);
         // Nightly prices are 600 / 2 = 300 for s1, 300 for s2 and 900 for s3, so the mean is 500.
         // The last is 400 off, or 80%, and is reported; the others are 200 off, or 40%, and are
         // not. Counting s4, s5 or s6 would change the mean in the expected text.
         t.accommodation("s1", "2024-03-01", "2024-03-03", 2, 600.0, "如家", "上海");
         t.accommodation("s2", "2024-02-28", "2024-03-01", 1, 300.0, {}, "杭州");  // starts before the range
         // The list mixes an invoice id, the ticket id of that same invoice and a deleted ticket.
         // The finding must resolve them to h9, listed once.
         t.accommodation("s3", "2024-03-05", "2024-03-06", 1, 900.0, "贵宾楼", "北京", R"(["inv-h9","h9","gone"])");
         t.accommodation("s4", "2024-03-07", "2024-03-08", 1, std::nullopt, "无水单", "北京");
         t.accommodation("s5", "2024-03-09", "2024-03-09", 0, 5000.0, "零晚", "北京");
         t.accommodation("s6", "2024-04-02", "2024-04-03", 1, 5000.0, "范围外", "北京");
       },
       {"hotel_nightly_rate_deviation"},
       {{"hotel_nightly_rate_deviation", "贵宾楼 间夜单价 ¥900.00 偏离全体住宿均值 ¥500.00（80%）", {"h9"}, {}}}},
      {"flight_route_amount_deviation",
       [](AnomalyDbTest& t) {
         // The mean of this direction is 250, and both flights lie 150 off, which is 60%.
         t.fact({"f1", "flight", "2024-03-01", 100.0, "北京", "上海"});
         t.fact({"f2", "flight", "2024-03-02", 400.0, "北京", "上海"});
         // The opposite direction is a route of its own with a mean of 200. Its flights are 100
         // off, exactly 50%, and that limit is not exceeded.
         t.fact({"f3", "flight", "2024-03-03", 100.0, "上海", "北京"});  // exactly 50%
         t.fact({"f4", "flight", "2024-03-04", 300.0, "上海", "北京"});
         t.fact({"f5", "flight", "2024-03-05", 9999.0, "广州", "深圳"});  // flown once
         t.fact({"f6", "flight", "2024-03-06", 5000.0, " ", "深圳"});     // blank origin
       },
       {"flight_route_amount_deviation"},
       {{"flight_route_amount_deviation", "航班 北京 → 上海 金额 ¥100.00 偏离同航线均值 ¥250.00（60%）", {"f1"}, {}},
        {"flight_route_amount_deviation", "航班 北京 → 上海 金额 ¥400.00 偏离同航线均值 ¥250.00（60%）", {"f2"}, {}}},
       true},
      {"train_route_amount_deviation_without_refunds",
       [](AnomalyDbTest& t) {
         t.fact({"t1", "train", "2024-03-01", 100.0, "北京", "上海"});
         t.fact({"t2", "train", "2024-03-02", 400.0, "北京", "上海"});
         // With the two refunds the mean would be 625 instead of the expected 250. Both flag
         // values must keep a row out of the mean as well as out of the findings.
         t.fact({"t3", "train", "2024-03-03", 1000.0, "北京", "上海", {}, {}, {}, "退票"});
         t.fact({"t4", "train", "2024-03-04", 1000.0, "北京", "上海", {}, {}, {}, "差额退票"});
       },
       {"train_route_amount_deviation"},
       {{"train_route_amount_deviation", "火车票 北京 → 上海 金额 ¥100.00 偏离同区间均值 ¥250.00（60%）", {"t1"}, {}},
        {"train_route_amount_deviation", "火车票 北京 → 上海 金额 ¥400.00 偏离同区间均值 ¥250.00（60%）", {"t2"}, {}}},
       true},
      {"legacy_amount_deviation",
       [](AnomalyDbTest& t) {
         // The mean of the toll invoices is (10 + 10 + 40) / 3 = 20, so x3 is 100% off and
         // reported, while x1 and x2 are 50% off and are not.
         t.fact({"x1", "toll_invoice", "2024-03-01", 10.0});
         t.fact({"x2", "toll_invoice", "2024-03-02", 10.0});
         t.fact({"x3", "toll_invoice", "2024-03-03", 40.0});
         // These flights are each about 98% off their mean of 5050, yet this rule must give
         // nothing for them.
         t.fact({"y1", "flight", "2024-03-04", 100.0, "北京", "上海"});
         t.fact({"y2", "flight", "2024-03-05", 10000.0, "上海", "北京"});
       },
       {"legacy_amount_deviation"},
       {{"legacy_amount_deviation", "金额 ¥40.00 偏离同类均值 100%", {"x3"}, {}}}},
  };
  return all;
}

// Reduces the scan to comparable rows in scan order. An empty rule list keeps every finding, which
// gives the clean case its strength.
std::vector<Expected> observed(const std::vector<RuleFinding>& findings, const std::vector<std::string>& rules) {
  std::vector<Expected> out;
  for (const auto& f : findings)
    if (rules.empty() || std::find(rules.begin(), rules.end(), f.rule_id) != rules.end())
      out.push_back({f.rule_id, f.description, f.ticket_ids, f.cluster_id});
  return out;
}

// The ids inside each finding are sorted first because the outer comparison reads them. The
// cluster id is not part of the sort key, so an unordered case must not hold two findings that
// differ only there.
void sort_all(std::vector<Expected>& v) {
  for (auto& e : v) std::sort(e.ticket_ids.begin(), e.ticket_ids.end());
  std::sort(v.begin(), v.end(), [](const Expected& a, const Expected& b) {
    return std::tie(a.rule_id, a.description, a.ticket_ids) < std::tie(b.rule_id, b.description, b.ticket_ids);
  });
}

class AnomalyCatalogueTest : public AnomalyDbTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AnomalyCatalogueTest, GivesEachRuleItsExactFindings) {
  const Case& c = GetParam();
  c.seed(*this);
  // The case dates are chosen around this one range; moving it would change which rows the
  // fixtures mean as outside.
  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(scan) << scan.error().text();
  auto got = observed(scan->findings, c.rules);
  auto want = c.expected;
  // Both sides go through the same sort, so expected rows may be written in any order.
  if (c.unordered) {
    sort_all(got);
    sort_all(want);
  }
  EXPECT_EQ(got, want);
  // Runs over the whole scan, including findings of rules the case does not compare, so a rule
  // with an id outside the catalogue fails here too.
  for (const auto& f : scan->findings) {
    const auto rule = std::find_if(ai::plan::anomaly_rule_catalogue().begin(), ai::plan::anomaly_rule_catalogue().end(),
                                   [&](const auto& s) { return s.rule_id == f.rule_id; });
    ASSERT_NE(rule, ai::plan::anomaly_rule_catalogue().end());
    EXPECT_EQ(f.name_zh, rule->name_zh);
    EXPECT_EQ(f.severity, rule->severity);
  }
}

// Uses the case name in place of the default index, so a failing fixture can be read from the test
// name and run by filter.
INSTANTIATE_TEST_SUITE_P(Fixtures, AnomalyCatalogueTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

using AnomalyScanTest = AnomalyDbTest;

// A database with its tables but no rows is a successful scan with nothing in it, not an error.
TEST_F(AnomalyScanTest, EmptyWarehouseGivesFourEmptyLists) {
  auto scan = run_anomaly_scan(conn(), "2024-01-01", "2024-12-31");
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_TRUE(scan->findings.empty());
  EXPECT_TRUE(scan->duplicate_groups.empty());
  EXPECT_TRUE(scan->date_gaps.empty());
  EXPECT_TRUE(scan->amount_deviations.empty());
}

TEST_F(AnomalyScanTest, LegacyRowsTravelBesideTheirFindingsWithSortedMetadata) {
  // Each group feeds one of the three older lists: a and b are a duplicate pair, g1 and g2 lie 10
  // days apart, and x3 is 40 against a mean of 20.
  fact({"a", "dining_invoice", "2024-03-01", 88.0});
  fact({"b", "dining_invoice", "2024-03-01", 88.0});
  fact({"g1", "train", "2024-03-02", 553.0, "北京", "上海"});
  fact({"g2", "hotel_invoice", "2024-03-12", 500.0, {}, "上海"});
  fact({"x1", "toll_invoice", "2024-03-03", 10.0});
  fact({"x2", "toll_invoice", "2024-03-04", 10.0});
  fact({"x3", "toll_invoice", "2024-03-05", 40.0});
  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->duplicate_groups.size(), 1u);
  EXPECT_EQ(scan->duplicate_groups[0].ticket_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(scan->date_gaps.size(), 1u);
  const auto& gap = scan->date_gaps[0];
  EXPECT_EQ(gap.gap_days, 10);
  // The expected place equals the origin of the ticket before the gap, not its destination 上海.
  EXPECT_EQ(gap.expected_location, "北京");
  EXPECT_EQ(gap.after_origin_city, std::nullopt);
  ASSERT_EQ(scan->amount_deviations.size(), 1u);
  EXPECT_EQ(scan->amount_deviations[0].ticket_id, "x3");

  // Returns a copy of the first finding of a rule; it may be called only for a rule that has
  // fired.
  auto finding = [&](std::string_view rule) {
    return *std::find_if(scan->findings.begin(), scan->findings.end(), [&](auto& f) { return f.rule_id == rule; });
  };
  auto gap_finding = finding("legacy_date_gap");
  EXPECT_EQ(gap_finding.description, "相邻行程间隔 10 天：火车票·北京→上海（2024-03-02） → 酒店住宿（2024-03-12）");
  ASSERT_TRUE(gap_finding.metadata);
  // The whole text is compared, so key order, number format and the explicit null for a missing
  // city are all fixed. Adding or renaming a metadata key breaks this test.
  EXPECT_EQ(gap_finding.metadata->dump(),
            R"({"after_amount":500.0,"after_date":"2024-03-12","after_dest_city":"上海","after_line_type":"hotel_invoice",)"
            R"("after_origin_city":null,"after_ticket_id":"g2","after_trip_brief":"酒店住宿（2024-03-12）",)"
            R"("before_amount":553.0,"before_date":"2024-03-02","before_dest_city":"上海","before_line_type":"train",)"
            R"("before_origin_city":"北京","before_ticket_id":"g1","before_trip_brief":"火车票·北京→上海（2024-03-02）",)"
            R"("expected_location":"北京","gap_days":10})");
  EXPECT_EQ(finding("legacy_amount_deviation").metadata->dump(),
            R"({"amount":40.0,"average_amount":20.0,"deviation_pct":100.0,"ticket_id":"x3"})");
  // A duplicate finding carries its ids in ticket_ids and has no metadata.
  EXPECT_FALSE(finding("legacy_heuristic_duplicate").metadata);
}

TEST_F(AnomalyScanTest, InvalidDateFailsBeforeAnyStatement) {
  exec("DROP TABLE dwd_ticket_fact");  // a statement would fail differently
  auto start = run_anomaly_scan(conn(), "2024-13-01", "2024-12-31");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "Invalid time range: invalid calendar date: 2024-13-01");
  // The start is valid here, so the error can come only from the end date. The two calls also
  // cover both kinds of failure, an impossible month and a wrong shape.
  auto end = run_anomaly_scan(conn(), "2024-01-01", "2024-1-31");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "Invalid time range: invalid date (expected YYYY-MM-DD): 2024-1-31");
}

TEST_F(AnomalyScanTest, AMissingRequiredTableFailsTheWholeScan) {
  fact({"d1", "dining_invoice", "2024-03-01", 0.0});  // would be a finding of a later rule
  // The duplicate invoice rule reads this table, and it is not among the optional ones.
  exec("DROP TABLE dining_invoices");
  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(), "Database error: no such table: dining_invoices");
}

TEST_F(AnomalyScanTest, MissingOptionalTablesAndColumnsSkipTheirRules) {
  ride_invoice(*this, "r1", "10");  // would be unpaired
  fact({"r1", "ride_hailing_invoice", "2024-03-01", 10.0});
  fact({"o1", "train", "2024-03-02", 100.0, "北京", "天津", {}, "08:00", "10:30"});
  fact({"o2", "train", "2024-03-02", 100.0, "天津", "北京", {}, "10:00", "12:00"});
  accommodation("s1", "2024-03-01", "2024-03-02", 1, 100.0, "a", "上海");
  // Removes what the ride rules, the nightly rate rule and the time overlap rule read. The rows
  // above would otherwise give an unpaired invoice and an overlap, so their absence from the
  // findings shows that the rules were skipped.
  exec("DROP TABLE trip_itinerary_links; DROP TABLE ride_hailing_itineraries; DROP TABLE dwd_accommodation_stay;"
       "ALTER TABLE dwd_ticket_fact DROP COLUMN departure_time");
  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  ASSERT_TRUE(scan) << scan.error().text();
  for (const auto& f : scan->findings) {
    EXPECT_THAT(f.rule_id, ::testing::Not(::testing::StartsWith("ride_")));
    EXPECT_NE(f.rule_id, "time_overlap_conflict");
  }
}

// A step that fails part-way must not pass for a shorter, successful scan.
TEST_F(AnomalyScanTest, AFailedStepIsADatabaseErrorNotAQuietEnd) {
  // Fills the table before the handler is installed, so the inserts cannot be interrupted.
  for (int i = 0; i < 40; ++i)
    fact({fmt::format("m{:02}", i), "dining_invoice", "2024-03-01", static_cast<double>(i % 3)});
  int calls = 0;
  // SQLite calls the handler about every 50 virtual machine instructions and aborts the statement
  // when it returns nonzero. That happens from the 21st call on, and because the counter keeps
  // rising, statements that follow are aborted as well.
  sqlite3_progress_handler(
      conn().raw(), 50, [](void* n) { return ++*static_cast<int*>(n) > 20 ? 1 : 0; }, &calls);
  auto scan = run_anomaly_scan(conn(), "2024-03-01", "2024-03-31");
  // The handler must be removed before the test ends, because it holds a pointer to the local
  // counter.
  sqlite3_progress_handler(conn().raw(), 0, nullptr, nullptr);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(), "Database error: interrupted");
}

TEST_F(AnomalyScanTest, HotelStayGapsKeepTheTwentyLargest) {
  // One cluster, 26 invoices with growing gaps: 25 qualifying gaps of 3..27 days.
  std::string date = "2024-01-01";
  int day = 0;
  for (int i = 0; i < 26; ++i) {
    // Invoice i lies i + 2 days after the one before it, so the gaps run from 3 days at i = 1 to
    // 27 at i = 25. The first step only moves h00 to 2024-01-03.
    day += i + 2;
    // Adding to sys_days carries over month and year ends; the last invoice lands 377 days after
    // the start, on 2025-01-12. None of the facts has an end date, so the gap is counted from the
    // invoice date itself.
    auto d = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::days{day};
    const std::chrono::year_month_day ymd{d};
    date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
    fact({fmt::format("h{:02}", i), "hotel_invoice", date, 100.0 + i});
    cluster("big", fmt::format("h{:02}", i), "2024-01-01", "2026-12-31");
  }
  auto gaps = run_anomaly_scan(conn(), "2024-01-01", "2026-12-31");
  ASSERT_TRUE(gaps) << gaps.error().text();
  std::vector<std::string> found;
  for (const auto& f : gaps->findings)
    if (f.rule_id == "hotel_stay_gap") found.push_back(f.description);
  // Of the gaps 27 down to 3, the twenty largest end at 8. Checking both ends proves the limit and
  // the descending order; keeping the first twenty by date would end at 22.
  ASSERT_EQ(found.size(), 20u);
  EXPECT_THAT(found.front(), ::testing::HasSubstr("住宿间隔 27 天"));
  EXPECT_THAT(found.back(), ::testing::HasSubstr("住宿间隔 8 天"));
}

TEST(AnomalyHelpers, ParsesOnlyCalendarDates) {
  // An empty error means that the date must parse.
  struct C {
    std::string text, error;
  };
  // The three messages separate a wrong shape, a letter among the digits and a date that does not
  // exist. A dash in the day part, as in 2024-01-0-, is reported as a calendar error, not as
  // non-numeric.
  for (const auto& c : std::vector<C>{{"2024-02-29", ""},
                                      {"2023-02-29", "invalid calendar date: 2023-02-29"},
                                      {"2024-2-1", "invalid date (expected YYYY-MM-DD): 2024-2-1"},
                                      {"2024/02/01", "invalid date (expected YYYY-MM-DD): 2024/02/01"},
                                      {"2024-0a-01", "invalid date (non-numeric): 2024-0a-01"},
                                      {"2024-01-0-", "invalid calendar date: 2024-01-0-"},
                                      {"2024-00-10", "invalid calendar date: 2024-00-10"}}) {
    auto d = ai::plan::anomaly_detail::parse_ymd_date(c.text);
    EXPECT_EQ(d ? std::string() : d.error().detail, c.error) << c.text;
  }
}

TEST(AnomalyHelpers, CatalogueCarriesSeverityAndCategory) {
  using ai::plan::FindingCategory;
  using ai::plan::FindingSeverity;
  auto overlap = ai::plan::make_rule_finding("time_overlap_conflict", "x", {});
  EXPECT_EQ(overlap.severity, FindingSeverity::error);
  EXPECT_EQ(ai::plan::rule_category("time_overlap_conflict"), FindingCategory::compliance);
  auto gap = ai::plan::make_rule_finding("legacy_date_gap", "x", {});
  EXPECT_EQ(gap.severity, FindingSeverity::warning);
  EXPECT_EQ(gap.name_zh, "行程日期间隔异常");
  EXPECT_EQ(ai::plan::rule_category("legacy_date_gap"), FindingCategory::timeline);
  EXPECT_EQ(ai::plan::rule_category("high_other_ratio"), FindingCategory::data_quality);
  // An unknown id falls back to compliance here, while building a finding with one ends the
  // process.
  EXPECT_EQ(ai::plan::rule_category("no_such_rule"), FindingCategory::compliance);
  // Adding or removing a rule means changing this count.
  EXPECT_EQ(ai::plan::anomaly_rule_catalogue().size(), 17u);
  // The death test runs the call in a child process, so the abort does not end the test run.
  EXPECT_DEATH(ai::plan::make_rule_finding("no_such_rule", "x", {}), "unknown rule id");
}

TEST_F(AnomalyScanTest, SchemaProbes) {
  // The view has the same columns as the table, so the probe must look at the kind of object and
  // not just its name.
  exec("CREATE VIEW fact_view AS SELECT * FROM dwd_ticket_fact");
  EXPECT_TRUE(ai::plan::table_exists(conn(), "dwd_ticket_fact"));
  EXPECT_FALSE(ai::plan::table_exists(conn(), "fact_view"));
  EXPECT_TRUE(ai::plan::column_exists(conn(), "dwd_ticket_fact", "refund_flag"));
  // Names with a blank or a non-ASCII letter must give a plain false, just like a well-formed name
  // that does not exist.
  EXPECT_FALSE(ai::plan::column_exists(conn(), "dwd_ticket_fact", "refund flag"));
  EXPECT_FALSE(ai::plan::column_exists(conn(), "dwd_ticket_fäct", "amount"));
  EXPECT_FALSE(ai::plan::column_exists(conn(), "dwd_ticket_fact", "no_such_column"));
}

}  // namespace
}  // namespace kvr::test
