// The travel fields of one archive ticket for its trip activity: date, city,
// amount and journey cities from the ticket's typed row and its OCR text.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvr::ai::trip_cluster {

struct TicketActivityFields {
  OptText date;  // valid "YYYY-MM-DD" or absent
  OptText city;
  OptText amount;
  OptText start_city;
  OptText end_city;
  OptText start_time;  // departure time of day of a flight, train or ride row
  // A hotel document dated by the stay that lists it: it stands for the
  // stay's nights, which come after the other activities of their day.
  bool of_stay = false;
};

// The check-in day ("YYYY-MM-DD") of the live stay that lists a hotel invoice
// id or folio id as a whole item of its lists (the first such stay in reading
// order; stays without a readable check-in left out).
struct StayCheckIns {
  std::unordered_map<std::string, std::string> of_invoice, of_folio;
};
std::expected<StayCheckIns, std::string> read_stay_check_ins(util::sqlite::Connection& conn);

// Decides by the trimmed type label which typed row to read and how to
// combine it with the OCR fields. A hotel invoice or folio that a stay lists
// takes that stay's check-in day: hotels date an invoice on the day of
// check-out, when the trip's last leg may already have ended it. Reads only;
// never fails (a failed read falls back to the OCR fields).
TicketActivityFields ticket_activity_fields(util::sqlite::Connection& conn, std::string_view ticket_record_id,
                                            std::string_view ticket_type, const OptText& ocr_content,
                                            const StayCheckIns& stays);

}  // namespace kvr::ai::trip_cluster
