/*
 * Builds the seeded archive that the scene tests query, and takes it down again. SetUp opens a
 * seed database, installs it as the shared one, fixes the clock, saves tickets through save() and
 * the per-type stores, then refreshes the statistics and clusters the trips over them. Database
 * access goes through one guard: conn() locks on demand, release() unlocks, and the store calls
 * run with it released. save() fills two maps between seed names and ticket ids, from which
 * names() turns result rows back into readable seed names.
 */
#include "scene_fixture.h"

#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/archive_tickets.h"
#include "db/etl/etl_run.h"
#include "ride_hailing/ride_hailing_saving.h"
#include "support/etl_seed.h"
#include "ticket_store/flight_ticket_store.h"
#include "ticket_store/hotel_folio_store.h"
#include "ticket_store/hotel_invoice_store.h"
#include "util/clock.h"

#include <chrono>

namespace kvr::test::scene {

namespace {

namespace ars = archive_record_service;
using namespace std::chrono;

}  // namespace

// The first call after a release() takes the lock and later calls reuse that guard, so repeated
// use in a test does not lock twice. The reference is to be used only while the guard is held.
util::sqlite::Connection& SceneDb::conn() {
  if (!guard_) guard_.emplace(manager_->connection().lock());
  return **guard_;
}

void SceneDb::exec(const std::string& sql) {
  auto r = conn().exec(sql);
  ASSERT_TRUE(r) << r.error() << "\n" << sql;
}

// Failures are reported with EXPECT because ASSERT cannot leave a function that returns a value.
// When no row was saved the answer is an empty string and neither map learns the name, so a later
// id(name) throws.
std::string SceneDb::save(TicketType type, const std::string& name, std::optional<std::string> ocr,
                          const std::string& created_at) {
  // The store functions are not handed the connection, so the test's own lock is given up before
  // they run.
  release();
  const std::string label(archive_pipeline::ticket_type_display_name(type));
  auto saved = ars::save_archive_ticket("seed-mail", name + ".pdf", label, "/tickets/" + name + ".pdf");
  EXPECT_TRUE(saved && *saved) << (saved ? "no row" : saved.error());
  if (!saved || !*saved) return {};
  // A ticket without OCR text is recorded as a failed OCR, not as a success with empty text.
  auto ocr_saved = ars::update_archive_ticket_ocr(**saved, ocr ? "success" : "failed", ocr, std::nullopt);
  EXPECT_TRUE(ocr_saved) << ocr_saved.error();
  // The archiving time is the database's clock at the save; the tests place it.
  auto r = conn().execute("UPDATE archive_tickets SET created_at = ?1 WHERE ticket_record_id = ?2", created_at, **saved);
  EXPECT_TRUE(r) << r.error();
  // Released again because callers go straight on to a per-type store.
  release();
  ids_[name] = **saved;
  names_[**saved] = name;
  return **saved;
}

std::multiset<std::string> SceneDb::names(const nlohmann::json& rows) const {
  // A multiset keeps repeats, so a ticket listed twice fails a comparison instead of vanishing. A
  // row without an id shows as "?".
  std::multiset<std::string> out;
  for (const auto& r : rows) {
    const std::string id = r.value("ticket_record_id", std::string("?"));
    auto it = names_.find(id);
    out.insert(it != names_.end() ? it->second : id);
  }
  return out;
}

void SceneDb::SetUp() {
  auto m = etl_seed::open_seed_database(dir_.path() / "kvr.db");
  ASSERT_TRUE(m) << m.error();
  manager_ = *m;
  db::testing::replace_database_manager(manager_);
  util::Clock::set(sys_days(2025y / April / 10) + 12h);

  auto invoice = [&](const std::string& name, const char* ocr, const char* created, std::optional<std::string> number,
                     std::optional<std::string> code) {
    ticket_store::HotelInvoice v;
    v.ticket_record_id = save(TicketType::HotelInvoice, name, ocr, created);
    v.invoice_code = code;
    v.invoice_number = number;
    // "C1" and "N1" give "C1_N1"; with both absent only "_" is left, which hi-c and hi-d share.
    v.invoice_code_number = code.value_or("") + "_" + number.value_or("");
    // Takes the last ten bytes, so each invoice's OCR text must end in its YYYY-MM-DD date.
    v.invoice_date = std::string(ocr).substr(std::string(ocr).size() - 10);
    v.total_amount = "500.00";
    auto r = ticket_store::save_hotel_invoice(v);
    ASSERT_TRUE(r) << r.error();
  };
  // hi-a's invoice row was replaced (as a re-typing leaves it), so hi-b could
  // store the same code again: two live tickets share one invoice code.
  invoice("hi-a", "上海和平饭店 开票日期 2025-03-05", "2025-03-06 10:00:00", "N1", "C1");
  // There is no WHERE clause: this must run while hi-a's is the only invoice row, before hi-b is
  // saved. The archive ticket of hi-a stays live.
  exec("UPDATE hotel_invoices SET deleted_at = '2025-03-20 00:00:00'");
  release();
  invoice("hi-b", "上海和平饭店 开票日期 2025-03-05", "2025-03-31 22:00:00", "N1", "C1");
  // Two invoices with neither code nor number ("_").
  invoice("hi-c", "北京饭店 2025-03-18", "2025-03-18 09:00:00", std::nullopt, std::nullopt);
  invoice("hi-d", "北京饭店 2025-03-19", "2025-03-19 09:00:00", std::nullopt, std::nullopt);

  auto folio = [&](const std::string& name, const char* ocr, const char* created, const char* in,
                   std::optional<std::string> out) {
    ticket_store::HotelFolio f;
    f.ticket_record_id = save(TicketType::HotelFolio, name, ocr, created);
    f.hotel_name = "饭店";
    f.check_in_date = in;
    f.check_out_date = std::move(out);
    f.folio_number = name;
    auto r = ticket_store::save_hotel_folio(f);
    ASSERT_TRUE(r) << r.error();
  };
  // Two nights from check-in to check-out; fo-b below has no check-out and counts as one, which
  // makes the three nights the worked question expects.
  folio("fo-a", "北京饭店 入住 2025-03-01 离店 2025-03-03", "2025-03-31 09:00:00", "2025-03-01", "2025-03-03");
  folio("fo-b", "上海饭店 入住 2025-03-10", "2025-03-10 09:00:00", "2025-03-10", std::nullopt);

  // Home 北京: a trip to 上海 at the turn of February, one to 杭州 in March.
  struct Flight {
    const char *name, *date, *from, *to, *created;
  };
  for (const Flight& f : {Flight{"fl-out", "2025-02-27", "北京", "上海", "2025-02-27 08:00:00"},
                          Flight{"fl-back", "2025-03-02", "上海", "北京", "2025-03-02 20:00:00"},
                          Flight{"fl-h1", "2025-03-10", "北京", "杭州", "2025-03-10 07:00:00"},
                          Flight{"fl-h2", "2025-03-12", "杭州", "北京", "2025-03-12 21:00:00"}}) {
    ticket_store::FlightTicket t;
    // The OCR text starts with the flight date, so fl-out reads "2025-02-27 北京 上海" and stays out
    // of a listing by OCR date for March.
    t.ticket_record_id =
        save(TicketType::FlightItinerary, f.name, std::string(f.date) + " " + f.from + " " + f.to, f.created);
    t.origin = f.from;
    t.destination = f.to;
    t.departure_date = f.date;
    t.total_amount = "800.00";
    auto r = ticket_store::save_flight_ticket(t);
    ASSERT_TRUE(r) << r.error();
  }

  save(TicketType::TrainTicket, "tr-a", "2025-01-15 北京南 天津", "2025-01-16 10:00:00");
  save(TicketType::TrainTicket, "tr-b", "2025-01-20 北京南 天津", "2025-01-21 10:00:00");
  save(TicketType::TrainTicket, "tr-gone", "2025-03-05 北京南 天津", "2025-03-05 10:00:00");
  {
    // The OCR date of tr-gone is in March, so only this deletion mark keeps it out of the March
    // listings.
    auto r = conn().execute("UPDATE archive_tickets SET deleted_at = ?1 WHERE ticket_record_id = ?2",
                            "2025-03-06 00:00:00", id("tr-gone"));
    ASSERT_TRUE(r) << r.error();
    release();
  }
  save(TicketType::DiningInvoice, "di-a", "北京 餐饮 2025-03-02", "2025-03-02 12:00:00");
  // Archived in March but with no date in its text, so a listing by OCR date misses it.
  save(TicketType::DiningInvoice, "di-nodate", "北京 餐饮 无日期", "2025-03-09 12:00:00");
  {
    // The dining store belongs to the archive run's dining path; its row is written as that path would.
    auto r = etl_seed::insert_row(conn(), "dining_invoices",
                                  {{"invoice_id", "d-1"}, {"ticket_record_id", id("di-a")},
                                   {"invoice_date", "2025-03-02"}, {"total_amount", "60.50"}});
    ASSERT_TRUE(r) << r.error();
    release();
  }

  ride_hailing::RideHailingInvoice ri;
  ri.ticket_record_id = save(TicketType::RideHailingInvoice, "rh-i", "上海 网约车 2025-03-08", "2025-03-08 10:00:00");
  ri.invoice_number = "R1";
  ri.invoice_date = "2025-03-08";
  ri.total_amount = "40.00";
  auto rs = ride_hailing::save_ride_hailing_invoice(ri);
  ASSERT_TRUE(rs) << rs.error();
  save(TicketType::RideHailingItinerary, "rh-t", "上海 行程单 2025-03-08", "2025-03-08 10:05:00");
  save(TicketType::TollInvoice, "tl", "通行费 2025-03-20", "2025-03-20 10:00:00");
  save(TicketType::TaxiReceipt, "tx", std::nullopt, "2025-03-15 10:00:00");

  // The warehouse and the trips, as the post-archive job builds them.
  auto& c = conn();
  // Run twice: the clustering works from what the first refresh built, and the second brings the
  // warehouse up to date with the trips. Both use the connection locked above, so nothing may call
  // release() in between.
  auto refresh = [&] { return db::etl::run_full_statistics_etl(c, [](db::etl::EtlProgress) {}); };
  auto r1 = refresh();
  ASSERT_TRUE(r1) << r1.error();
  auto clustered = ai::trip_cluster::cluster_all_tickets_from_dwd(c);
  ASSERT_TRUE(clustered) << clustered.error();
  auto r2 = refresh();
  ASSERT_TRUE(r2) << r2.error();
}

void SceneDb::TearDown() {
  // The guard goes first, since it locks a connection of the manager being uninstalled. The clock
  // and the shared manager are global, so they are reset to keep this seed out of later tests.
  release();
  util::Clock::set(std::nullopt);
  db::testing::replace_database_manager(nullptr);
}

}  // namespace kvr::test::scene
