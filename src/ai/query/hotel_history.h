// Answers to "which hotels did I stay at before (in <city>)" without the
// language model: the user's live hotel stays, most recent first, each in
// its warehouse city, with the warehouse folio amount when that table exists.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::query {

struct HotelStayBrief {
  std::string stay_id;
  std::optional<std::string> city_name;  // the stay's city as the warehouse holds it
  std::optional<std::string> hotel_name_cn;
  std::string stay_start_date;
  std::string stay_end_date;
  std::optional<std::int32_t> nights;
  std::optional<double> folio_amount;  // only with dwd_accommodation_stay
};

// The days a history's check-ins fall on, both ends included ("%Y-%m-%d"):
// a stay belongs to the year and month of its check-in, so one from 12-30 to
// 01-02 is the old year's, as every other question's period takes a row by
// its start.
struct CheckInPeriod {
  std::string first_day;
  std::string last_day;
};

// The period a hotel-history question names (今年3月, 去年), read as every
// question's time words are; none when it names no time or none readable,
// and the history is then of every stay.
std::optional<CheckInPeriod> hotel_history_period(std::string_view question);

// Up to `limit` live stays (of `city` when given: those the warehouse stay
// places in that city (dwd_accommodation_stay.city), a stay not refreshed
// yet by its field as the refresh reads it, a stay with no city in none;
// checked in within `period` when given), latest start date first.
// Empty when hotel_stays does not exist; rows that cannot be read are
// skipped; a stepping error cuts the list short (the quick answer keeps the
// stays read before it); a statement that cannot be prepared is the error.
// Runs on the caller's connection, no transaction.
std::expected<std::vector<HotelStayBrief>, std::string> query_hotel_stays_for_city(
    util::sqlite::Connection& conn, const std::optional<std::string>& city, std::int64_t limit,
    const std::optional<CheckInPeriod>& period = std::nullopt);

// For a hotel-history question, the list of distinct hotels of the 20 most
// recent stays of the question's city and period (or the "没有找到" /
// "未能解析酒店名称" text); none for any other question or on a database
// error.
std::optional<std::string> answer_hotel_history_question(util::sqlite::Connection& conn, std::string_view question);

}  // namespace kvr::ai::query
