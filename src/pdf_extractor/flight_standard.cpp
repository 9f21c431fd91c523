/*
 * Turns the text of a Chinese flight e-invoice into a flight record, searching by printed label
 * first and by the shape of a whole line second. The input is normalised once; label patterns run
 * on that string, while the line searches use trimmed views into it. Later steps may replace
 * earlier results: a 自 or 至 row overrides the station labels, and further arrivals are added to
 * the description near the end. The invoice date can fall back on the departure date, so that step
 * has to follow the date search.
 */
#include "pdf_extractor/flight_standard.h"

#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

#include <vector>

namespace kvr::pdf_extractor {

namespace {

using util::text::trim;

std::optional<std::string> capture(const util::Regex& re, std::string_view text, std::size_t group = 1) {
  auto m = re.find(text);
  if (!m) return std::nullopt;
  return std::string(m->str(group));
}

std::optional<std::string> trimmed_capture(const util::Regex& re, std::string_view text) {
  auto v = capture(re, text);
  if (v) v = std::string(trim(*v));
  return v;
}

// The first line that the shape pattern matches as a whole.
std::optional<std::string> first_whole_line(const util::Regex& re, const std::vector<std::string_view>& lines) {
  for (auto line : lines)
    if (re.is_match(line)) return std::string(line);
  return std::nullopt;
}

// Expects lines that are already trimmed. The name may follow the label on its line or stand on
// the next non-empty line; a label line that yields no name is passed over, and the scan goes on
// to the next one.
std::optional<std::string> passenger_from_label_lines(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kLabel = "旅客姓名";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line != kLabel && !line.starts_with("旅客姓名:")) continue;
    bool value_below = line == kLabel || line == "旅客姓名:";
    if (!value_below) {
      std::string_view rest = line;
      while (rest.starts_with(kLabel)) rest.remove_prefix(kLabel.size());
      while (rest.starts_with(':')) rest.remove_prefix(1);
      rest = trim(rest);
      // The ID-number label of the neighbouring cell is not a name, so a line holding only that
      // after the name label counts as empty and the search moves below it.
      if (rest.empty() || rest == "有效身份证件号码") value_below = true;
      else return std::string(rest);
    }
    if (i + 1 >= lines.size()) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    if (j == lines.size()) continue;
    const std::string_view next = lines[j];
    if (next.find("有效身份证件") != std::string_view::npos || next.find("购买方名称") != std::string_view::npos)
      continue;
    if (is_plausible_chinese_name(next)) return std::string(next);
    // The limit is in bytes: six Chinese characters (18 bytes in UTF-8) pass, seven (21 bytes) do
    // not. A colon marks another label and value pair rather than a name.
    if (next.size() <= 20 && next.find(':') == std::string_view::npos) return std::string(next);
  }
  return std::nullopt;
}

// Tries three sources in order: the inline label, the line scan, then the 乘客姓名 label. Each later
// one runs only when those before it gave nothing.
std::optional<std::string> passenger_name(std::string_view text, const std::vector<std::string_view>& lines) {
  if (auto m = KVR_REGEX(kPassengerLabel, R"(旅客姓名[:：]\s*(\S+))").find(text)) {
    const std::string_view v = trim(m->str(1));
    // The pattern's white space also spans line breaks, so the captured word can be the next
    // cell's label instead of a name. Such a capture is dropped and the line scan gets its turn.
    if (!v.empty() && v != "有效身份证件号码" && v.find("购买方") == std::string_view::npos && v != "旅客姓名")
      return std::string(v);
  }
  if (auto v = passenger_from_label_lines(lines)) return v;
  return trimmed_capture(KVR_REGEX(kOcrPassengerLabel, R"(乘客姓名[:：]\s*(\S+))"), text);
}

// An absent value leaves the field as it was, where a plain assignment would clear it.
void set_if(std::optional<std::string>& field, std::optional<std::string> value) {
  if (value) field = std::move(value);
}

}  // namespace

std::optional<std::string> airline_code_from_flight_number(std::string_view flight_number) {
  auto m = KVR_REGEX(kFlightNumberShape, R"(^([A-Z0-9]{2})\d{3,4}$)").find(trim(flight_number));
  if (!m) return std::nullopt;
  return std::string(m->str(1));
}

