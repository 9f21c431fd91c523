/*
 * Shared helpers for flight records and the text they come from. One group judges whether a record
 * is good enough and merges two of them; another picks totals, ticket numbers and flight numbers
 * out of raw text. Flights are written as number, slash and day both from free text and from a
 * table row, so the two can be compared as strings. The word splitter underlies the flight search
 * and returns views into its input.
 */
#include "pdf_extractor/flight_record.h"

#include "date_utils/day_month.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>

namespace kvr::pdf_extractor {

// A value of white space alone counts as missing, just like an unset one.
bool flight_field_filled(const std::optional<std::string>& field) {
  return field && !util::text::trim(*field).empty();
}

// Usable means a passenger name with at least one of origin, destination or flight number, or else
// a ticket number together with a total. A name alone, or an amount alone, is not enough.
bool flight_record_is_usable(const ParsedFlightTicket& r) {
  if (flight_field_filled(r.passenger_name) &&
      (flight_field_filled(r.origin) || flight_field_filled(r.destination) || flight_field_filled(r.flight_number)))
    return true;
  return flight_field_filled(r.ticket_number) && flight_field_filled(r.total_amount);
}

void fill_missing_flight_fields(ParsedFlightTicket& target, const ParsedFlightTicket& source) {
  using F = std::optional<std::string> ParsedFlightTicket::*;
  // Only the fields listed here are merged, so a new record field needs an entry to be carried
  // over. The array size must be raised with it.
  static constexpr std::array<F, 18> kFields = {
      &ParsedFlightTicket::invoice_number,    &ParsedFlightTicket::invoice_date,
      &ParsedFlightTicket::passenger_name,    &ParsedFlightTicket::origin,
      &ParsedFlightTicket::destination,       &ParsedFlightTicket::departure_airport,
      &ParsedFlightTicket::arrival_airport,   &ParsedFlightTicket::flight_number,
      &ParsedFlightTicket::airline,           &ParsedFlightTicket::departure_date,
      &ParsedFlightTicket::departure_time,    &ParsedFlightTicket::arrival_date,
      &ParsedFlightTicket::arrival_time,      &ParsedFlightTicket::ticket_number,
      &ParsedFlightTicket::class_,            &ParsedFlightTicket::total_amount,
      &ParsedFlightTicket::currency,          &ParsedFlightTicket::description,
  };
  for (F f : kFields) {
    // A blank target value is replaced, a filled one is never overwritten, and a blank source
    // value is never copied.
    if (!flight_field_filled(target.*f) && flight_field_filled(source.*f)) target.*f = source.*f;
  }
}

namespace {

using util::Regex;

// The order of the groups is their priority, and within a group the earlier pattern wins. The
// expressions are static because the groups hold pointers to them, and so they are built once, on
// the first call.
const std::vector<std::vector<const Regex*>>& total_pattern_groups() {
  static const Regex g1a("合计CNY", R"(合计[:：]?\s*CNY\s*([\d,.]+))", {.case_insensitive = true});
  static const Regex g1b("合计换行CNY", R"(合计\s*(?:\n\s*)?CNY\s*([\d,.]+))", {.multiline = true});
  // The lookbehind keeps this pattern off 价税合计: "合计: ¥500" gives 500, "价税合计: ¥500" gives nothing
  // here.
  static const Regex g1c("合计金额", R"((?<!价税)合计(?:金额)?[:：]\s*[¥￥]?\s*([\d,.]+))");
  static const Regex g1d("合计", R"((?<!价税)合计[:：]\s*([\d,.]+))");
  static const Regex g2a("总计", R"(总计[:：]\s*[¥￥]?\s*([\d,.]+))", {.case_insensitive = true});
  static const Regex g2b("总金额", R"(总金额[:：]\s*[¥￥]?\s*([\d,.]+))");
  static const Regex g2c("Total", R"(Total[:：]\s*CNY\s*([\d,.]+))", {.case_insensitive = true});
  static const Regex g2d("GrandTotal", R"(Grand\s+Total[:：]\s*CNY\s*([\d,.]+))", {.case_insensitive = true});
  static const Regex g2e("AmountReceived", R"(Amount\s+Received[:：]\s*CNY\s*([\d,.]+))", {.case_insensitive = true});
  static const Regex g3a("票价", R"(票价[:：]\s*[¥￥]?\s*([\d,.]+))");
  static const std::vector<std::vector<const Regex*>> groups = {
      {&g1a, &g1b, &g1c, &g1d}, {&g2a, &g2b, &g2c, &g2d, &g2e}, {&g3a}};
  return groups;
}

}  // namespace

std::optional<std::string> match_field_patterns_in_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> normalised;
  normalised.reserve(texts.size());
  for (const auto& t : texts) {
    if (!util::text::trim(t).empty()) normalised.push_back(collapse_spaces_and_tabs(t));
  }
  // Groups are the outer loop, so a stronger label in a later text beats a weaker one in an
  // earlier text: with "总计: 900" followed by "合计: 800" the result is 800.
  for (const auto& group : total_pattern_groups()) {
    for (const auto& text : normalised) {
      for (const Regex* re : group) {
        auto m = re->find(text);
        if (!m || m->str(1).empty()) continue;
        std::string amount;
        // Thousands commas are dropped: "1,234.50" becomes "1234.50".
        for (char ch : m->str(1))
          if (ch != ',') amount.push_back(ch);
        return std::string(util::text::trim(amount));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> eticket_number_in_text(std::string_view text) {
  auto m = KVR_REGEX(kTicketNumber, R"(电子客票号码[:：]\s*(\d+))").find(text);
  if (!m) return std::nullopt;
  const std::string_view v = util::text::trim(m->str(1));
  // The digits are checked again as ASCII, whatever else the pattern's digit class may accept, and
  // a run of more than 19 is refused whole, not shortened.
  bool ascii_digits = !v.empty() && v.size() <= 19;
  for (char c : v) ascii_digits = ascii_digits && c >= '0' && c <= '9';
  if (!ascii_digits) return std::nullopt;
  return std::string(m->str(1));
}

namespace {

bool flight_code_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool flight_code_digit(char c) { return c >= '0' && c <= '9'; }
bool flight_code_char(char c) { return flight_code_capital(c) || flight_code_digit(c); }

// An airline's two-character code: capitals, or a capital and a digit.
bool is_airline_code(std::string_view s) {
  // "MU" and "3U" pass, while "12" fails for want of a capital, so a plain number is not taken for
  // an airline.
  return s.size() == 2 && flight_code_char(s[0]) && flight_code_char(s[1]) &&
         (flight_code_capital(s[0]) || flight_code_capital(s[1]));
}

bool is_flight_digits(std::string_view s) {
  return (s.size() == 3 || s.size() == 4) && std::all_of(s.begin(), s.end(), flight_code_digit);
}

// The flight number a word (and the word after it) spells, and how many
// words it takes.
std::optional<std::pair<std::string, std::size_t>> flight_number_at(const std::vector<std::string_view>& words,
                                                                     std::size_t i) {
  // Reads words[i] directly, so i must be in range. "MU5101" is one word and "MU 5101" two; both
  // give "MU5101", and the returned count tells the caller how far to advance. Five characters are
  // the least for the joined form: two of code and three digits.
  const std::string_view w = words[i];
  if (w.size() >= 5 && is_airline_code(w.substr(0, 2)) && is_flight_digits(w.substr(2)))
    return std::pair{std::string(w), std::size_t{1}};
  if (is_airline_code(w) && i + 1 < words.size() && is_flight_digits(words[i + 1]))
    return std::pair{std::string(w) + std::string(words[i + 1]), std::size_t{2}};
  return std::nullopt;
}

}  // namespace

// Reports a flight only when a date follows its number closely on the same line; a number without
// one is dropped. Duplicates are kept, in the order of the text.
std::vector<std::string> flights_in_text(std::string_view text) {
  std::vector<std::string> flights;
  for (const std::string_view line : split_document_lines(text)) {
    const std::vector<std::string_view> words = split_white_space_words(line);
    for (std::size_t i = 0; i < words.size();) {
      const auto number = flight_number_at(words, i);
      if (!number) {
        ++i;
        continue;
      }
      i += number->second;
      // Looks at no more than three words after the number, which leaves room for a class or a
      // route in between. With a date found, scanning resumes behind it; otherwise it resumes
      // right after the number, so the words just looked at can still start a flight.
      for (std::size_t k = i; k < words.size() && k < i + 3; ++k)
        if (auto day = date_utils::document_month_day(words[k])) {
          flights.push_back(number->first + "/" + *day);
          i = k + 1;
          break;
        }
    }
  }
  return flights;
}

// Builds the same "number/day" text as flights_in_text from the two cells of a row, or nothing
// when either cell cannot be read.
std::optional<std::string> flight_of_row(std::string_view flight_number, std::string_view departure_date) {
  const std::vector<std::string_view> words = split_white_space_words(flight_number);
  if (words.empty()) return std::nullopt;
  const auto number = flight_number_at(words, 0);
  // The number must use up the whole cell: "MU 5101" is accepted, "MU 5101 Y" is not.
  if (!number || number->second != words.size()) return std::nullopt;
  auto day = date_utils::document_month_day(departure_date);
  if (!day) return std::nullopt;
  return number->first + "/" + *day;
}

bool first_word_is_route_marker(const std::vector<std::string_view>& words) {
  if (words.empty()) return false;
  static constexpr std::array<std::string_view, 7> kMarkers = {"VIA", "EXTRA", "1.", "2.", "3.", "STOP", "DIRECT"};
  // Folds ASCII letters only, so "via" equals "VIA". The length must match as well, so "VIA:" is
  // no marker.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view m : kMarkers) {
    if (m.size() != words[0].size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) same = lower(m[i]) == lower(words[0][i]);
    if (same) return true;
  }
  return false;
}

// The views point into text, which must outlive the result. Runs of white space produce no empty
// words, and blank input gives an empty list.
std::vector<std::string_view> split_white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = std::string_view::npos;
  while (i < text.size()) {
    // The decoder moves i past the character, so its start is kept to end the word before the
    // blank.
    const std::size_t at = i;
    const auto cp = util::utf8::decode(text, i);
    // An invalid byte is not blank and stays part of its word.
    const bool blank = cp && util::text::is_white_space(*cp);
    if (blank) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that reaches the end of the text has no blank after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace kvr::pdf_extractor
