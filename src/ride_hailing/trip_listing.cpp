/*
 * Builds the trip list in two steps: one read fetches the trip rows, then each trip is completed
 * by further reads that go from its link rows to the document and on to the archive ticket. The
 * finished details are turned into JSON separately, without touching the database. The orphan
 * filters and the column collector work the other way round: they run on a connection or statement
 * the caller already holds and open nothing themselves.
 */
#include "ride_hailing/trip_listing.h"

#include "archive_record_service/store_operation.h"
#include "ticket_store/hotel_invoice_store.h"

namespace kvr::ride_hailing {

namespace {

namespace ars = archive_record_service;

template <class Body>
auto read(std::string_view prefix, Body&& body) {
  return ars::run_store_operation(prefix, std::forward<Body>(body));
}

// A default-constructed json value is null, so an absent text still leaves its key in the output.
nlohmann::ordered_json opt(const OptText& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); }

// Keeps the ids for which the check finds no live archive ticket.
void filter_orphans(Connection& conn, const char* sql, std::vector<std::string>& ids) {
  // Returning true removes the id. A failed prepare, bind or step and a found row all remove it;
  // only a step that succeeds without a row keeps it.
  std::erase_if(ids, [&](const std::string& id) {
    auto st = conn.prepare(sql);
    if (!st || !st->bind(1, id)) return true;
    auto has = st->step();
    return !has || *has;
  });
}

}  // namespace

