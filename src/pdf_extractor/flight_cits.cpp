/*
 * Turns the agency invoice text into a flight record in one pass per field, over lines split once
 * at the start. Labelled values come from the first line that matches their pattern; the passenger
 * name and the leg have no label and are found by their position and shape. The leg must be read
 * before its dates are completed and its airport codes turned into cities, since both later steps
 * rewrite the fields it filled. A field that nothing matches stays unset.
 */
#include "pdf_extractor/flight_cits.h"

#include "city_mapping/airports.h"
#include "date_utils/day_month.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_record.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace kvr::pdf_extractor {

namespace {

using Lines = std::vector<std::string_view>;
using util::text::trim;

void debug(std::string_view message) { logger::debug(message); }

// First-line rule: the first line holding a match gives capture 1.
std::optional<std::string> first_line_capture(const util::Regex& re, const Lines& lines, std::size_t group = 1) {
  // Group 0 returns the whole match, which the ticket number uses because its pattern has no
  // capture.
  for (auto line : lines)
    if (auto m = re.find(line)) return std::string(m->str(group));
  return std::nullopt;
}

// Every character satisfies `ok`; invalid UTF-8 never does.
template <class Pred>
bool all_chars(std::string_view s, Pred ok) {
  // The decoder moves i past the character it reads. An empty string passes, so callers that need
  // content must test for it themselves.
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = util::utf8::decode(s, i);
    if (!cp || !ok(*cp)) return false;
  }
  return true;
}

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

// Unlike all_chars, this skips invalid bytes and goes on looking. Chinese characters have the
// Unicode alphabetic property too, so "4月12日" counts as having a letter.
bool has_alphabetic(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = util::utf8::decode(s, i);
    if (cp && is_alphabetic(*cp)) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The stages run from the strongest evidence to the weakest, and the first hit returns. Stage C
// accepts nearly any short line of letters, so running it earlier would let a stray word win over
// a name printed beside its ticket number.
std::optional<std::string> passenger_name(const Lines& lines) {
  // Stage A: the line after an itinerary line ("1. ... Air").
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view t = trim(lines[i]);
    if (!t.starts_with("1.") || (!contains(t, "Air") && !contains(t, "air"))) continue;
    const std::string_view next = trim(lines[i + 1]);
    // The capture keeps all words before the ticket number: "SURNAME/GIVEN MR 781-123" gives
    // "SURNAME/GIVEN MR". The form without a ticket number, below, keeps just the first word.
    if (auto m = KVR_REGEX(kCitsNameTicket, R"(^([A-Za-z/\s]+)\s+(781-\d+))").find(next)) {
      const std::string_view name = trim(m->str(1));
      if (!name.empty()) {
        debug(fmt::format("[PDF提取-机票] 提取到乘客姓名(CITS格式): {}", name));
        return std::string(name);
      }
    }
    // These lines follow an itinerary line when no name is printed there. They are passed over,
    // and the search continues with the next itinerary line.
    if (!next.starts_with("781-") && !next.starts_with("Tkt/") && !contains(next, "Transaction")) {
      const auto words = split_white_space_words(next);
      if (!words.empty() && all_chars(words[0], [](char32_t c) { return c == U'/' || is_alphabetic(c); })) {
        debug(fmt::format("[PDF提取-机票] 提取到乘客姓名(标准格式): {}", words[0]));
        return std::string(words[0]);
      }
    }
  }
  // Stage B: SURNAME/GIVEN beside a ticket number anywhere.
  for (auto line : lines) {
    if (auto m = KVR_REGEX(kCitsSlashName, R"(^([A-Za-z]+/[A-Za-z]+)\s+781-\d+)").find(trim(line))) {
      debug(fmt::format("[PDF提取-机票] 从其他位置提取到乘客姓名(CITS格式): {}", m->str(1)));
      return std::string(m->str(1));
    }
  }
  // Stage C: the first line that looks like a name and is no heading.
  static constexpr std::array<std::string_view, 4> kNonNameWords = {"COPY", "INVOICE", "ACCOUNTS", "DESCRIPTION"};
  for (auto line : lines) {
    const std::string_view t = trim(line);
    // The limits are in bytes: 19 allows nineteen Latin letters but just six Chinese characters of
    // three bytes each.
    if (t.size() < 2 || t.size() > 19 || contains(t, ":") || contains(t, "-")) continue;
    if (!all_chars(t, [](char32_t c) { return (c < '0' || c > '9') && (is_alphabetic(c) || util::text::is_white_space(c)); }))
      continue;
    // The whole line is compared in capitals, so "Invoice" is rejected as a heading just like
    // "INVOICE".
    const std::string upper = util::text::to_upper(t);
    bool heading = false;
    for (auto w : kNonNameWords) heading = heading || upper == w;
    if (heading) continue;
    debug(fmt::format("[PDF提取-机票] 从其他位置提取到乘客姓名: {}", t));
    return std::string(t);
  }
  return std::nullopt;
}

