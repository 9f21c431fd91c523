// The trip table of a ride-hailing itinerary: rows put back together across
// broken lines and pages, each turned into a RideTripRow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// One trip of the table. The table reader fills trip_type, departure,
// destination, departure_time, distance, amount and city; every row it yields
// has trip_type or amount.
struct RideTripRow {
  std::optional<std::string> trip_type;
  std::optional<std::string> car_type;
  std::optional<std::string> departure;
  std::optional<std::string> destination;
  std::optional<std::string> departure_time;
  std::optional<std::string> arrival_time;
  std::optional<std::string> distance;
  std::optional<std::string> duration;
  std::optional<std::string> amount;
  std::optional<std::string> city;
  std::optional<std::string> remark;

  bool operator==(const RideTripRow&) const = default;
};

// What the itinerary header says about the years its trips fall in; the
// table itself prints only month and day. Dates are "YYYY-MM-DD".
struct RideTripYearSource {
  std::optional<std::string> trip_start_date;
  std::optional<std::string> trip_end_date;
  std::optional<std::string> apply_date;
};

// Reads the table rows under the header line (序号 车型 上车时间 ...). `lines`
// are the document's lines, `text` the whole document. The year of a pick-up
// time comes from the itinerary period (a December-January span handled),
// else the apply date, else the latest 20xx year in the text, else the
// current year. Never fails.
std::vector<RideTripRow> parse_ride_trip_rows(const std::vector<std::string_view>& lines, std::string_view text,
                                              const RideTripYearSource& years = {});

// Rejoins vehicle class names that the text split ("滴滴特 快" -> "滴滴特快").
std::string normalize_vehicle_classes(std::string_view text);

// The first city name ending in "市" (after a weekday when there is one),
// skipping words that are never a city.
std::optional<std::string> extract_city_after_weekday(std::string_view text);

// `text` without Unicode white space and "|".
std::string remove_whitespace_and_bars(std::string_view text);

// The trip rows as the JSON array stored in trips_json (keys in field order,
// absent fields null).
std::string ride_trip_rows_json(const std::vector<RideTripRow>& rows);

}  // namespace kvr::pdf_extractor