Result<std::vector<RideHailingTripDetail>> list_ride_hailing_trips(std::int64_t limit) {
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  auto trips = read("查询行程列表失败: ", [&](Connection& c) -> Result<std::vector<RideHailingTrip>> {
    // SQLite sorts NULL as the smallest value, so with DESC trips without a start date come last
    // and are the first to be cut by the limit.
    return db::all_mapped_rows(c,
                               "SELECT * FROM ride_hailing_trips WHERE deleted_at IS NULL ORDER BY trip_start_date "
                               "DESC LIMIT ?1",
                               map_ride_hailing_trip_row, limit);
  });
  if (!trips) return std::unexpected(trips.error());
  std::vector<RideHailingTripDetail> list;
  // Each trip costs two to six more reads, so 50 trips can take 301 in total. Every read is its
  // own operation, so a row may change or vanish between two of them; the empty checks below cover
  // that.
  for (const auto& t : *trips) {
    RideHailingTripDetail d;
    d.trip_id = t.trip_id.value_or("");
    auto inv_ids = read("查询发票关联失败: ", [&](Connection& c) { return list_trip_invoice_ids(c, d.trip_id); });
    if (!inv_ids) return std::unexpected(inv_ids.error());
    auto it_ids = read("查询行程单关联失败: ", [&](Connection& c) { return list_trip_itinerary_ids(c, d.trip_id); });
    if (!it_ids) return std::unexpected(it_ids.error());
    // The ids come ordered by id, so front() is the smallest id, not the newest invoice. If that
    // invoice is no longer live, no other id is tried and the entry stays empty.
    if (!inv_ids->empty()) {
      auto inv = read("查询发票失败: ", [&](Connection& c) { return get_ride_hailing_invoice_by_id(c, inv_ids->front()); });
      if (!inv) return std::unexpected(inv.error());
      if (*inv) {
        auto tickets = read("查询票据失败: ", [&](Connection& c) {
          return ars::get_archive_ticket_by_record_id(c, (*inv)->ticket_record_id);
        });
        if (!tickets) return std::unexpected(tickets.error());
        // An entry needs both the document and a ticket; without a ticket the document is left out
        // as well.
        if (!tickets->empty()) d.invoice = TripInvoiceEntry{tickets->front(), **inv};
      }
    }
    if (!it_ids->empty()) {
      auto it = read("查询行程单失败: ", [&](Connection& c) { return get_ride_hailing_itinerary_by_id(c, it_ids->front()); });
      if (!it) return std::unexpected(it.error());
      if (*it) {
        auto tickets = read("查询票据失败: ", [&](Connection& c) {
          return ars::get_archive_ticket_by_record_id(c, (*it)->ticket_record_id);
        });
        if (!tickets) return std::unexpected(tickets.error());
        if (!tickets->empty()) d.itinerary = TripItineraryEntry{tickets->front(), **it};
      }
    }
    d.platform = t.platform;
    d.total_amount = t.total_amount;
    d.departure = t.departure;
    d.destination = t.destination;
    // Both times and the attachment name come only from the itinerary entry. The inner optional
    // can be dereferenced unchecked because the entry above is always built with its itinerary.
    if (d.itinerary) {
      d.departure_time = d.itinerary->itinerary->departure_time;
      d.arrival_time = d.itinerary->itinerary->arrival_time;
      d.attachment_name = d.itinerary->ticket.ticket_name;
    }
    list.push_back(std::move(d));
  }
  return list;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json to_json(const RideHailingTripDetail& d) {
  nlohmann::ordered_json j;
  j["trip_id"] = d.trip_id;
  j["platform"] = opt(d.platform);
  j["total_amount"] = opt(d.total_amount);
  j["departure"] = opt(d.departure);
  j["destination"] = opt(d.destination);
  j["departure_time"] = opt(d.departure_time);
  j["arrival_time"] = opt(d.arrival_time);
  if (d.invoice) {
    nlohmann::ordered_json e;
    e["ticket"] = ars::to_json(d.invoice->ticket);
    // The entry type allows a ticket without its document, which becomes null here, although the
    // list above never builds one.
    e["invoice"] = d.invoice->invoice ? ticket_store::to_json(*d.invoice->invoice) : nlohmann::ordered_json();
    j["invoice"] = std::move(e);
  } else {
    j["invoice"] = nullptr;
  }
  if (d.itinerary) {
    nlohmann::ordered_json e;
    e["ticket"] = ars::to_json(d.itinerary->ticket);
    e["itinerary"] = d.itinerary->itinerary ? to_json(*d.itinerary->itinerary) : nlohmann::ordered_json();
    j["itinerary"] = std::move(e);
  } else {
    j["itinerary"] = nullptr;
  }
  j["attachment_name"] = opt(d.attachment_name);
  return j;
}

// The statement must arrive with its parameters bound and not yet stepped, since a row already
// stepped onto would be skipped. An error discards the texts gathered so far.
Result<std::vector<std::string>> collect_text_column(util::sqlite::Statement& st) {
  std::vector<std::string> out;
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto v = db::read_required_text(st, 0);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Only the ticket's deleted_at is tested, so a soft-deleted invoice with a live ticket is not an
// orphan, while an id with no invoice row joins to nothing and is kept as one.
void filter_orphan_ride_hailing_invoice_ids(Connection& conn, std::vector<std::string>& ids) {
  filter_orphans(conn,
                 "SELECT 1 FROM ride_hailing_invoices rhi INNER JOIN archive_tickets at ON rhi.ticket_record_id = "
                 "at.ticket_record_id WHERE rhi.invoice_id = ?1 AND at.deleted_at IS NULL LIMIT 1",
                 ids);
}

void filter_orphan_ride_hailing_itinerary_ids(Connection& conn, std::vector<std::string>& ids) {
  filter_orphans(conn,
                 "SELECT 1 FROM ride_hailing_itineraries rhi INNER JOIN archive_tickets at ON rhi.ticket_record_id = "
                 "at.ticket_record_id WHERE rhi.itinerary_id = ?1 AND at.deleted_at IS NULL LIMIT 1",
                 ids);
}

// The marks are separate elements for the caller to join: three ids give three "?", and no ids
// give an empty vector.
std::vector<std::string> build_in_placeholders(const std::vector<std::string>& ids) {
  return std::vector<std::string>(ids.size(), "?");
}

}  // namespace kvr::ride_hailing
