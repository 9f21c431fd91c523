// The last visit to a place out of the trip-activity table, the place
// candidates behind an unclear place text, and the enrichment of a visit with
// its transport leg, hotel and tickets.
#pragma once

#include "ai/plan/dw_query.h"
#include "ai/plan/ticket_detail.h"

namespace kvr::ai::plan {

struct VisitTransportLeg {
  std::string line_type;
  std::optional<std::string> flight_train_number, departure_time, arrival_time;
  std::optional<double> amount;
};

struct VisitHotel {
  std::string hotel_name;
  std::optional<std::string> biz_start_date, biz_end_date;
  std::optional<std::int32_t> stay_nights;
  std::optional<double> amount;
};

// One row of dwd_trip_activity, then enriched.
struct LocationVisit {
  std::string activity_row_id;
  std::optional<std::string> cluster_id;  // absent when NULL or empty
  std::string activity_date;
  std::string activity_type;
  std::optional<std::string> start_location, end_city, end_location;
  std::optional<std::string> start_city;  // read by the extremum query only
  std::optional<double> amount;  // NULL reads as 0
  std::optional<double> distance_km;  // read by the extremum query only
  std::optional<VisitTransportLeg> transport_leg;
  std::optional<VisitHotel> hotel;
  std::vector<TicketDetail> tickets;
};

struct LastVisitResolution {
  std::optional<LocationVisit> visit;
  bool entity_followup_used = false;  // found through a place candidate
};

enum class PlaceStatus { Resolved, Ambiguous, NotFound };
std::string_view place_status_name(PlaceStatus status);

struct PlaceResolution {
  std::string raw;                      // the first 64 characters of the trimmed keyword
  std::vector<std::string> candidates;  // at most 5, ascending
  PlaceStatus status = PlaceStatus::NotFound;
};

// The newest activity arriving at (else departing from) the place, clustered
// rows first, enriched; when nothing matches and the keyword was not settled
// already, the candidates of an ambiguous place are tried in turn.
DwResult<LastVisitResolution> resolve_last_visit(Connection& conn, std::string_view keyword,
                                                 bool keyword_already_resolved);
// The enriched last visit to the keyword ("%" and "_" dropped from it).
DwResult<std::optional<LocationVisit>> last_visit_to_location(Connection& conn, std::string_view keyword);
// Up to 8 distinct stored place names containing the keyword; error texts
// carry an "entity resolver ...: " prefix.
std::expected<PlaceResolution, std::string> resolve_place_candidates(Connection& conn, std::string_view keyword);
// One side of the visit query: `condition` is one of the two fixed texts
// over ?1 (the pattern).
DwResult<std::optional<LocationVisit>> query_last_visit_row(Connection& conn, std::string_view pattern,
                                                            std::string_view condition);

// The single row of a bound ten-column visit statement (activity_row_id,
// cluster_id, activity_date, activity_type, start_city, start_location,
// end_city, end_location, amount, distance_km); empty texts are absent. None
// without a row; a column that does not read or a failed step is the error.
DwResult<std::optional<LocationVisit>> query_location_visit_row(util::sqlite::Statement& st);

// Enrichment; never fails: a part that cannot be read stays absent or empty.
LocationVisit enrich_location_visit(Connection& conn, LocationVisit visit);
std::optional<VisitTransportLeg> load_visit_transport_leg(Connection& conn, std::string_view cluster_id,
                                                          std::string_view activity_row_id);
std::optional<VisitHotel> load_visit_hotel(Connection& conn, std::string_view cluster_id,
                                           std::string_view activity_row_id);
std::vector<TicketDetail> load_visit_tickets(Connection& conn, std::string_view cluster_id,
                                             std::string_view activity_row_id,
                                             const std::optional<std::string>& end_city, std::string_view activity_date);
std::vector<std::string> ticket_record_ids_of_activity(Connection& conn, std::string_view activity_row_id);
// A JSON array of strings (blank elements dropped), else the trimmed text as one id.
std::vector<std::string> parse_ticket_record_ids(std::string_view text);
// Rows of the 14-column ticket fact select of a visit, hotel names cleaned.
std::vector<TicketDetail> collect_ticket_detail_rows(util::sqlite::Statement& statement);
// Trims and normalises the hotel names of "hotel" rows.
void normalize_hotel_rows(std::vector<TicketDetail>& rows);
// The text when present and not blank.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

}  // namespace kvr::ai::plan
