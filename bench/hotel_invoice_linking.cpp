// Links 10,000 saved hotel invoices into 2,000 hotel stays (five invoices per
// stay, each stay holding one folio of the invoices' amount), each invoice in
// a transaction of its own as the invoice save does it; prints the time per
// invoice.

#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_repository.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The index is a digit's value, so each digit of a number turns into one character; hotel_name
// relies on this order and on there being ten cities.
const char* kCities[] = {"北京", "上海", "广州", "深圳", "杭州", "南京", "苏州", "成都", "重庆", "武汉"};
const char* kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// Spells the whole number after a city that repeats every ten, so no two stays share a name: 12
// takes city 2 and gives 广州锦华一二大酒店.
std::string hotel_name(int h) {
  std::string n = std::string(kCities[h % 10]) + "锦华";
  for (char c : std::to_string(h)) n += kDigits[c - '0'];
  return n + "大酒店";
}

}  // namespace

int main(int argc, char** argv) {
  using kvr::bench::bench_day;
  const int stays = argc > 1 ? std::atoi(argv[1]) : 2000;
  constexpr int kPerStay = 5;
  kvr::bench::BenchDatabase bench("invoice_link");
  kvr::bench::QuietStderr quiet;  // update_relations' debug lines

  // Untimed: stay s has folio f<s> over days 3s..3s+2; its invoices date
  // inside those days and carry the folio's amount.
  std::vector<std::pair<std::string, kvr::hotel_stay::HotelInvoice>> invoices;
  {
    // The guard lives only as long as this block, so the connection is unlocked again before the
    // timed calls, which are handed no connection.
    auto g = bench.manager().connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    // Stays neither overlap nor share an amount: stay 3 covers days 9 to 11 at 203.00, and stay 4
    // begins on day 12 at 204.00.
    for (int s = 0; s < stays; ++s) {
      std::string amount = fmt::format("{}.00", 200 + s);
      bench.add_ticket(c, fmt::format("tf{}", s), "酒店水单");
      (void)c.execute(
          "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, "
          "total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          fmt::format("f{}", s), fmt::format("tf{}", s), hotel_name(s), bench_day(3 * s), bench_day(3 * s + 2), amount);
      (void)c.execute(
          "INSERT INTO hotel_stays (stay_id, city_name, hotel_name_cn, stay_start_date, stay_end_date, "
          "related_folio_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          fmt::format("s{}", s), kCities[s % 10], hotel_name(s), bench_day(3 * s), bench_day(3 * s + 2),
          fmt::format("f{}", s));
      // Dates alternate between the second and third day of the stay, so stay 3 has invoices on
      // days 10 and 11. The seller name extends the hotel's name, and the amount is written
      // ¥203.00 against the folio's 203.00, so neither text equals its counterpart. The stay row
      // leaves related_invoice_ids unset.
      for (int i = 0; i < kPerStay; ++i) {
        std::string t = fmt::format("ti{}-{}", s, i);
        bench.add_ticket(c, t, "酒店发票");
        (void)c.execute(
            "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, invoice_date, "
            "seller_name, total_amount) VALUES (?1, ?2, '0320', ?1, ?3, ?4, ?5)",
            fmt::format("i{}-{}", s, i), t, bench_day(3 * s + 1 + i % 2), hotel_name(s) + "管理有限公司",
            "¥" + amount);
      }
    }
    (void)c.exec("COMMIT");
    // Reads the invoices back before the clock starts, so loading is not part of the figure. One
    // that cannot be read is left out here, stays unlinked and is counted as misplaced below.
    for (int s = 0; s < stays; ++s)
      for (int i = 0; i < kPerStay; ++i) {
        std::string id = fmt::format("i{}-{}", s, i);
        if (auto inv = kvr::hotel_stay::get_hotel_invoice_by_id(c, id); inv && *inv) invoices.emplace_back(id, **inv);
      }
  }

  auto t0 = kvr::bench::Clock::now();
  int failures = 0;
  // A failed link is counted and the run goes on; the count decides the exit status.
  for (const auto& [id, inv] : invoices)
    if (!kvr::hotel_stay::link_hotel_invoice_to_stay(id, inv)) ++failures;
  const double secs = kvr::bench::seconds_since(t0);

  // Starts at -1 so that a count without a value cannot pass for zero misplaced.
  std::int64_t misplaced = -1;
  {
    // For i12-3 the dash is at position 4, so substr takes two characters and the stay must be
    // s12. The commas around list and id make only whole ids match, and a NULL list matches
    // nothing, so its invoices count as misplaced.
    auto g = bench.manager().connection().lock();
    // Every invoice i<s>-<n> must be in stay s<s>.
    misplaced = g->query_int64("SELECT COUNT(*) FROM hotel_invoices hi WHERE NOT EXISTS (SELECT 1 FROM hotel_stays "
                               "hs WHERE hs.deleted_at IS NULL AND hs.stay_id = 's' || substr(hi.invoice_id, 2, "
                               "instr(hi.invoice_id, '-') - 2) AND ',' || hs.related_invoice_ids || ',' LIKE '%,' || "
                               "hi.invoice_id || ',%')")
                    ->value_or(-1);
  }
  kvr::bench::print_figure("hotel_invoice_linking", secs * 1000 / invoices.size(), 3, "ms/invoice");
  // Standard error must be back before the message below, or the reason for exit status 1 would be
  // lost.
  quiet.restore();
  if (failures || misplaced != 0) {
    fmt::print(stderr, "hotel_invoice_linking: {} failures, {} misplaced\n", failures, misplaced);
    return 1;
  }
  return 0;
}
