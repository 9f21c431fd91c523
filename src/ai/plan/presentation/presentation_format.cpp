// Money, date and place texts of the insight answers.
#include "ai/plan/presentation/presentation_helpers.h"

#include "date_utils/strict_date.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

namespace kvr::ai::plan::presentation {

namespace {

using util::text::trim;

// The trimmed text when present and not blank.
std::optional<std::string_view> usable(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  // The result is a view, so the string behind `text` must stay alive while it is used; the
  // helpers below copy or format it before they return.
  return t;
}

// Arguments are listed by preference: once one is chosen, the fold skips the rest. An absent text,
// then "  ", then " 北京 " gives "北京", and "-" comes out when none is usable.
template <class... Texts>
std::string first_usable(const Texts&... texts) {
  std::optional<std::string_view> chosen;
  ((chosen ? void() : void(chosen = usable(texts))), ...);
  return chosen ? std::string(*chosen) : std::string("-");
}

bool is_toll_line_type(std::string_view line_type) { return line_type == "toll" || line_type == "toll_invoice"; }

// Both detail records carry the place fields under the same names.
template <class Row>
std::string departure_place(const Row& row) {
  // Toll rows are settled first because they shorten the place. The whole optional is picked, not
  // its trimmed view, since the label function does its own trimming and turns a blank fallback
  // into "-".
  if (is_toll_line_type(row.line_type)) {
    const auto place = usable(row.origin_city) ? row.origin_city : row.start_location;
    return short_place_label(place);
  }
  // The two calls differ only in preference. With start location "虹桥站" and origin city "上海", a
  // ride-hailing row shows "虹桥站" and a train row shows "上海".
  if (is_ride_hailing_line_type(row.line_type)) return first_usable(row.start_location, row.origin_city);
  return first_usable(row.origin_city, row.start_location);
}

// Mirrors the departure side for the destination fields; a change to the preference order there
// usually belongs here as well.
template <class Row>
std::string arrival_place(const Row& row) {
  if (is_toll_line_type(row.line_type)) {
    const auto place = usable(row.dest_city) ? row.dest_city : row.end_location;
    return short_place_label(place);
  }
  if (is_ride_hailing_line_type(row.line_type)) return first_usable(row.end_location, row.dest_city);
  // The hotel name comes last, so a stay without a destination city or end location still gets a
  // readable cell.
  return first_usable(row.dest_city, row.end_location, row.hotel_name);
}

}  // namespace

std::string format_amount_plain(double amount) {
  // fmt writes the exact binary value correctly rounded, exact ties to even;
  // negative zero is not below zero and keeps no sign.
  if (amount == 0) amount = 0;
  return fmt::format("{:.2f}", amount);
}

std::string format_amount_with_commas(double amount) {
  // The sign is taken off before grouping and put back at the end, so the comma loop sees digits
  // only.
  const std::string digits = fmt::format("{:.2f}", std::fabs(amount));
  const std::size_t dot = digits.find('.');
  const std::string_view whole = std::string_view(digits).substr(0, dot);
  const std::string_view fraction = std::string_view(digits).substr(dot + 1);
  std::string grouped;
  grouped.reserve(whole.size() + whole.size() / 3 + 4);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. "1234567" gets commas at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
    // The test on i keeps "123" from starting with a comma.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return fmt::format("{}{}.{}", amount < 0 ? "-" : "", grouped, fraction);
}

std::string format_date_with_weekday(std::string_view date) {
  // Sunday must stay first: the array is indexed with the C encoding of the weekday, in which
  // Sunday is 0 and Saturday is 6. 2025-03-02 gives index 0, 周日.
  static constexpr std::array<std::string_view, 7> kNames = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  const auto day = date_utils::parse_strict_ymd(date);
  if (!day) return std::string(date);
  const std::chrono::weekday weekday{std::chrono::sys_days(*day)};
  return fmt::format("{}（{}）", date, kNames[weekday.c_encoding()]);
}

std::string format_date_range_with_weekdays(std::string_view start, std::string_view end) {
  return fmt::format("{} ~ {}", format_date_with_weekday(start), format_date_with_weekday(end));
}

bool is_ride_hailing_line_type(std::string_view line_type) {
  return line_type == "ride" || line_type == "ride_trip" || line_type == "ride_hailing" ||
         line_type == "ride_hailing_invoice" || line_type == "ride_hailing_itinerary";
}

std::string short_place_label(const std::optional<std::string>& place) {
  const auto t = usable(place);
  if (!t) return "-";
  // The cut counts characters and not bytes, so a Chinese name is not split inside a character:
  // "上海虹桥站" becomes "上海虹桥".
  return std::string(util::text::substr_chars(*t, 0, 4));
}

// These overloads give other files access to the two templates, which are local to this file, so
// both record types follow the same rules.
std::string detail_departure_place(const TicketDetail& row) { return departure_place(row); }
std::string detail_arrival_place(const TicketDetail& row) { return arrival_place(row); }
std::string detail_departure_place(const TicketListItem& row) { return departure_place(row); }
std::string detail_arrival_place(const TicketListItem& row) { return arrival_place(row); }

std::string format_period_label(std::string_view start, std::string_view end) {
  const auto a = date_utils::parse_strict_ymd(start);
  const auto b = date_utils::parse_strict_ymd(end);
  // The year is compared too, so March 2025 to March 2026 is no single month. Days are not looked
  // at: 2025-03-05 to 2025-03-20 also reads "2025年3月". If either date fails to parse, both texts
  // are printed as given.
  if (a && b && a->year() == b->year() && a->month() == b->month())
    return fmt::format("{}年{}月", static_cast<int>(a->year()), static_cast<unsigned>(a->month()));
  return fmt::format("{} 至 {}", start, end);
}

std::string format_ticket_brief(const std::optional<std::string>& line_type, const std::optional<std::string>& first_place,
                                const std::optional<std::string>& second_place, std::string_view date) {
  // The general word stays for an absent type and for types not named below.
  std::string_view word = "票据";
  if (line_type) {
    const std::string_view t = trim(*line_type);
    if (t == "train")
      word = "火车票";
    else if (t == "flight")
      word = "航班";
    else if (t == "hotel_invoice")
      word = "酒店住宿";
  }
  const auto first = usable(first_place);
  // Without a usable first place the second is ignored too, so the brief has only the word and the
  // date.
  if (!first) return fmt::format("{}（{}）", word, date);
  const auto second = usable(second_place);
  // The hotel test is on the untrimmed text: a padded type shows both places.
  if (line_type == "hotel_invoice" || !second) return fmt::format("{}·{}（{}）", word, *first, date);
  // A train from 上海 to 北京 gives "火车票·上海→北京（2025-03-01）".
  return fmt::format("{}·{}→{}（{}）", word, *first, *second, date);
}

std::string format_date_gap_finding(const DateGap& gap) {
  return fmt::format("相邻行程间隔 {} 天：{} → {}", gap.gap_days,
                     format_ticket_brief(gap.before_line_type, gap.before_origin_city, gap.before_dest_city,
                                         gap.before_date),
                     format_ticket_brief(gap.after_line_type, gap.after_origin_city, gap.after_dest_city,
                                         gap.after_date));
}

}  // namespace kvr::ai::plan::presentation
