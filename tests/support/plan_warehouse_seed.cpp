/*
 * Fills the source tables with a fixed set of flights, hotel papers, a ride and a meal, and can
 * then carry them through the refresh and the clustering. The rows hang together by their ids and
 * dates, so changing one can move a ticket into or out of a trip. Both functions return the first
 * error they meet.
 */
#include "support/plan_warehouse_seed.h"

#include "ai/trip_cluster/reclustering.h"
#include "db/etl/etl_run.h"
#include "support/etl_seed.h"

namespace kvr::test {

std::expected<void, std::string> seed_plan_warehouse(util::sqlite::Connection& c) {
  using etl_seed::add_ticket;
  using etl_seed::insert_row;
  struct Flight {
    const char *id, *date, *from, *to, *amount;
  };
  // Two round trips from 北京. The first spans a leap February: 02-27 to 03-02 is four nights.
  for (const Flight& f : {Flight{"fl-out", "2024-02-27", "北京", "上海", "1,000.00"},
                          Flight{"fl-back", "2024-03-02", "上海", "北京", "900"},
                          Flight{"fl-h1", "2024-03-10", "北京", "杭州", "700"},
                          Flight{"fl-h2", "2024-03-12", "杭州", "北京", "650"}}) {
    if (auto r = etl_seed::add_flight(c, f.id, f.date, f.from, f.to, f.amount); !r) return r;
  }
  // A braced list is evaluated left to right, so a ticket goes in before the row that names it.
  // The whole list runs before the loop body starts, so an insert that fails does not stop those
  // after it.
  for (auto r : {add_ticket(c, "hi-1", "酒店发票"),
                 insert_row(c, "hotel_invoices", {{"invoice_id", "inv-1"}, {"ticket_record_id", "hi-1"},
                                                  {"invoice_date", "2024-03-05"}, {"total_amount", "800"}}),
                 add_ticket(c, "hi-2", "酒店发票"),
                 insert_row(c, "hotel_invoices", {{"invoice_id", "inv-2"}, {"ticket_record_id", "hi-2"},
                                                  {"invoice_date", "2024-03-11"}, {"total_amount", "300"}}),
                 add_ticket(c, "fo-1", "酒店水单"),
                 insert_row(c, "hotel_folios", {{"folio_id", "folio-1"}, {"ticket_record_id", "fo-1"},
                                                {"hotel_name", "上海和平饭店"}, {"check_in_date", "2024-02-27"},
                                                {"check_out_date", "2024-03-02"}, {"total_amount", "800"}}),
                 insert_row(c, "hotel_stays", {{"stay_id", "s-1"}, {"city_name", "上海"},
                                               {"stay_start_date", "2024-02-27"}, {"stay_end_date", "2024-03-02"},
                                               {"related_invoice_ids", "inv-1"}, {"related_folio_ids", "folio-1"}}),
                 add_ticket(c, "ri", "网约车发票"),
                 insert_row(c, "ride_hailing_invoices", {{"invoice_id", "r-1"}, {"ticket_record_id", "ri"},
                                                         {"invoice_date", "2024-03-11"}, {"total_amount", "40"}}),
                 add_ticket(c, "di", "餐饮发票"),
                 insert_row(c, "dining_invoices", {{"invoice_id", "d-1"}, {"ticket_record_id", "di"},
                                                   {"invoice_date", "2024-03-11"}, {"total_amount", "60.5"}})}) {
    // The first failure in list order is the one reported.
    if (!r) return r;
  }
  return {};
}

// The order matters: the first refresh builds the warehouse rows the clustering reads, and the
// clustering must be done before the second refresh can pick up its result.
std::expected<void, std::string> seed_clustered_plan_warehouse(util::sqlite::Connection& conn) {
  if (auto r = seed_plan_warehouse(conn); !r) return r;
  if (auto r = db::etl::run_full_statistics_etl(conn, {}); !r) return r;
  if (auto r = ai::trip_cluster::cluster_all_tickets_from_dwd(conn); !r) return std::unexpected(r.error());
  return db::etl::run_full_statistics_etl(conn, {});
}

}  // namespace kvr::test
