/*
 * Reads the text of a ride-hailing itinerary into one record by running label patterns over its
 * lines. Several passes share that record: platform, passenger and phone stop at the first line
 * that matches, the header pass visits all lines and lets later matches replace earlier ones, and
 * another pass settles the total. The trip table is read last because its rows take their year
 * from dates the header pass has stored. A second entry point runs the same reading to tell
 * whether a text holds trips or a total.
 */
#include "pdf_extractor/ride_itinerary.h"

#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_record.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/substring.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace kvr::pdf_extractor {

namespace {

using util::text::trim;
using Lines = std::vector<std::string_view>;

constexpr std::string_view kTag = "[PDF提取-网约车行程单]";

void debug_found(std::string_view what, std::string_view value) {
  logger::log_lazy(logger::Level::Debug, [&] { return fmt::format("{} 提取到{}: {}", kTag, what, value); });
}

using util::contains;

bool holds_table_header_word(std::string_view v) {
  static constexpr std::array<std::string_view, 7> kTableHeaderWords = {"上车时间", "城市", "起点", "终点",
                                                                        "里程",     "金额", "备注"};
  for (auto w : kTableHeaderWords)
    if (contains(v, w)) return true;
  return false;
}

// Compares against a lower-cased copy, so Latin names match in either case. The tests run top to
// bottom, and the first hit decides when a line names two platforms.
std::optional<std::string> platform_of(std::string_view line) {
  const std::string lower = util::text::to_lower(line);
  const auto has = [&](std::string_view s) { return contains(lower, s); };
  if (has("滴滴") || has("didi")) return "滴滴出行";
  if (has("uber") || has("优步")) return "Uber";
  if (has("花小猪")) return "花小猪";
  if (has("t3")) return "T3出行";
  if (has("曹操")) return "曹操出行";
  if (has("美团")) return "美团打车";
  return std::nullopt;
}

// A place value after a start/end label, unless it is the table header.
std::optional<std::string> place_value(const util::Regex& re, std::string_view line) {
  auto m = re.find(line);
  if (!m) return std::nullopt;
  const std::string_view v = trim(m->str(1));
  // The label patterns take the rest of the line, so a table header such as 起点 终点 里程 would yield
  // 终点 里程 as a start place. Returning nothing here leaves a place found on an earlier line
  // untouched, since the caller assigns just on a value.
  if (v.empty() || holds_table_header_word(v) || contains(v, "[") || contains(v, "]")) return std::nullopt;
  return std::string(v);
}

// Tries all header patterns on one line, as several labels may share it. An accepted match
// overwrites its field, so with repeated labels the last accepted line wins.
void read_header_line(std::string_view line, ParsedRideItinerary& r) {
  // Dates and summary.
  if (auto m = KVR_REGEX(kRideApplyDate, R"(申请日期[：:]\s*(\d{4}-\d{2}-\d{2}))").find(line)) {
    r.apply_date = std::string(m->str(1));
    debug_found("申请日期", m->str(1));
  }
  if (auto m = KVR_REGEX(kRidePeriod, R"(行程起止日期[：:]\s*(\d{4}-\d{2}-\d{2})\s*至\s*(\d{4}-\d{2}-\d{2}))").find(line)) {
    r.trip_start_date = std::string(m->str(1));
    r.trip_end_date = std::string(m->str(2));
    logger::log_lazy(logger::Level::Debug, [&] {
      return fmt::format("{} 提取到行程起止日期: {} 至 {}", kTag, m->str(1), m->str(2));
    });
  }
  if (auto m = KVR_REGEX(kRideSummary, R"(共\s*(\d+)\s*笔行程[，,]?\s*合计\s*(\d+\.?\d*)\s*元)").find(line)) {
    const std::string_view n = m->str(1);
    std::int32_t count = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    // A count too large for int32 leaves trip_count unset, while the total on the same line is
    // still taken.
    if (ec == std::errc{} && p == n.data() + n.size()) r.trip_count = count;
    r.total_amount = fmt::format("¥{}", m->str(2));
    logger::log_lazy(logger::Level::Debug, [&] {
      return fmt::format("{} 提取到行程数量: {}, 合计金额: {}", kTag, m->str(1), m->str(2));
    });
  }
  // Start and end places; the 从 … 到 … phrase runs last and wins on its line.
  if (auto v = place_value(KVR_REGEX(kRideStartLabel, R"((?:起点|出发地|起始地)[:：\s]*(.+))"), line)) {
    // Logged before the move, because the string behind v has no dependable content afterwards.
    debug_found("起点", *v);
    r.departure = std::move(v);
  }
  if (auto v = place_value(KVR_REGEX(kRideEndLabel, R"((?:终点|目的地|到达地)[:：\s]*(.+))"), line)) {
    debug_found("终点", *v);
    r.destination = std::move(v);
  }
  if (auto m = KVR_REGEX(kRideFromTo, R"(从\s*(.+?)\s*到\s*(.+))").find(line)) {
    const std::string_view f = trim(m->str(1));
    const std::string_view t = trim(m->str(2));
    // Sizes are in bytes: at three bytes for a common Chinese character, under 50 allows 16 of
    // them. This keeps a long sentence that merely contains 从 and 到 from replacing the places, as
    // do the checks for header words and brackets.
    if (!contains(f, "起点") && !contains(t, "终点") && !contains(f, "[") && !contains(t, "]") && f.size() < 50 &&
        t.size() < 50) {
      r.departure = std::string(f);
      r.destination = std::string(t);
      logger::log_lazy(logger::Level::Debug, [&] { return fmt::format("{} 提取到行程: {} -> {}", kTag, f, t); });
    }
  }
  // Times.
  if (auto m = KVR_REGEX(kRideOrderTime,
                         R"((?:下单时间|预约时间|呼叫时间)[:：\s]*(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}(?::\d{2})?))")
                   .find(line)) {
    r.order_time = std::string(m->str(1));
    debug_found("下单时间", m->str(1));
  }
  // A full date is required after the label, so the bare 上车时间 of the table header does not match.
  if (auto m = KVR_REGEX(kRideDepartureTime,
                         R"((?:出发时间|上车时间|起始时间)[:：\s]*(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}(?::\d{2})?))")
                   .find(line)) {
    r.departure_time = std::string(m->str(1));
    debug_found("出发时间", m->str(1));
  }
  if (auto m = KVR_REGEX(kRideArrivalTime,
                         R"((?:到达时间|下车时间|结束时间)[:：\s]*(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}(?::\d{2})?))")
                   .find(line)) {
    r.arrival_time = std::string(m->str(1));
    debug_found("到达时间", m->str(1));
  }
  // Vehicle, plate and driver.
  if (auto m = KVR_REGEX(kRideCarType, R"((?:车型|车辆类型)[:：\s]*(.+))").find(line)) {
    const std::string_view v = trim(m->str(1));
    // The limit is in bytes, so six Chinese characters (18 bytes) pass and seven (21) do not.
    if (!v.empty() && !holds_table_header_word(v) && v.size() < 20) {
      r.car_type = std::string(v);
      debug_found("车型", v);
    }
  }
  if (auto m = KVR_REGEX(kRidePlate,
                         R"(([京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼][A-Z][·\-]?[A-Z0-9]{4,5}))")
                   .find(line)) {
    std::string plate(m->str(1));
    // The separator · takes two bytes in UTF-8, so it is erased by its full length. 京A·12345
    // becomes 京A12345; the inner loop ends because each erase shortens the string.
    for (std::string_view sep : {std::string_view("·"), std::string_view("-")}) {
      for (std::size_t at; (at = plate.find(sep)) != std::string::npos;) plate.erase(at, sep.size());
    }
    r.license_plate = std::move(plate);
    debug_found("车牌号", m->str(1));
  }
  if (auto m = KVR_REGEX(kRideDriver, R"((?:司机姓名|司机|驾驶员)[:：\s]*([\u4e00-\u9fa5]{2,4}))").find(line)) {
    r.driver_name = std::string(m->str(1));
    debug_found("司机姓名", m->str(1));
  }
  // Distance and duration. The table header's 里程[公里] column is no distance,
  // and 时间 at the end of a longer label (下单时间 ...) is no duration.
  if (!contains(line, "[") && !contains(line, "]")) {
    if (auto m = KVR_REGEX(kRideDistance, R"((?:里程|距离|公里数)[:：\s]*(\d+\.?\d*)\s*(?:km|公里)?)").find(line)) {
      r.distance = fmt::format("{}公里", m->str(1));
      debug_found("里程", m->str(1));
    }
  }
  if (auto m = KVR_REGEX(kRideDuration,
                         R"((?:时长|用时|(?<![\u4e00-\u9fff])时间)[:：\s]*(\d+)\s*(?:小时|h)?[:：\s]*(\d*)\s*(?:分钟|min)?)")
                   .find(line)) {
    const std::string_view h = m->str(1), mins = m->str(2);
    r.duration = mins.empty() ? fmt::format("{}分钟", h) : fmt::format("{}小时{}分钟", h, mins);
    logger::log_lazy(logger::Level::Debug, [&] { return fmt::format("{} 提取到时长: {}小时{}分钟", kTag, h, mins); });
  }
}

ParsedRideItinerary read_ride_itinerary(const Lines& lines, std::string_view text) {
  ParsedRideItinerary r;
  for (auto line : lines) {
    // Assigns and tests in one step: a line without a known name leaves the field absent, and the
    // first one with a name ends the loop.
    if ((r.platform = platform_of(line))) break;
  }
  for (auto line : lines) {
    if (auto m = KVR_REGEX(kRidePassenger, R"((?:乘客姓名|姓名|乘客)[:：\s]*([\u4e00-\u9fa5]{2,4}))").find(line)) {
      r.passenger_name = std::string(m->str(1));
      debug_found("乘客姓名", m->str(1));
      break;
    }
  }
  // A phone number is eleven digits standing alone, never the inside of a longer number.
  for (auto line : lines) {
    if (auto m = KVR_REGEX(kRidePhone, R"((?<!\d)(1[3-9]\d{9})(?!\d))").find(line)) {
      r.phone = std::string(m->str(1));
      debug_found("手机号", m->str(1));
      break;
    }
  }
  // Must come before the total and trip passes: the total below replaces the one from the summary
  // line, and the trips need the stored dates.
  for (auto line : lines) read_header_line(line, r);
  for (auto line : lines) {
    // A label is tried before a bare currency sign, and the first line with either ends the
    // search. The summary 共3笔行程，合计45.60元 matches through 合计 and gives ¥45.60.
    if (auto m = KVR_REGEX(kRideTotalLabel, R"((?:总金额|合计|总价|费用)[:：\s]*[¥￥]?\s*(\d+\.?\d*))").find(line)) {
      r.total_amount = fmt::format("¥{}", m->str(1));
      debug_found("总金额", m->str(1));
      break;
    }
    if (auto m = KVR_REGEX(kRideYenAmount, R"([¥￥]\s*(\d+\.\d{2}))").find(line)) {
      r.total_amount = fmt::format("¥{}", m->str(1));
      debug_found("金额", m->str(1));
      break;
    }
  }
  r.trips = parse_ride_trip_rows(lines, text, {r.trip_start_date, r.trip_end_date, r.apply_date});
  return r;
}

}  // namespace

