// A warehouse filled by the real refresh and clustered by the real trip
// clustering, with three trips from the home city 北京 and a few loose
// tickets, and plans built field by field for the executor.
#pragma once

#include "ai/plan/executor.h"
#include "ai/trip_cluster/reclustering.h"
#include "etl/etl_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::ai::plan::test {

// Each test gets its own seeded warehouse. plan() and all_time() build a plan, run() executes it
// on the fixture's connection and payload() also unpacks the result. The tests expect exact ids,
// dates and sums, so a changed or added row here changes their expected values.
class ExecutorTest : public db::etl::test::EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    auto& c = conn();
    // ASSERT_TRUE returns from this lambda alone, so SetUp goes on after a failed insert; gtest
    // then skips the test body because of the fatal failure.
    auto ok = [](auto r) { ASSERT_TRUE(r) << r.error(); };
    using kvr::test::etl_seed::add_ticket;
    using kvr::test::etl_seed::insert_row;
    struct Flight {
      const char *id, *date, *from, *to, *amount, *number;
    };
    // Trip to 上海 across the turn of February, trip to 杭州 and back by train
    // in March, trip to 南京 in April; home 北京.
    for (const Flight& f : {Flight{"fl-out", "2024-02-27", "北京", "上海", "1,000.00", "CA1501"},
                            Flight{"fl-back", "2024-03-02", "上海", "北京", "900", "MU5100"},
                            Flight{"fl-h1", "2024-03-10", "北京", "杭州", "700", "CA1700"},
                            Flight{"fl-n1", "2024-04-05", "北京", "南京", "600", "CA1811"},
                            Flight{"fl-n2", "2024-04-07", "南京", "北京", "650", "MU2801"}}) {
      // A document is two rows: the ticket record, and the row of its type's table that points
      // back to it by ticket_record_id.
      ok(add_ticket(c, f.id, "机票"));
      ok(insert_row(c, "flight_tickets", {{"ticket_id", std::string("t-") + f.id}, {"ticket_record_id", f.id},
                                          {"departure_date", f.date}, {"origin", f.from}, {"destination", f.to},
                                          {"total_amount", f.amount}, {"flight_number", f.number}}));
    }
    // The 杭州 trip has no flight back; this train closes it.
    ok(add_ticket(c, "tr-h2", "火车票"));
    ok(insert_row(c, "train_tickets", {{"ticket_id", "t-tr-h2"}, {"ticket_record_id", "tr-h2"},
                                       {"departure_station", "杭州东"}, {"arrival_station", "北京南"},
                                       {"departure_date", "2024-03-12"}, {"train_number", "G40"},
                                       {"total_amount", "538.5"}}));
    ok(add_ticket(c, "hi-1", "酒店发票"));
    ok(insert_row(c, "hotel_invoices", {{"invoice_id", "inv-1"}, {"ticket_record_id", "hi-1"},
                                        {"invoice_date", "2024-03-05"}, {"total_amount", "800"}}));
    // No stay lists inv-2, unlike inv-1. It serves as the hotel invoice without a folio and as the
    // loose row of the hotel history.
    ok(add_ticket(c, "hi-2", "酒店发票"));
    ok(insert_row(c, "hotel_invoices", {{"invoice_id", "inv-2"}, {"ticket_record_id", "hi-2"},
                                        {"invoice_date", "2024-03-11"}, {"total_amount", "300"}}));
    ok(add_ticket(c, "fo-1", "酒店水单"));
    // The folio's 780 differs from the 800 of inv-1 on purpose of the checks: an expected amount
    // shows which of the two documents was counted.
    ok(insert_row(c, "hotel_folios", {{"folio_id", "folio-1"}, {"ticket_record_id", "fo-1"},
                                      {"hotel_name", "上海和平饭店"}, {"check_in_date", "2024-02-27"},
                                      {"check_out_date", "2024-03-02"}, {"total_amount", "780"}}));
    // The stay ties inv-1 and folio-1 together by id, although the invoice is dated three days
    // after check-out. It has 4 nights, as February 2024 has a 29th.
    ok(insert_row(c, "hotel_stays", {{"stay_id", "s-1"}, {"city_name", "上海"}, {"hotel_name_cn", "上海和平饭店"},
                                     {"stay_start_date", "2024-02-27"}, {"stay_end_date", "2024-03-02"},
                                     {"related_invoice_ids", "inv-1"}, {"related_folio_ids", "folio-1"}}));
    ok(add_ticket(c, "ri", "网约车发票"));
    ok(insert_row(c, "ride_hailing_invoices", {{"invoice_id", "r-1"}, {"ticket_record_id", "ri"},
                                               {"invoice_date", "2024-03-11"}, {"total_amount", "40"}}));
    ok(add_ticket(c, "di", "餐饮发票"));
    ok(insert_row(c, "dining_invoices", {{"invoice_id", "d-1"}, {"ticket_record_id", "di"},
                                         {"invoice_date", "2024-03-11"}, {"total_amount", "60.5"}}));
    // The order matters: the clustering reads the warehouse rows this refresh builds, and the
    // second refresh brings the new clusters into the warehouse tables that the trip reads use.
    ok(refresh());
    ok(trip_cluster::cluster_all_tickets_from_dwd(c));
    ok(refresh());
  }

  // Without a range the plan's time stays unset, which the tests use to provoke the missing-range
  // errors.
  static QueryPlan plan(QueryIntent intent, std::optional<AbsoluteDateRange> range = std::nullopt,
                        std::vector<std::string> metrics = {}) {
    QueryPlan p;
    p.intent = intent;
    p.time.absolute_range = std::move(range);
    p.metrics = std::move(metrics);
    return p;
  }
  static QueryPlan all_time(QueryIntent intent) {
    QueryPlan p = plan(intent);
    p.time.raw_text_spans = {"all_time"};
    return p;
  }

  std::expected<PlanExecutionResult, PlanExecError> run(const QueryPlan& p) { return PlanExecutor::execute(conn(), p); }

  // The checks here do not end the test: on an error or another payload type the caller gets an
  // empty T, so it must check sizes before it indexes. T has to be one of the payload variant's
  // types and default constructible.
  template <class T>
  T payload(const QueryPlan& p) {
    auto r = run(p);
    EXPECT_TRUE(r) << (r ? std::string() : r.error().display());
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(r->payload));
    return std::holds_alternative<T>(r->payload) ? std::get<T>(r->payload) : T{};
  }
};

}  // namespace kvr::ai::plan::test