std::string shown(const std::optional<std::string>& v) { return v.value_or(""); }

void log_leg(std::string_view form, const ParsedFlightTicket& r) {
  debug(fmt::format("[PDF提取-机票] 提取到航班信息({}): 出发地={}, 目的地={}, 出发日期={}, 出发时间={}, 到达日期={}, "
                    "到达时间={}, 航空公司={}, 航班号={}, 舱位={}",
                    form, shown(r.origin), shown(r.destination), shown(r.departure_date), shown(r.departure_time),
                    shown(r.arrival_date), shown(r.arrival_time), shown(r.airline), shown(r.flight_number),
                    shown(r.class_)));
}

std::optional<std::string> word_at(const std::vector<std::string_view>& words, std::size_t i) {
  if (i < words.size()) return std::string(words[i]);
  return std::nullopt;
}

// Empty parts are kept, so the count of parts is one more than the count of slashes: "12MAR/0800"
// gives two, "12MAR" one, and "12MAR/" two with the second empty. The caller relies on this to
// demand exactly one slash.
std::vector<std::string_view> split_slash(std::string_view w) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = w.find('/', start);
    parts.push_back(w.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Layout A: date and time joined by "/" ("12MAR/0800 12MAR/1015 MU 5101 Y").
bool read_leg_joined(const std::vector<std::string_view>& words, ParsedFlightTicket& r) {
  // The first word with both a slash and a letter anchors the row, and the other columns are
  // counted from it. Asking for a letter passes over purely numeric words such as "03/12".
  std::size_t i = 0;
  while (i < words.size() && !(contains(words[i], "/") && has_alphabetic(words[i]))) ++i;
  if (i + 1 >= words.size()) return false;
  const auto dep = split_slash(words[i]);
  const auto arr = split_slash(words[i + 1]);
  // Nothing has been written to the record up to here, so a refused row leaves it untouched for
  // the column layout that is tried next.
  if (dep.size() != 2 || arr.size() != 2) return false;
  r.departure_date = std::string(dep[0]);
  r.departure_time = std::string(dep[1]);
  r.arrival_date = std::string(arr[0]);
  r.arrival_time = std::string(arr[1]);
  r.airline = word_at(words, i + 2);
  r.flight_number = word_at(words, i + 3);
  r.class_ = word_at(words, i + 4);
  // In "PEK SHA 12MAR/0800 12MAR/1015 MU 5101 Y" the anchor is word 2 and the route is words 0 and
  // 1. With "1." in front the anchor is word 3, the marker is skipped, and the route is words 1
  // and 2. When fewer than two words precede the anchor, the route stays unset.
  if (i == 2) {
    r.origin = std::string(words[0]);
    r.destination = std::string(words[1]);
  } else if (i >= 3) {
    const std::size_t first = first_word_is_route_marker(words) ? 1 : 0;
    r.origin = std::string(words[first]);
    r.destination = std::string(words[first + 1]);
  }
  // The airport fields copy the route now, while it still holds the printed codes;
  // airports_to_cities later rewrites origin and destination alone.
  r.departure_airport = r.origin;
  r.arrival_airport = r.destination;
  log_leg("CITS格式", r);
  return true;
}

bool four_ascii_digits(std::string_view w) {
  return w.size() == 4 && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Layout B: columns ("PEK SHA 12MAR 0800 12MAR 1015 MU 5101 Y").
bool read_leg_columns(const std::vector<std::string_view>& words, ParsedFlightTicket& r) {
  // The size test comes first because the other tests and the copies below index words 0 to 6
  // directly. Flight number and class may be missing, so they go through word_at. The dates need a
  // letter and the times exactly four digits, which keeps other long rows out.
  if (words.size() < 7 || !has_alphabetic(words[2]) || !has_alphabetic(words[4]) || !four_ascii_digits(words[3]) ||
      !four_ascii_digits(words[5]))
    return false;
  r.origin = std::string(words[0]);
  r.destination = std::string(words[1]);
  r.departure_date = std::string(words[2]);
  r.departure_time = std::string(words[3]);
  r.arrival_date = std::string(words[4]);
  r.arrival_time = std::string(words[5]);
  r.airline = std::string(words[6]);
  r.flight_number = word_at(words, 7);
  r.class_ = word_at(words, 8);
  r.departure_airport = r.origin;
  r.arrival_airport = r.destination;
  log_leg("标准格式", r);
  return true;
}

// Reads rows only after the Origin/Destination header and stops at the first one that either
// layout accepts, so later legs of a longer journey are not recorded. Reaching "Tax Detail:" ends
// the search with the leg fields unset.
void read_first_leg(const Lines& lines, ParsedFlightTicket& r) {
  bool in_section = false;
  for (auto line : lines) {
    const std::string_view t = trim(line);
    if (t.starts_with("Origin") && contains(t, "Destination")) {
      in_section = true;
      continue;
    }
    if (!in_section || t.empty()) continue;
    if (t.starts_with("Tax Detail:")) return;
    const auto words = split_white_space_words(t);
    // Five words are the least a full joined row needs: two places, two date/time pairs and the
    // airline.
    if (words.size() < 5) continue;
    if (read_leg_joined(words, r) || read_leg_columns(words, r)) return;
  }
}

// The date the invoice stands in: the full date of its Date: line, else the
// first full date anywhere in the text.
std::optional<std::chrono::year_month_day> document_date(const Lines& lines) {
  const auto first_full_date = [](std::string_view line) -> std::optional<std::chrono::year_month_day> {
    for (std::string_view word : split_white_space_words(line)) {
      // The label may be glued to its value: "Date:2025/04/15" is read as "2025/04/15".
      if (word.starts_with("Date:")) word.remove_prefix(std::string_view("Date:").size());
      if (auto day = date_utils::read_full_date(word)) return day;
    }
    return std::nullopt;
  };
  // Reading starts at the label, so a date printed before it on the same line is not taken here. A
  // "Date:" line without a full date does not end the search; the next such line is tried.
  for (auto line : lines)
    if (contains(line, "Date:"))
      if (auto day = first_full_date(line.substr(line.find("Date:")))) return day;
  for (auto line : lines)
    if (auto day = first_full_date(line)) return day;
  return std::nullopt;
}

// The leg's dates are printed as day and month (15APR, 15APR2025): they take
// their own year, else the document's, or stay as printed when neither gives one.
void complete_leg_dates(const Lines& lines, ParsedFlightTicket& r) {
  // Without a leg date there is nothing to complete, and the scan for the document's date is
  // saved.
  if (!r.departure_date && !r.arrival_date) return;
  const auto day = document_date(lines);
  // The pointers let one loop rewrite both fields in place. Each is completed on its own, so one
  // may change while the other stays as printed.
  for (std::optional<std::string>* field : {&r.departure_date, &r.arrival_date}) {
    if (!*field) continue;
    if (auto full = date_utils::day_month_in_document(**field, day)) {
      debug(fmt::format("[PDF提取-机票] 航段日期按单据年份补全: {} -> {}", **field, *full));
      *field = std::move(full);
    }
  }
}

// An airport code is written as its city; the airport fields keep the code.
void airports_to_cities(ParsedFlightTicket& r) {
  for (std::optional<std::string>* field : {&r.origin, &r.destination}) {
    if (!*field) continue;
    // A value the lookup does not know as a code, such as a city name already written out, is left
    // as it is.
    if (auto city = city_mapping::airport_code_city(**field)) *field = std::string(*city);
  }
}

}  // namespace

ParsedFlightTicket parse_cits_flight_itinerary(std::string_view text) {
  const Lines lines = split_document_lines(text);
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("[PDF提取-机票] 开始解析，共 {} 行文本", lines.size()); });
  ParsedFlightTicket r;
  // Stores and logs a value if there is one. A missing value leaves the field alone, so the
  // callers need no test of their own.
  const auto found = [&](std::optional<std::string>& field, std::optional<std::string> value, std::string_view label) {
    if (!value) return;
    field = std::move(value);
    debug(fmt::format("[PDF提取-机票] 提取到{}: {}", label, *field));
  };
  found(r.invoice_number, first_line_capture(KVR_REGEX(kCitsInvoiceNo, R"(No\.\s*([A-Z0-9]+))"), lines), "发票号码");
  found(r.invoice_date, first_line_capture(KVR_REGEX(kCitsDate, R"(Date:\s*([0-9/]+))"), lines), "发票日期");
  // Assigned directly and not through found, because passenger_name logs its own result together
  // with the stage that produced it.
  r.passenger_name = passenger_name(lines);
  read_first_leg(lines, r);
  complete_leg_dates(lines, r);
  airports_to_cities(r);
  found(r.ticket_number, first_line_capture(KVR_REGEX(kCitsTicket, R"(781-\d+)"), lines, 0), "票号");
  found(r.ta_number, first_line_capture(KVR_REGEX(kCitsTaNo, R"(TA\s*NO:\s*(\d+))"), lines), "TA号");
  {
    const auto& charge = KVR_REGEX(kCitsDeptCharge, R"(DEPT\s*CODE:\s*charge\s*to\s*(\d+))");
    const auto& plain = KVR_REGEX(kCitsDeptCode, R"(DEPT\s*CODE:\s*(\d+))");
    // Both forms are tried on a line before moving to the next, so the topmost line with either
    // one decides. "DEPT CODE: charge to 4567" and "DEPT CODE: 4567" both give 4567.
    for (auto line : lines) {
      auto m = charge.find(line);
      if (!m) m = plain.find(line);
      if (!m) continue;
      found(r.dept_code, std::string(m->str(1)), "部门代码");
      break;
    }
  }
  // The capture runs to the end of the line, so trailing blanks have to be trimmed off.
  auto cc = first_line_capture(KVR_REGEX(kCitsCcCode, R"(CC\s*CODE:\s*(.+))"), lines);
  if (cc) cc = std::string(trim(*cc));
  found(r.cc_code, std::move(cc), "CC代码");
  found(r.emp_no, first_line_capture(KVR_REGEX(kCitsEmpNo, R"(EMP\s*NO:\s*(\d+))"), lines), "员工号");
  // The capture stops at the first character that is neither a letter nor white space, and may
  // therefore end in blanks.
  auto sales = first_line_capture(KVR_REGEX(kCitsSales, R"(Sales\s*([A-Za-z\s]+))"), lines);
  if (sales) sales = std::string(trim(*sales));
  found(r.sales_person, std::move(sales), "销售人员");

  // The amount must have two decimals and keeps its thousands commas: "Total: CNY 1,234.50" gives
  // "1,234.50". The received amount is consulted only when no line matches the total.
  if (auto total = first_line_capture(KVR_REGEX(kCitsTotal, R"(Total:\s*CNY\s*([\d,]+\.\d{2}))"), lines)) {
    debug(fmt::format("[PDF提取-机票] 提取到总金额: {}, 币种: CNY", *total));
    r.total_amount = std::move(total);
  } else if (auto received = first_line_capture(
                 KVR_REGEX(kCitsReceived, R"(Amount\s+Received:\s*CNY\s*([\d,]+\.\d{2}))"), lines)) {
    debug(fmt::format("[PDF提取-机票] 从Amount Received提取到总金额: {}, 币种: CNY", *received));
    r.total_amount = std::move(received);
  }
  // Both patterns above require the literal CNY, so an amount found by either one settles the
  // currency.
  if (r.total_amount) r.currency = "CNY";

  for (auto line : lines) {
    // The whole trimmed line must equal one of the two phrases; a longer line containing one is
    // not taken.
    const std::string_view t = trim(line);
    if (t == "Online Dom Air" || t == "Online Intl Air") {
      found(r.description, std::string(t), "描述");
      break;
    }
  }
  return r;
}

}  // namespace kvr::pdf_extractor
