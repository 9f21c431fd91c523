// The invoices a rebuilt trip gains through explicit links only. No travel
// activity names a hotel invoice (a stay's nights name its folios, or the
// stay id) or a ride-hailing invoice (rides come from itineraries), so the
// rebuild adds them afterwards: the hotel invoices that are whole items of
// the invoice list of a live stay belonging to the trip, the folios of a day
// room (a stay whose check-in and check-out are one day, which has no night
// row) on one of the trip's days, the hotel invoices no stay lists (the
// stay's trip for one taken for a stay's own, else the trip whose dates hold
// it, or that ended the day before it, when its hotel's city, where it
// reads, is a city of the trip), and the ride-hailing invoices linked
// through trip_invoice_links to a live ride: the trip of the ride's live
// itinerary, else the trip dated over the ride's day, unless the invoice is
// a travel activity itself (detection placed it). Reads only; runs on the
// caller's connection and transaction.
#pragma once

#include "ai/plan/dw_stay_book.h"
#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace kvr::ai::trip_cluster {

// One cluster as the rebuild stored it.
struct StoredCluster {
  std::string cluster_id, start_date, end_date;
  std::vector<std::string> activity_tickets;  // the ticket_record_id of each of its activities
  std::vector<std::string> cities;            // the cities its name gives
};

// An invoice ticket that one cluster gains.
struct LinkedInvoice {
  std::size_t cluster = 0;  // index into the clusters given
  std::string ticket_record_id;
  // Its cluster_tickets date: the stay's check-in or the ride's date, inside
  // the cluster; past the cluster's end only for a hotel invoice no stay
  // lists dated the day after the trip of its hotel's city ended, which then
  // ends on that date.
  std::string date;
};

// The invoice tickets the clusters gain, ordered by cluster, then stay
// invoices before ride invoices in reading order. A stay belongs to a cluster
// when one of its night rows is linked to it (`activity_links`: warehouse
// rowid -> cluster id, as the rebuild writes them), when one of the cluster's activities names the stay id, or
// when a live folio of the stay's folio list has a ticket among the cluster's
// activities; a day room that none of these ties belongs to the clusters
// whose dates hold its day. Only live invoice rows of live archive tickets count; a ticket
// that is already an activity of a cluster, or that qualifies for two
// clusters, is left out. `book` and `unlisted`: the warehouse's stays and
// the hotel invoices none of them lists (plan::read_unlisted_hotel_invoices).
std::expected<std::vector<LinkedInvoice>, std::string> linked_invoice_members(
    util::sqlite::Connection& conn, const std::vector<StoredCluster>& clusters,
    const std::map<std::int64_t, const std::string*>& activity_links, const plan::StayBook& book,
    const std::vector<plan::UnlistedHotelInvoice>& unlisted);

}  // namespace kvr::ai::trip_cluster