ParsedFlightTicket parse_standard_flight_einvoice(std::string_view input) {
  const std::string text = collapse_spaces_and_tabs(input);
  std::vector<std::string_view> lines = split_document_lines(text);
  // Only the views are narrowed. They point into `text`, which must stay alive and unchanged while
  // `lines` is in use.
  for (auto& line : lines) line = trim(line);
  logger::log_lazy(logger::Level::Info,
                   [&] { return fmt::format("[PDF提取-机票-standard] 开始解析，共 {} 行", lines.size()); });

  ParsedFlightTicket r;
  set_if(r.invoice_number, capture(KVR_REGEX(kInvoiceNumber, R"(发票号码[:：]\s*(\d{10,30}))"), text));
  set_if(r.invoice_date, capture(KVR_REGEX(kIssueDate, R"(填开日期[:：]\s*(\d{4}-\d{2}-\d{2}))"), text));
  r.passenger_name = passenger_name(text, lines);
  set_if(r.origin, trimmed_capture(KVR_REGEX(kDepartureStation, R"(出发站[:：]\s*([^\n]+))"), text));
  set_if(r.destination, trimmed_capture(KVR_REGEX(kArrivalStation, R"(到达站[:：]\s*([^\n]+))"), text));

  // The lazy first group stops at the first three capitals that end a word: 「自:北京首都PEK」 gives
  // origin 北京首都 and airport PEK, replacing any 出发站 value.
  if (auto m = KVR_REGEX(kDepartureRow, R"(自[:：]\s*(.+?)([A-Z]{3})\b)").find(text)) {
    r.origin = std::string(trim(m->str(1)));
    r.departure_airport = std::string(m->str(2));
  }
  const auto& arrival_row = KVR_REGEX(kArrivalRow, R"(至[:：]\s*(.+?)([A-Z]{3})\b)");
  // All arrivals are kept because the first one fills the destination here and the others become
  // leg notes in the description below.
  const auto arrivals = arrival_row.find_all(text);
  if (!arrivals.empty()) {
    r.destination = std::string(trim(arrivals.front().str(1)));
    r.arrival_airport = std::string(arrivals.front().str(2));
  }

  if (auto m = KVR_REGEX(kFlightLabel, R"(航班号[:：]\s*([A-Z0-9]{4,8}))").find(text)) {
    r.flight_number = std::string(m->str(1));
    // The label accepts four to eight characters, more than the airline shape does. MU53311 is
    // stored as the flight number but yields no airline, which leaves the field to the 承运人 label.
    r.airline = airline_code_from_flight_number(*r.flight_number);
  }
  if (!r.flight_number) {
    if (auto line = first_whole_line(KVR_REGEX(kFlightLine, R"(^([A-Z0-9]{2}\d{3,4})$)"), lines)) {
      // Must come before the move on the next line, which empties `line`. The line shape equals
      // the airline shape, so a code is found here.
      r.airline = airline_code_from_flight_number(*line);
      r.flight_number = std::move(line);
    }
  }
  // This value is the printed carrier text, so `airline` can hold a name as well as a
  // two-character code.
  if (!r.airline) set_if(r.airline, capture(KVR_REGEX(kCarrierLabel, R"(承运人[:：]\s*(\S+))"), text));

  // The label must start a line; otherwise the 日期 at the end of 填开日期 would match and the issue
  // date would pass for the flight date.
  r.departure_date = capture(KVR_REGEX(kDateLabel, R"((?:^|[\n\r])日期[:：]\s*(\d{4}-\d{2}-\d{2}))"), text);
  if (!r.departure_date) r.departure_date = first_whole_line(KVR_REGEX(kDateLine, R"(^\d{4}-\d{2}-\d{2}$)"), lines);
  r.departure_time = capture(KVR_REGEX(kTimeLabel, R"(时间[:：]\s*(\d{1,2}:\d{2}))"), text);
  if (!r.departure_time) r.departure_time = first_whole_line(KVR_REGEX(kTimeLine, R"(^\d{1,2}:\d{2}$)"), lines);
  r.class_ = capture(KVR_REGEX(kSeatClassLabel, R"(座位等级[:：]\s*(\S+))"), text);
  if (!r.class_) r.class_ = first_whole_line(KVR_REGEX(kSeatClassLine, R"(^[A-Z]\d$)"), lines);

  if (auto total = match_field_patterns_in_lines({text})) {
    r.total_amount = std::move(total);
    r.currency = "CNY";
  }
  r.ticket_number = eticket_number_in_text(text);
  set_if(r.description, trimmed_capture(KVR_REGEX(kIssuingUnit, R"(填开单位[:：]\s*([^\n]+))"), text));
  // With no issue date printed, the flight date stands in; if both are missing, the field stays
  // absent.
  if (!r.invoice_date) r.invoice_date = r.departure_date;
  if (!r.currency) r.currency = "CNY";

  if (arrivals.size() >= 2) {
    std::string legs;
    // Starts at the second arrival, since the first is already the destination. Three arrivals
    // give two notes, numbered 段2 and 段3 and joined by "; ".
    for (std::size_t k = 1; k < arrivals.size(); ++k) {
      if (k > 1) legs += "; ";
      legs += fmt::format("段{}: {} {}", k + 1, arrivals[k].str(1), arrivals[k].str(2));
    }
    if (!r.description || r.description->empty()) r.description = std::move(legs);
    else r.description = *r.description + " | " + legs;
  }

  logger::log_lazy(logger::Level::Info, [&] {
    using hotel_stay::debug_optional_text;
    return fmt::format(
        "[PDF提取-机票-standard] 解析完成: passenger={}, origin={}, destination={}, flight={}, ticket_number={}, "
        "total={}",
        debug_optional_text(r.passenger_name), debug_optional_text(r.origin), debug_optional_text(r.destination),
        debug_optional_text(r.flight_number), debug_optional_text(r.ticket_number),
        debug_optional_text(r.total_amount));
  });
  return r;
}

}  // namespace kvr::pdf_extractor
