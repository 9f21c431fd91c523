// The ride-hailing trip list the page shows, and the orphan filters behind
// the clean-up of ride-hailing documents whose archive ticket is gone.
#pragma once

#include "archive_record_service/archive_tickets.h"
#include "ride_hailing/trip_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace kvr::ride_hailing {

struct TripInvoiceEntry {
  archive_record_service::ArchiveTicket ticket;
  std::optional<RideHailingInvoice> invoice;
};
struct TripItineraryEntry {
  archive_record_service::ArchiveTicket ticket;
  std::optional<RideHailingItinerary> itinerary;
};
struct RideHailingTripDetail {
  std::string trip_id;
  OptText platform, total_amount, departure, destination, departure_time, arrival_time;
  std::optional<TripInvoiceEntry> invoice;
  std::optional<TripItineraryEntry> itinerary;
  OptText attachment_name;
};

// The newest live trips by start date (a negative limit lists all), each with
// its first linked invoice and itinerary and their archive tickets. A chain
// of short read transactions; the first failure ends it ("查询行程列表失败: ",
// "查询发票关联失败: ", "查询行程单关联失败: ", "查询发票失败: ", "查询行程单失败: ",
// "查询票据失败: ").
Result<std::vector<RideHailingTripDetail>> list_ride_hailing_trips(std::int64_t limit);

nlohmann::ordered_json to_json(const RideHailingTripDetail& d);

// ---- Orphan filters (caller's transaction; no writes, no logging) -----------

// Column 0 of every row as required text; the first failing row's error.
Result<std::vector<std::string>> collect_text_column(util::sqlite::Statement& st);
// Keeps the ids (in order) that have no live archive ticket. An id whose
// check cannot run is dropped, so a database error never marks a document
// for deletion.
void filter_orphan_ride_hailing_invoice_ids(Connection& conn, std::vector<std::string>& ids);
void filter_orphan_ride_hailing_itinerary_ids(Connection& conn, std::vector<std::string>& ids);
// "?" once per id.
std::vector<std::string> build_in_placeholders(const std::vector<std::string>& ids);

}  // namespace kvr::ride_hailing
