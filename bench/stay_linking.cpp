// Links 5,000 hotel folios and saves 5,000 hotel invoices belonging to 1,000
// hotel stays (one stay of five one-night folios and five invoices per hotel)
// on a migrated database file, each document in a transaction of its own as
// the archive run does it, and prints the time per document, at 200 and at
// 1,000 stays.

#include "archive_record_service/hotel_stays.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "hotel_stay/folio_linking.h"
#include "hotel_stay/stay_repository.h"
#include "ticket_store/hotel_invoice_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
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
  year_month_day d{sys_days{2024y / January / 1d} + days{offset}};
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct PerDocument {
  double folio_ms = 0;
  double invoice_save_ms = 0;
};

// One database of `kStays` stays: the time per folio link and invoice save,
// none when a document failed.
std::optional<PerDocument> run_once(const std::string& suffix) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / fmt::format("kvr_bench_stays_{}", std::random_device{}());
  fs::create_directories(dir);
  auto manager = kvr::db::testing::open_migrated(dir / "kvr.db");
  if (!manager) {
    fmt::print(stderr, "stay_linking: open: {}\n", manager.error());
    return std::nullopt;
  }
  kvr::db::testing::replace_database_manager(*manager);

  // Tickets and folio rows, untimed. Stay s of hotel s covers five nights
  // from day 10*s; its folios are one night each, its invoices one per night.
  {
    auto g = (*manager)->connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    (void)c.exec(
        "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('ar', 'manual', '2024-01-01');"
        "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
        "VALUES ('d', 'ar', 's', 'a@b', '2024-01-01');"
        "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e', 'd', 's', 'u');");
    for (int s = 0; s < kStays; ++s)
      for (int i = 0; i < kPerStay; ++i) {
        for (const char* kind : {"f", "i"})
          (void)c.execute(
              "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) "
              "VALUES (?1, 'e', ?1, '酒店')",
              fmt::format("t{}-{}-{}", kind, s, i));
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
        auto g = (*manager)->connection().lock();
        if (auto f = kvr::hotel_stay::get_hotel_folio_by_id(*g, id); f && *f) folio = **f;
      }
      auto r = folio ? kvr::archive_record_service::link_folio_to_stay_in_transaction(id, *folio)
                     : kvr::archive_record_service::StoreResult<void>(std::unexpect, "folio missing");
      if (!r) ++folio_failures;
    }
  double folio_secs = seconds_since(t0);

  std::int64_t stays = 0;
  {
    auto g = (*manager)->connection().lock();
    stays = g->query_int64("SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL")->value_or(-1);
  }
  const PerDocument per_document{folio_secs * 1000 / (kStays * kPerStay), invoice_secs * 1000 / (kStays * kPerStay)};
  const bool ok = stays == kStays && folio_failures == 0 && invoice_failures == 0;
  if (!ok) {
    fmt::print(stderr, "stay_linking{}: {} stays (expected {}), {} folio and {} invoice failures\n", suffix, stays,
               kStays, folio_failures, invoice_failures);
  }
  kvr::db::testing::replace_database_manager(nullptr);
  manager->reset();
  std::error_code ec;
  if (!std::getenv("KVR_BENCH_KEEP")) fs::remove_all(dir, ec);
  else fmt::print(stderr, "kept {}\n", dir.string());
  if (!ok) return std::nullopt;
  return per_document;
}

bool report(const std::string& suffix) {
  auto r = run_once(suffix);
  if (!r) return false;
  fmt::print("bench stay_linking_folio{}: {:.3f} ms\n", suffix, r->folio_ms);
  fmt::print("bench stay_linking_invoice_save{}: {:.3f} ms\n", suffix, r->invoice_save_ms);
  return true;
}

}  // namespace

// Two sizes, so that growth with the number of stays shows: 200 stays
// ("_200_stays") and 1,000 stays (the plain names). With KVR_BENCH_LARGE set,
// a third run of 5,000 stays reports on standard error (it takes a minute).
int main() {
  // update_relations writes one diagnostic line per call to standard error.
  const int saved = dup(STDERR_FILENO);
  if (std::FILE* diag = std::freopen("/dev/null", "w", stderr); diag == nullptr) return 1;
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
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  if (large)
    fmt::print(stderr, "stay_linking at 5,000 stays: {:.3f} ms per folio link, {:.3f} ms per invoice save\n",
               large->folio_ms, large->invoice_save_ms);
  if (!ok) fmt::print(stderr, "stay_linking: a document failed to link or save\n");
  return ok ? 0 : 1;
}
