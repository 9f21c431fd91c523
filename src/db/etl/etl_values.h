// Single-value shaping of the statistics refresh: the loose date, city,
// amount and time texts of stored tickets in their warehouse forms. All are
// pure (normalize_etl_date only writes a log line) and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::db::etl {

// A calendar date in one of seven written forms as "%Y-%m-%d"; nothing (and
// one "[ETL日期格式化]" INFO line for a non-blank text) otherwise.
std::optional<std::string> normalize_etl_date(std::string_view text);

// The Chinese city for an English or pinyin city name, else the text itself
// (a blank text comes back unchanged).
std::string normalize_etl_city(std::string_view text);

// A flight row's day in the ETL's date form, as every reader of the flight
// reads it (date_utils::document_day): a full date in any written form, else
// a day and month as agency invoices print them, with its own year
// (15APR2025) or placed by the row's `invoice_date` (15APR). Nothing when
// `text` is absent or neither reads it.
std::optional<std::string> flight_etl_date(const std::optional<std::string>& text,
                                           const std::optional<std::string>& invoice_date);

// A flight's place in the ETL's city form: the city of an airport code (SHA
// is 上海), else normalize_etl_city.
std::string flight_etl_city(std::string_view place);

// The city of a flight's place as trips read it: an airport, its code or a
// city by activity_city (上海虹桥, PVG, 上海 -> 上海); nothing for a currency or
// document code; else normalize_etl_city. The one reader of flight places
// for the warehouse's activities and ticket lines.
std::string flight_place_city(std::string_view place);

// The city of a train station as trips read it: the station's city by
// extract_city_from_station (汉口 -> 武汉, 峨眉山 stays 峨眉山), then that
// city's name by activity_city; else the station's own reading. The one
// reader of stations for the warehouse's activities and ticket lines.
std::string station_city(std::string_view station);

// An amount with currency marks, thousands separators and blanks removed;
// nothing for any other text (units, letters, inner blanks).
std::optional<double> parse_etl_amount(std::string_view text);

// The Chinese name of a known two-letter airline code (any case), else the
// input unchanged.
std::string airline_display_name(std::string_view airline);

// "HH:MM" from "HHMM" or the first two ":"-pieces; nothing otherwise.
std::optional<std::string> normalize_time_of_day(const std::optional<std::string>& text);

// The hotel name of a hotel line: a usable stay name, else the name derived
// from the seller, else the trimmed seller, else the stay name as given.
std::optional<std::string> choose_fact_hotel_name(std::optional<std::string> stay_hotel_name,
                                                  const std::optional<std::string>& seller_name);

// The invoice-date rule: 年月日 with two-digit parts, eight digits, or a
// "-"/"/" separated prefix, after trimming U+0020 only.
std::optional<std::string> normalize_invoice_date(const std::optional<std::string>& value);
// The same rule as an SQL expression over `column` (a fixed column name).
std::string normalize_invoice_date_sql(std::string_view column);

// Days from `from` to `to` when both are valid "%Y-%m-%d" calendar dates
// (numeric fields may be one or two digits, blanks before them allowed).
std::optional<long> days_between(std::string_view from, std::string_view to);
// A valid "%Y-%m-%d" calendar date as a day count, after trimming.
std::optional<long> parse_iso_day(std::string_view text);
// A day count back to "%Y-%m-%d".
std::string format_iso_day(long day);

// Rounds to two decimals, halves away from zero.
double round2(double v);

}  // namespace kvr::db::etl
