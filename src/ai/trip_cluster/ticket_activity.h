// The travel fields of one archive ticket for its trip activity: date, city,
// amount and journey cities from the ticket's typed row and its OCR text.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::trip_cluster {

struct TicketActivityFields {
  OptText date;  // valid "YYYY-MM-DD" or absent
  OptText city;
  OptText amount;
  OptText start_city;
  OptText end_city;
  OptText start_time;  // departure time of day of a flight, train or ride row
};

// Decides by the trimmed type label which typed row to read and how to
// combine it with the OCR fields. Reads only; never fails (a failed read
// falls back to the OCR fields).
TicketActivityFields ticket_activity_fields(util::sqlite::Connection& conn, std::string_view ticket_record_id,
                                            std::string_view ticket_type, const OptText& ocr_content);

}  // namespace kvr::ai::trip_cluster
