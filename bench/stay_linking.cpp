// Links 5,000 hotel folios and saves 5,000 hotel invoices belonging to 1,000
// hotel stays (one stay of five one-night folios and five invoices per hotel)
// on a migrated database file, each document in a transaction of its own as
// the archive run does it, and prints the time per document, at 200 and at
// 1,000 stays.

#include "archive_record_service/hotel_stays.h"
#include "db/connection.h"
#include "hotel_stay/folio_linking.h"
#include "hotel_stay/stay_repository.h"
#include "support/bench_database.h"
#include "support/bench_support.h"
#include "ticket_store/hotel_invoice_store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int kStays = 1000;
constexpr int kPerStay = 5;

const char* kCities[] = {"北京", "上海", "广州", "深圳", "杭州", "南京", "苏州", "成都", "重庆", "武汉",
                         "西安", "天津", "青岛", "大连", "厦门", "宁波", "无锡", "长沙", "郑州", "济南"};
const char* kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

std::string hotel_name(int h) {
  std::string n = std::string(kCities[h % 20]) + "金陵";
  for (char c : std::to_string(h)) n += kDigits[c - '0'];
  return n + "大酒店";
}

std::string day(int offset) {
  using namespace std::chrono;
  return kvr::bench::day_after(sys_days{2024y / January / 1d}, offset);
}

using kvr::bench::seconds_since;

struct PerDocument {
  double folio_ms = 0;
  double invoice_save_ms = 0;
};

// One database of `kStays` stays: the time per folio link and invoice save,
// none when a document failed.
std::optional<PerDocument> run_once(const std::string& suffix) {
  kvr::bench::BenchDatabase bench("stays");

  // Tickets and folio rows, untimed. Stay s of hotel s covers five nights
  // from day 10*s; its folios are one night each, its invoices one per night.
  {
    auto g = bench.manager().connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    for (int s = 0; s < kStays; ++s)
      for (int i = 0; i < kPerStay; ++i) {
        for (const char* kind : {"f", "i"}) bench.add_ticket(c, fmt::format("t{}-{}-{}", kind, s, i), "酒店");
        (void)c.execute(
            "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, check_out_date, "
            "folio_number, total_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            fmt::format("f{}-{}", s, i), fmt::format("tf-{}-{}", s, i), hotel_name(s), day(10 * s + i),
            day(10 * s + i + 1), fmt::format("NO{}-{}", s, i), fmt::format("{}.00", 300 + s % 50 + i));
      }
    (void)c.exec("COMMIT");
  }

  auto t0 = std::chrono::steady_clock::now();
  int invoice_failures = 0;
  for (int s = 0; s < kStays; ++s)
    for (int i = 0; i < kPerStay; ++i) {
      kvr::ticket_store::HotelInvoice v;
      v.ticket_record_id = fmt::format("ti-{}-{}", s, i);
      v.invoice_code = "0320";
      v.invoice_number = fmt::format("{:08}", s * kPerStay + i);
      v.invoice_date = day(10 * s + i + 1);
      v.seller_name = hotel_name(s) + "管理有限公司";
      v.total_amount = fmt::format("¥{}", 300 + s % 50 + i);
      if (!kvr::ticket_store::save_hotel_invoice(v)) ++invoice_failures;
    }
  double invoice_secs = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  int folio_failures = 0;
  for (int s = 0; s < kStays; ++s)
    for (int i = 0; i < kPerStay; ++i) {
      std::string id = fmt::format("f{}-{}", s, i);
      std::optional<kvr::hotel_stay::HotelFolio> folio;
      {
        auto g = bench.manager().connection().lock();
        if (auto f = kvr::hotel_stay::get_hotel_folio_by_id(*g, id); f && *f) folio = **f;
      }
      auto r = folio ? kvr::archive_record_service::link_folio_to_stay_in_transaction(id, *folio)
                     : kvr::archive_record_service::StoreResult<void>(std::unexpect, "folio missing");
      if (!r) ++folio_failures;
    }
  double folio_secs = seconds_since(t0);

  std::int64_t stays = 0;
  {
    auto g = bench.manager().connection().lock();
    stays = g->query_int64("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL")->value_or(-1);
  }
  const PerDocument per_document{folio_secs * 1000 / (kStays * kPerStay), invoice_secs * 1000 / (kStays * kPerStay)};
  const bool ok = stays == kStays && folio_failures == 0 && invoice_failures == 0;
  if (!ok) {
    fmt::print(stderr, "stay_linking{}: {} stays (expected {}), {} folio and {} invoice failures\n", suffix, stays,
               kStays, folio_failures, invoice_failures);
  }
  if (std::getenv("KVR_BENCH_KEEP")) bench.keep();
  if (!ok) return std::nullopt;
  return per_document;
}

bool report(const std::string& suffix) {
  auto r = run_once(suffix);
  if (!r) return false;
  kvr::bench::print_figure("stay_linking_folio" + suffix, r->folio_ms, 3, "ms");
  kvr::bench::print_figure("stay_linking_invoice_save" + suffix, r->invoice_save_ms, 3, "ms");
  return true;
}

}  // namespace

// Two sizes, so that growth with the number of stays shows: 200 stays
// ("_200_stays") and 1,000 stays (the plain names). With KVR_BENCH_LARGE set,
// a third run of 5,000 stays reports on standard error (it takes a minute).
int main() {
  // update_relations writes one diagnostic line per call to standard error.
  kvr::bench::QuietStderr quiet;
  kStays = 200;
  bool ok = report("_200_stays");
  kStays = 1000;
  ok = report("") && ok;
  std::optional<PerDocument> large;
  if (std::getenv("KVR_BENCH_LARGE")) {
    kStays = 5000;
    large = run_once("_5000_stays");
    ok = large && ok;
  }
  quiet.restore();
  if (large)
    fmt::print(stderr, "stay_linking at 5,000 stays: {:.3f} ms per folio link, {:.3f} ms per invoice save\n",
               large->folio_ms, large->invoice_save_ms);
  if (!ok) fmt::print(stderr, "stay_linking: a document failed to link or save\n");
  return ok ? 0 : 1;
}