// Wraps the inner reader with start and finish messages. The lines are views, so the text must
// stay alive during the call, while the result owns its strings.
ParsedRideItinerary parse_ride_hailing_itinerary_text(std::string_view text) {
  const Lines lines = split_document_lines(text);
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 开始解析，共 {} 行文本", kTag, lines.size()); });
  ParsedRideItinerary r = read_ride_itinerary(lines, text);
  logger::log_lazy(logger::Level::Info, [&] {
    using hotel_stay::debug_optional_text;
    return fmt::format("{} 解析完成: 平台={}, 乘客={}, 起点={}, 终点={}, 金额={}, 行程数={}", kTag,
                       debug_optional_text(r.platform), debug_optional_text(r.passenger_name),
                       debug_optional_text(r.departure), debug_optional_text(r.destination),
                       debug_optional_text(r.total_amount), r.trips.size());
  });
  return r;
}

// A total of nothing but white space does not count. Totals set by the reader above start with ¥,
// so they pass this test.
bool itinerary_stores_rides_or_money(const ParsedRideItinerary& reading) {
  return !reading.trips.empty() || (reading.total_amount && !trim(*reading.total_amount).empty());
}

// Goes straight to the inner reader, which leaves out the two Info messages of the parse function.
bool itinerary_text_stores_rides_or_money(std::string_view text) {
  return itinerary_stores_rides_or_money(read_ride_itinerary(split_document_lines(text), text));
}

}  // namespace kvr::pdf_extractor
