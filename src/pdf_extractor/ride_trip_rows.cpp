/*
 * Rebuilds the trip table of a ride itinerary from loose text lines and turns its rows into
 * records, which can also be written as JSON. Lines between a table header and a footer are first
 * glued into one string per trip, then that string is repaired and searched for class, pick-up
 * time, city, distance and amount. The places have no label: they are the text left between city
 * and distance, cut in two at bars or typical words. The missing year is worked out from the
 * header dates, the document text or the clock.
 */
#include "pdf_extractor/ride_trip_rows.h"

#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_record.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/substring.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

namespace kvr::pdf_extractor {

namespace {

using util::text::trim;

using util::contains;

// The blank put between two lines may fall inside a word or a time; read_row undoes that for
// vehicle classes and hh:mm.
std::string join_blank(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

// Walks the lines with two pieces of state: whether the table is open, and the lines of the row
// being collected. A row ends where the next one starts, at a footer or at the end of the text.
std::vector<std::string> row_texts(const std::vector<std::string_view>& lines) {
  // A new row needs both a number from 1 to 999 and a class, so a wrapped line that merely begins
  // with a number stays with its row. The class may be cut off, such as 滴滴特 with 快 on the next
  // line.
  const auto& row_start =
      KVR_REGEX(kRideRowStart, R"(^([1-9]\d{0,2})\s+(滴滴特|滴滴|惊喜特|惊喜|甄选|专车|快车|优享|特惠|出租车|特快))");
  std::vector<std::string> rows;
  std::vector<std::string_view> current;
  bool in_table = false;
  const auto flush = [&] {
    if (!current.empty()) rows.push_back(join_blank(current));
    current.clear();
  };
  for (auto line : lines) {
    const std::string_view t = trim(line);
    if (contains(t, "序号") && contains(t, "车型") && contains(t, "上车时间")) {
      in_table = true;
      continue;
    }
    if (!in_table || t.empty()) continue;
    // The open row is saved before the table closes, so one at the foot of a page is kept. The
    // header on the next page opens the table again.
    if (t.starts_with("页码：") || t.starts_with("*车型类别") || (t.starts_with("共") && contains(t, "笔行程"))) {
      flush();
      in_table = false;
      continue;
    }
    if (row_start.is_match(t) && !current.empty()) flush();
    current.push_back(t);
  }
  flush();
  return rows;
}

bool is_non_city(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNonCityWords = {"经济", "舒适", "商务", "车型", "类别"};
  for (auto w : kNonCityWords)
    if (name == w) return true;
  return false;
}

// Tells whether a word looks like one at which the destination may begin. 路 does not count in a
// word with 园, nor 街 in one with 花.
bool passes_place_break(std::string_view part) {
  return contains(part, "|") || contains(part, "机场") || contains(part, "站") || contains(part, "航站楼") ||
         (contains(part, "路") && !contains(part, "园")) || (contains(part, "街") && !contains(part, "花"));
}

std::optional<int> date_field(std::string_view date, std::size_t pos, std::size_t len) {
  if (date.size() < pos + len) return std::nullopt;
  int v = 0;
  const auto* b = date.data() + pos;
  auto [p, ec] = std::from_chars(b, b + len, v);
  if (ec != std::errc{} || p != b + len) return std::nullopt;
  return v;
}

// The year of a month-day ("MM-DD") pick-up.
std::string trip_year(std::string_view month_day, std::string_view text, const RideTripYearSource& src) {
  const auto md = [](std::string_view s, std::size_t at) -> std::optional<int> {
    auto m = date_field(s, at, 2);
    auto d = date_field(s, at + 3, 2);
    if (!m || !d) return std::nullopt;
    // Month and day become one number that sorts by calendar: 12-28 is 1228 and 01-02 is 102.
    return *m * 100 + *d;
  };
  const auto row_md = md(month_day, 0);
  const auto year_of = [](const std::optional<std::string>& d) { return d ? date_field(*d, 0, 4) : std::nullopt; };
  const auto start_year = year_of(src.trip_start_date);
  const auto end_year = year_of(src.trip_end_date);
  if (start_year && end_year && row_md) {
    if (*start_year == *end_year) return std::to_string(*start_year);
    // A period across new year: days on or after the start's day are in the start year.
    const auto start_md = md(*src.trip_start_date, 5);
    // For a period from 2023-12-28 to 2024-01-03, a trip on 12-30 (1230 >= 1228) is in 2023 and
    // one on 01-02 (102) is in 2024.
    if (start_md && *row_md >= *start_md) return std::to_string(*start_year);
    return std::to_string(*end_year);
  }
  if (start_year) return std::to_string(*start_year);
  if (end_year) return std::to_string(*end_year);
  if (const auto apply_year = year_of(src.apply_date)) {
    // Trips come before their statement is applied for.
    const auto apply_md = md(*src.apply_date, 5);
    // With an apply date of 2024-01-05, a trip dated 12-30 (1230 > 105) is put in 2023; one dated
    // the same day stays in 2024.
    if (row_md && apply_md && *row_md > *apply_md) return std::to_string(*apply_year - 1);
    return std::to_string(*apply_year);
  }
  int latest = 0;
  for (const auto& m : KVR_REGEX(kRideYearInText, R"((?<!\d)(20\d{2})(?!\d))").find_all(text)) {
    if (auto y = date_field(m.str(1), 0, 4)) latest = std::max(latest, *y);
  }
  if (latest) return std::to_string(latest);
  const auto today = std::chrono::floor<std::chrono::days>(util::Clock::now());
  return std::to_string(static_cast<int>(std::chrono::year_month_day(today).year()));
}

std::string concat_clean(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += remove_whitespace_and_bars(parts[i]);
  return out;
}

// Start and end place from the text between the city and the distance.
void split_places(std::string_view s, RideTripRow& row) {
  // Two bars are taken to mean that both places are printed as area|place. In 海淀区|中关村 朝阳区|国贸 the
  // last blank before the second bar parts them, giving 海淀区中关村 and 朝阳区国贸.
  std::size_t first_bar = s.find('|');
  std::size_t second_bar = first_bar == std::string_view::npos ? first_bar : s.find('|', first_bar + 1);
  if (second_bar != std::string_view::npos) {
    const std::size_t blank = s.substr(0, second_bar).rfind(' ');
    if (blank != std::string_view::npos) {
      std::string a = remove_whitespace_and_bars(s.substr(0, blank));
      std::string b = remove_whitespace_and_bars(s.substr(blank + 1));
      if (!a.empty() && !b.empty()) {
        row.departure = std::move(a);
        row.destination = std::move(b);
        return;
      }
    }
  }
  const auto parts = split_white_space_words(s);
  const std::size_t n = parts.size();
  if (n == 0) return;
  if (n == 1) {
    std::string only;
    for (char c : parts[0])
      if (c != '|') only.push_back(c);
    row.departure = std::move(only);
    return;
  }
  // Without a usable pair of bars the words are cut at the middle, or before the marked word
  // nearest to it. With five words the middle is 2; marks at 1 and 3 are equally near, and the
  // earlier one stays.
  std::size_t split = n / 2;
  std::optional<std::size_t> best;
  for (std::size_t i = 1; i < n; ++i) {
    if (!passes_place_break(parts[i])) continue;
    // Written both ways round because the indexes are unsigned and a negative difference would
    // wrap.
    const auto dist = [&](std::size_t k) { return k > n / 2 ? k - n / 2 : n / 2 - k; };
    if (!best || dist(i) < dist(*best)) best = i;
  }
  if (best) split = *best;
  std::string a = concat_clean(parts, 0, split);
  std::string b = concat_clean(parts, split, n);
  if (a.empty()) return;
  row.departure = std::move(a);
  if (!b.empty()) row.destination = std::move(b);
}

// Reads one joined row. Time and class repairs come first, as the patterns below expect 18:30 and
// whole class names. A field that is not found stays absent and does not stop the rest.
std::optional<RideTripRow> read_row(const std::string& raw, std::string_view text, const RideTripYearSource& years) {
  logger::log_lazy(logger::Level::Debug, [&] { return fmt::format("[PDF提取-网约车行程单] 解析行程行: {}", raw); });
  const std::string repaired = KVR_REGEX(kRideTimeRepair, R"((\d{2}):(\s*)(\d{2}))").replace_all(raw, "$1:$3");
  const std::string n = normalize_vehicle_classes(repaired);
  RideTripRow row;

  if (auto m = KVR_REGEX(kRideClass, R"(^(\d+)\s+(滴滴特快|惊喜特价|甄选快车|专车|快车|优享|特惠|出租车|特快))").find(n)) {
    row.trip_type = m->str(2) == "特快" ? std::string("滴滴特快") : std::string(m->str(2));
  } else if (contains(n, "甄选") && contains(n, "快车")) {
    row.trip_type = "甄选快车";
  } else if (contains(n, "惊喜特价")) {
    row.trip_type = "惊喜特价";
  } else if (contains(n, "滴滴") && contains(n, "特快")) {
    row.trip_type = "滴滴特快";
  }

  if (auto m = KVR_REGEX(kRidePickUp, R"((\d{2}-\d{2})\s+(\d{2}:\d{2}))").find(n)) {
    row.departure_time = fmt::format("{}-{} {}", trip_year(m->str(1), text, years), m->str(1), m->str(2));
  }
  row.city = extract_city_after_weekday(n);

  // Anchored at the end of the row, where distance and amount stand: 12.3 45.60 gives 12.3公里 and
  // ¥45.60. The amount needs two decimals, and without this pair no places are read either.
  if (auto m = KVR_REGEX(kRideDistanceAmount, R"((\d+\.?\d*)\s+(\d+\.\d{2})\s*$)").find(n)) {
    row.distance = fmt::format("{}公里", m->str(1));
    row.amount = fmt::format("¥{}", m->str(2));
    // The places end where the captured distance starts.
    const std::string_view before = std::string_view(n).substr(0, m->start(1));
    std::string_view places;
    bool found = false;
    if (row.city) {
      // The stored city has 市 attached without a gap, while the row may have one before it. So 市
      // is cut off here and matched again with optional blanks, and \Q...\E takes the name
      // literally.
      std::string c = *row.city;
      while (c.ends_with("市")) c.resize(c.size() - std::string_view("市").size());
      if (auto re = util::Regex::compile("\\Q" + c + "\\E\\s*市")) {
        if (auto cm = re->find(before)) {
          places = trim(before.substr(cm->end()));
          found = !places.empty();
        }
      }
    }
    if (!found) {
      if (auto wm = KVR_REGEX(kRideWeekdayCity, R"(周[一二三四五六日]\s+[\u4e00-\u9fff]{2,6}\s*市)").find(before)) {
        places = trim(before.substr(wm->end()));
        found = !places.empty();
      }
    }
    if (found) split_places(places, row);
  }

  // Drops stray text collected under the header, such as a note that names no class and ends in no
  // amount.
  if (!row.trip_type && !row.amount) return std::nullopt;
  logger::log_lazy(logger::Level::Debug, [&] {
    using hotel_stay::debug_optional_text;
    return fmt::format("[PDF提取-网约车行程单] 添加行程: 车型={}, 城市={}, 起点={}, 终点={}, 里程={}, 金额={}",
                       debug_optional_text(row.trip_type), debug_optional_text(row.city),
                       debug_optional_text(row.departure), debug_optional_text(row.destination),
                       debug_optional_text(row.distance), debug_optional_text(row.amount));
  });
  return row;
}

}  // namespace

std::string normalize_vehicle_classes(std::string_view text) {
  std::string out(text);
  out = KVR_REGEX(kRideClassDidiExpress, R"(滴滴特\s*快)").replace_all(out, "滴滴特快");
  out = KVR_REGEX(kRideClassSurprise, R"(惊喜特\s*价)").replace_all(out, "惊喜特价");
  out = KVR_REGEX(kRideClassDidiSpaced, R"(滴滴\s+特\s*快)").replace_all(out, "滴滴特快");
  out = KVR_REGEX(kRideClassSelect, R"(甄选\s*快车)").replace_all(out, "甄选快车");
  return out;
}

// A name after a weekday is tried first: 周三 北京 市 gives 北京市. If that is missing or an excluded
// word, the first other run of two to six Chinese characters directly before 市 is used.
std::optional<std::string> extract_city_after_weekday(std::string_view text) {
  if (auto m = KVR_REGEX(kRideCityAfterWeekday, R"(周[一二三四五六日]\s+([\u4e00-\u9fff]{2,6})\s*市)").find(text)) {
    if (!is_non_city(m->str(1))) return fmt::format("{}市", m->str(1));
  }
  for (const auto& m : KVR_REGEX(kRideCityName, R"(([\u4e00-\u9fff]{2,6})市)").find_all(text)) {
    if (!is_non_city(m.str(1))) return fmt::format("{}市", m.str(1));
  }
  return std::nullopt;
}

// Relies on decode moving i past what it read. Bytes that give no code point are copied unchanged
// rather than dropped.
std::string remove_whitespace_and_bars(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = util::utf8::decode(text, i);
    if (cp && (util::text::is_white_space(*cp) || *cp == U'|')) continue;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::vector<RideTripRow> parse_ride_trip_rows(const std::vector<std::string_view>& lines, std::string_view text,
                                              const RideTripYearSource& years) {
  const auto rows = row_texts(lines);
  logger::log_lazy(logger::Level::Debug,
                   [&] { return fmt::format("[PDF提取-网约车行程单] 解析到 {} 条行程数据", rows.size()); });
  std::vector<RideTripRow> out;
  for (const auto& raw : rows) {
    if (auto row = read_row(raw, text, years)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace kvr::pdf_extractor

namespace kvr::pdf_extractor {
// The order here is the key order of the stored JSON. A field added to RideTripRow is stored when
// it is listed here too.
constexpr auto json_record(std::type_identity<RideTripRow>) {
  using namespace kvr::util::json;
  return record<RideTripRow>("RideTripRow", field("trip_type", &RideTripRow::trip_type),
                             field("car_type", &RideTripRow::car_type), field("departure", &RideTripRow::departure),
                             field("destination", &RideTripRow::destination),
                             field("departure_time", &RideTripRow::departure_time),
                             field("arrival_time", &RideTripRow::arrival_time),
                             field("distance", &RideTripRow::distance), field("duration", &RideTripRow::duration),
                             field("amount", &RideTripRow::amount), field("city", &RideTripRow::city),
                             field("remark", &RideTripRow::remark));
}

std::string ride_trip_rows_json(const std::vector<RideTripRow>& rows) {
  return util::json::compact(util::json::to_json(rows));
}
}  // namespace kvr::pdf_extractor
