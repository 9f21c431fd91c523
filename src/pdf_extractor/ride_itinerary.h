// Reader of a ride-hailing itinerary (网约车行程单): header fields by label
// searches over the lines, trip rows by the table reader.
#pragma once

#include "pdf_extractor/ride_trip_rows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

struct ParsedRideItinerary {
  std::optional<std::string> platform;
  std::optional<std::string> passenger_name;
  std::optional<std::string> phone;
  std::optional<std::string> departure;
  std::optional<std::string> destination;
  std::optional<std::string> order_time;
  std::optional<std::string> departure_time;
  std::optional<std::string> arrival_time;
  std::optional<std::string> car_type;
  std::optional<std::string> license_plate;
  std::optional<std::string> driver_name;
  std::optional<std::string> distance;
  std::optional<std::string> duration;
  std::optional<std::string> total_amount;
  std::optional<std::string> apply_date;
  std::optional<std::string> trip_start_date;
  std::optional<std::string> trip_end_date;
  std::optional<std::int32_t> trip_count;
  std::vector<RideTripRow> trips;

  bool operator==(const ParsedRideItinerary&) const = default;
};

// Never fails: an unusable text gives every field absent and no trips.
ParsedRideItinerary parse_ride_hailing_itinerary_text(std::string_view text);

// Whether the text gives at least one ride as the reader above reads it: a
// ride with its pick-up time and its amount (the header's, or a row of the
// trip table). A scan whose only text is the scanner app's mark, or a
// template line, gives none. Writes no log.
bool itinerary_reads_a_ride(std::string_view text);

}  // namespace kvr::pdf_extractor
