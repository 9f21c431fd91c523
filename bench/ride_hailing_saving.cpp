// Saves 10,000 ride-hailing itineraries and then their 10,000 invoices (one
// invoice per itinerary, same date and amount), each save with its trip
// work, and prints the time per document.

#include "ride_hailing/ride_hailing_saving.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// All itineraries are saved before the first invoice, so each invoice's counterpart is already
// stored when its turn comes. The optional first argument sets the number of pairs and must be
// positive, since the figures divide by it.
int main(int argc, char** argv) {
  using kvr::bench::bench_day;
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10000;
  kvr::bench::BenchDatabase bench("ride_hailing");
  {
    // The tickets go in untimed and in one transaction. The guard lives only in this block, so the
    // connection lock is released before the saves begin.
    auto g = bench.manager().connection().lock();
    (void)g->exec("BEGIN");
    for (int i = 0; i < pairs; ++i) {
      bench.add_ticket(*g, fmt::format("it{}", i), "网约车行程单");
      bench.add_ticket(*g, fmt::format("in{}", i), "网约车发票");
    }
    (void)g->exec("COMMIT");
  }
  // Pair 123 gets 10 + 33 and 23, so "43.23". Amounts repeat every 900 pairs, so the amount alone
  // does not identify a pair; both loops also derive the date from the same i.
  auto amount = [](int i) { return fmt::format("{}.{:02}", 10 + i % 90, i % 100); };

  auto t0 = kvr::bench::Clock::now();
  int failures = 0;
  for (int i = 0; i < pairs; ++i) {
    kvr::ride_hailing::RideHailingItinerary it;
    it.ticket_record_id = fmt::format("it{}", i);
    it.platform = "滴滴出行";
    it.apply_date = bench_day(i);
    it.total_amount = amount(i);
    if (!kvr::ride_hailing::save_ride_hailing_itinerary(it)) ++failures;
  }
  const double itinerary_secs = kvr::bench::seconds_since(t0);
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
  // t0 is not reset between the loops, so this covers both. With 10,000 pairs, 30 s in total and
  // 10 s for itineraries, the figures are 1.5, 1 and 2 ms.
  const double secs = kvr::bench::seconds_since(t0);
  std::int64_t linked = 0;
  {
    auto g = bench.manager().connection().lock();
    // A missing count becomes -1, which cannot equal a positive number of pairs and so fails the
    // check below.
    linked = g->query_int64("SELECT COUNT(*) FROM trip_invoice_links")->value_or(-1);
  }
  kvr::bench::print_figure("ride_hailing_saving", secs * 1000 / (2.0 * pairs), 3, "ms/document");
  kvr::bench::print_figure("ride_hailing_saving_itinerary", itinerary_secs * 1000 / pairs, 3, "ms/document");
  kvr::bench::print_figure("ride_hailing_saving_invoice", (secs - itinerary_secs) * 1000 / pairs, 3, "ms/document");
  // The figures are already printed here, so a bad run shows only in the message and exit code 1.
  // The link count must match exactly: too many links fail as well as too few.
  if (failures || linked != pairs) {
    fmt::print(stderr, "ride_hailing_saving: {} failures, {} invoices linked\n", failures, linked);
    return 1;
  }
  return 0;
}
