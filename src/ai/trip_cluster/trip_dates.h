// Dates, cities and amounts for trip clustering from stored columns and OCR
// text: the strict calendar-date test, the date normaliser, the ordered
// date-pattern search, the city scan and the OCR field extraction. Pure
// (normalize_trip_date writes one log line on a rejected date).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::trip_cluster {

// A real calendar date "Y-M-D" (three integer parts, 2000 <= Y <= 2100).
bool is_valid_ymd_date(std::string_view text);

// The zero-padded "YYYY-MM-DD" of a text that passes is_valid_ymd_date
// ("2025-3-5" -> "2025-03-05"); none otherwise.
std::optional<std::string> canonical_ymd_date(std::string_view text);

// Rewrites the compact airline (15MAR24), Chinese (2024年3月5日), slash and
// dash forms into YYYY-MM-DD; a time after the day is dropped; a two-digit
// year is 20yy; a part that is not a number leaves the text unchanged.
// Any other text comes back unchanged.
std::string normalize_date_text(std::string_view text);

// normalize_date_text, kept (zero-padded) when it is a valid date; otherwise
// none and the INFO line "[TripCluster] 日期标准化失败: <in> -> <out>".
std::optional<std::string> normalize_trip_date(const std::optional<std::string>& text);

enum class CaptureRule { Normalise, Slash };

// The first pattern (in order) whose leftmost match builds a valid date:
// three groups are year, month, day; one group goes through `rule`.
std::optional<std::string> first_valid_date(std::string_view text, const std::vector<std::string_view>& patterns,
                                            CaptureRule rule);

// The first city of the fixed 200-name list found anywhere in the text.
std::optional<std::string> find_city_in_text(std::string_view text);

struct OcrTripFields {
  std::optional<std::string> date;
  std::optional<std::string> city;
  std::optional<std::string> amount;
};

// Date (labelled patterns, then unlabelled ones), city and amount of an OCR text.
OcrTripFields extract_ocr_trip_fields(const std::optional<std::string>& text);

}  // namespace kvr::ai::trip_cluster
