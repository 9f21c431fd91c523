// Saves 10,000 ride-hailing itineraries and then their 10,000 invoices (one
// invoice per itinerary, same date and amount), each save with its trip
// work, and prints the time per document.

#include "ride_hailing/ride_hailing_saving.h"
#include "support/stay_bench_database.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using kvr::test_support::bench_day;
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10000;
  kvr::test_support::BenchDatabase bench("ride_hailing");
  {
    auto g = bench.manager().connection().lock();
    (void)g->exec("BEGIN");
    for (int i = 0; i < pairs; ++i) {
      bench.add_ticket(*g, fmt::format("it{}", i), "网约车行程单");
      bench.add_ticket(*g, fmt::format("in{}", i), "网约车发票");
    }
    (void)g->exec("COMMIT");
  }
  auto amount = [](int i) { return fmt::format("{}.{:02}", 10 + i % 90, i % 100); };

  auto t0 = std::chrono::steady_clock::now();
  int failures = 0;
  for (int i = 0; i < pairs; ++i) {
    kvr::ride_hailing::RideHailingItinerary it;
    it.ticket_record_id = fmt::format("it{}", i);
    it.platform = "滴滴出行";
    it.apply_date = bench_day(i);
    it.total_amount = amount(i);
    if (!kvr::ride_hailing::save_ride_hailing_itinerary(it)) ++failures;
  }
  double itinerary_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < pairs; ++i) {
    kvr::ride_hailing::RideHailingInvoice inv;
    inv.ticket_record_id = fmt::format("in{}", i);
    inv.invoice_code = "011";
    inv.invoice_number = fmt::format("{:08}", i);
    inv.invoice_date = bench_day(i);
    inv.total_amount = amount(i);
    inv.seller_name = "北京小桔科技有限公司";
    if (!kvr::ride_hailing::save_ride_hailing_invoice(inv)) ++failures;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::int64_t linked = 0;
  {
    auto g = bench.manager().connection().lock();
    linked = g->query_int64("SELECT COUNT(*) FROM trip_invoice_links")->value_or(-1);
  }
  std::printf("bench ride_hailing_saving: %.3f ms/document\n", secs * 1000 / (2.0 * pairs));
  std::printf("bench ride_hailing_saving_itinerary: %.3f ms/document\n", itinerary_secs * 1000 / pairs);
  std::printf("bench ride_hailing_saving_invoice: %.3f ms/document\n", (secs - itinerary_secs) * 1000 / pairs);
  if (failures || linked != pairs) {
    std::printf("ride_hailing_saving: %d failures, %lld invoices linked\n", failures, static_cast<long long>(linked));
    return 1;
  }
  return 0;
}
