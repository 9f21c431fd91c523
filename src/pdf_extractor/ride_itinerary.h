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

// Whether the reading gives what the program stores of an itinerary's rides
// or money: a row of its trip table (a ride line the table reader reads) or
// its total. The itinerary path stores exactly these (trips_json,
// total_amount); an itinerary keyed by its text is one whose rides or money
// are counted, and one whose rides or money are counted is keyed.
bool itinerary_stores_rides_or_money(const ParsedRideItinerary& reading);

// The same for a text, as the reader above reads it (a scan whose only text
// is the scanner app's mark, or a template line, gives neither). Writes no
// log.
bool itinerary_text_stores_rides_or_money(std::string_view text);

}  // namespace kvr::pdf_extractor
