// Turning a routed question's slot texts into search conditions: the time
// text becomes a concrete date range (read against today's local date), the
// ticket-type word a list of type codes, a city nickname its city, the
// amount text an operator with a number.
#pragma once

#include "ai/query/intent.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvr::ai::query {

// Both ends included, written "YYYY-MM-DD".
struct DateRange {
  std::string start_date;
  std::string end_date;
  std::string original_text;  // the part of the time text the range was read from
  bool operator==(const DateRange&) const = default;
};

// Some(DateRange { start_date: "...", end_date: "...", original_text: "..." })
std::string debug_text(const DateRange& range);

struct AmountFilter {
  std::string op;  // the part before the colon (">", ">=", "~" ...)
  double value = 0;
  std::string original_text;
};

struct FilledSlots {
  std::vector<std::string> ticket_types;  // empty without a ticket-type slot
  std::optional<DateRange> time_range;
  std::optional<std::string> city;
  std::optional<AmountFilter> amount;
  std::optional<std::string> status;
  std::optional<std::string> dimension;
};

// The two lookup maps of the filling, keyed by the exact slot text.
struct SlotFiller {
  std::unordered_map<std::string, std::vector<std::string>> ticket_type_groups;
  std::unordered_map<std::string, std::string> city_nickname_table;
};

// A new filler: the 11 ticket-type groups (hotel -> hotel_invoice,
// hotel_folio; ticket -> the six ticket kinds ...) and the 16 nicknames.
SlotFiller build_slot_filler();
// One process-wide filler built on first use, read-only afterwards.
const SlotFiller& shared_slot_filler();

// Time (cut at its first "（", trimmed, parsed), ticket types, city, amount,
// status and dimension, then the business-trip check: a C scene needs a
// time range or a city ("出差单元查询需要时间或城市信息"). The first error ends it.
std::expected<FilledSlots, std::string> fill_time_slot(const SlotFiller& tables, const Slots& slots, SceneTag scene);

// An explicit ISO range anywhere in the text wins; then 过去N个月 and 近N天;
// then a period phrase read whole (period_phrase.h: 去年3月至5月, 今年3月以来,
// 今年3月和4月, 去年3月10日 ...); otherwise one time expression is picked
// (3月到5月, 上个月15号, 本周 ... 近期, 2024年3月, 3月, 2024-03, 2024年) and read
// into a range relative to today (the clock is read once). Errors: "无效月份: ...", "无效月份范围: ...", "Invalid quarter",
// "Invalid months: ...", "无法解析时间表达式: " + the expression.
std::expected<DateRange, std::string> parse_time_slot(std::string_view text);

}  // namespace kvr::ai::query
