// The whole anomaly rule catalogue over the refreshed warehouse of a
// generated 100,000-ticket database, scanning the full span of the facts as
// an "all time" audit question does. The figure is the median of five scans.
// The program scans on the shared connection; the database here is opened
// the same way (DatabaseManager::create), so the scan runs with the same
// connection settings (page cache and memory map of db/connection.cpp).
#include "ai/plan/anomaly_engine.h"
#include "ai/plan/anomaly_rules.h"
#include "db/connection.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>

#include <cstdio>
#include <string>

using kvr::bench::die;

// "bench_anomaly_scan rules": each rule's own time on standard error, for
// looking into a slow rule.
void time_rules(kvr::util::sqlite::Connection& c, const std::string& s, const std::string& e) {
  namespace p = kvr::ai::plan;
  auto time = [&](const char* name, auto&& body) {
    std::fprintf(stderr, "bench_anomaly_scan: rule %s %.1f ms\n", name, kvr::bench::ms_of(body));
  };
  time("hotel_no_folio", [&] { (void)p::find_hotel_invoices_without_folio(c, s, e); });
  time("ride_invoice_no_itinerary", [&] { (void)p::find_ride_invoices_without_itinerary(c, s, e); });
  time("ride_itinerary_no_invoice", [&] { (void)p::find_ride_itineraries_without_invoice(c, s, e); });
  time("ride_amount_mismatch", [&] { (void)p::find_ride_amount_mismatches(c, s, e); });
  time("long_trip_no_transport", [&] { (void)p::find_long_trips_without_transport(c, s, e); });
  time("time_overlap_conflict", [&] { (void)p::find_time_overlap_conflicts(c, s, e); });
  time("missing_critical_fields", [&] { (void)p::find_missing_critical_fields(c, s, e); });
  time("legacy_heuristic_duplicate", [&] { (void)p::find_legacy_duplicate_groups(c, s, e); });
  time("legacy_date_gap", [&] { (void)p::find_legacy_date_gaps(c, s, e); });
  time("hotel_nightly_rate_deviation", [&] { (void)p::find_hotel_nightly_rate_deviations(c, s, e); });
  time("flight_route_amount_deviation", [&] { (void)p::find_flight_route_amount_deviations(c, s, e); });
  time("train_route_amount_deviation", [&] { (void)p::find_train_route_amount_deviations(c, s, e); });
  time("legacy_amount_deviation", [&] { (void)p::find_legacy_amount_deviations(c, s, e); });
  time("whole_scan", [&] { (void)p::run_anomaly_scan(c, s, e); });
}

// "bench_anomaly_scan findings <kvr.db> <out>": every finding and legacy row
// of the whole-span scan of a kept database, one per line, for comparing two
// builds of the rules.
int dump_findings(const char* db_path, const char* out_path) {
  auto manager = kvr::db::DatabaseManager::create(db_path);
  if (!manager) die(manager.error());
  auto conn = (*manager)->connection().lock();
  auto span = conn->query_text("SELECT MIN(biz_start_date) FROM dwd_ticket_fact WHERE biz_start_date != ''");
  auto last = conn->query_text("SELECT MAX(biz_start_date) FROM dwd_ticket_fact WHERE biz_start_date != ''");
  if (!span || !*span || !last || !*last) die("no fact span");
  auto scan = kvr::ai::plan::run_anomaly_scan(*conn, **span, **last);
  if (!scan) die(scan.error().text());
  std::FILE* out = std::fopen(out_path, "w");
  if (!out) die("cannot write the findings");
  for (const auto& f : scan->findings) {
    std::string ids;
    for (const auto& id : f.ticket_ids) ids += id + ",";
    fmt::print(out, "{}|{}|{}|{}|{}\n", f.rule_id, f.description, ids, f.cluster_id.value_or("-"),
               f.metadata ? f.metadata->dump() : "-");
  }
  for (const auto& g : scan->duplicate_groups) fmt::print(out, "group|{}|{}\n", g.description, g.ticket_ids.size());
  fmt::print(out, "rows|{}|{}\n", scan->date_gaps.size(), scan->amount_deviations.size());
  std::fclose(out);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "findings") return dump_findings(argv[2], argv[3]);
  const bool per_rule = argc > 1 && std::string_view(argv[1]) == "rules";
  kvr::bench::TempDir dir("anomaly");
  auto manager = kvr::bench::open_ticket_mix(dir / "kvr.db", 100000, true);
  {
    auto conn = manager->connection().lock();
    auto span = conn->prepare(
        "SELECT MIN(biz_start_date), MAX(biz_start_date) FROM dwd_ticket_fact WHERE biz_start_date IS NOT NULL AND "
        "biz_start_date != ''");
    if (!span) die(span.error());
    if (auto has = span->step(); !has || !*has || !span->column_text(0)) die("no fact span");
    const std::string start = *span->column_text(0), end = *span->column_text(1);
    span = kvr::util::sqlite::Statement();

    if (per_rule) time_rules(*conn, start, end);
    std::size_t findings = 0;
    const double ms = kvr::bench::median_ms(5, [&] {
      if (auto r = conn->exec("BEGIN DEFERRED"); !r) die(r.error());
      auto scan = kvr::ai::plan::run_anomaly_scan(*conn, start, end);
      (void)conn->exec("COMMIT");
      if (!scan) die(scan.error().text());
      findings = scan->findings.size();
    });
    std::fprintf(stderr, "bench_anomaly_scan: %zu findings over %s..%s\n", findings, start.c_str(), end.c_str());
    kvr::bench::print_figure("anomaly_scan_100k", ms, 1, "ms");
  }
  manager.reset();
  if (per_rule) dir.keep();
  return 0;
}
