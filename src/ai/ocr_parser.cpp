/*
 * Reads loose fields out of OCR text by searching it with regular expressions in a fixed order and
 * keeping what the first matching one captures. parse_ocr_text_fields takes the date from
 * match_first_pattern, which hands day-first captures to normalize_short_date, then finds the
 * amount and both cities. The fields are independent: one that is not found stays empty and does
 * not stop the others. Results are text copied out of the input, and digits that look like a date
 * are not checked against the calendar.
 */
#include "ai/ocr_parser.h"

#include "util/regex.h"

#include <vector>

namespace kvr::ai {
namespace {

#define OCR_RE(name, pattern) KVR_REGEX_EX(#name " 正则表达式编译失败", pattern, {})
#define OCR_LIST_RE(name, pattern) KVR_REGEX_EX(#name " 编译失败", pattern, {})

std::optional<std::string> group1(const util::Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->str(1));
}

std::string two_digits(std::string_view s) { return s.size() == 1 ? "0" + std::string(s) : std::string(s); }

}  // namespace

std::string normalize_short_date(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final part. The
  // size test comes first, which keeps text[i] from being read there.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '/') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3) return std::string(text);
  std::string year(parts[2]);
  // A two-digit year on a ticket is this century's.
  if (year.size() == 2) year = "20" + year;
  return year + "-" + std::string(parts[1]) + "-" + std::string(parts[0]);
}

std::optional<std::string> match_first_pattern(std::string_view text) {
  if (auto m = OCR_RE(DATE_YYYY_MM_DD, R"((\d{4})-(\d{2})-(\d{2}))").find(text))
    return std::string(m->str(1)) + "-" + std::string(m->str(2)) + "-" + std::string(m->str(3));
  if (auto m = OCR_RE(DATE_YYYY_MM_DD_SLASH, R"((\d{4})/(\d{2})/(\d{2}))").find(text))
    return std::string(m->str(1)) + "-" + std::string(m->str(2)) + "-" + std::string(m->str(3));
  if (auto m = OCR_RE(DATE_CN_FULL, R"((\d{4})年(\d{1,2})月(\d{1,2})日)").find(text))
    return std::string(m->str(1)) + "-" + two_digits(m->str(2)) + "-" + two_digits(m->str(3));
  // 日期 is also the tail of the two longer labels, so it goes last: otherwise a plain 日期 earlier in
  // the text could win over the invoice date.
  for (const util::Regex* re :
       {&OCR_LIST_RE(DATE_FIELD_INVOICE, R"(发票日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))"),
        &OCR_LIST_RE(DATE_FIELD_INVOICE_DATE, R"(开票日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))"),
        &OCR_LIST_RE(DATE_FIELD_DATE, R"(日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))")}) {
    if (auto v = group1(*re, text)) return normalize_short_date(*v);
  }
  // Dates with two equal separators have already returned above, so this catches mixed ones:
  // "2024-03/05" becomes 2024-03-05.
  if (auto v = group1(OCR_LIST_RE(DATE_PATTERN_1, R"((\d{4}[-/]\d{2}[-/]\d{2}))"), text)) {
    for (char& c : *v)
      if (c == '/') c = '-';
    return v;
  }
  return std::nullopt;
}

OcrTextFields parse_ocr_text_fields(std::string_view text) {
  OcrTextFields f;
  f.date = match_first_pattern(text);
  auto first = [&](std::initializer_list<const util::Regex*> list) -> std::optional<std::string> {
    for (const util::Regex* re : list)
      if (auto v = group1(*re, text)) return v;
    return std::nullopt;
  };
  // A thousands separator belongs to the number: "¥1,234.50" is 1234.50.
  if (auto m = OCR_RE(AMOUNT_YUAN, R"(¥\s*(\d{1,3}(?:,\d{3})+(?:\.\d{1,2})?|\d+(?:\.\d{1,2})?))").find(text)) {
    // "¥1234.5" has no comma group, so the second alternative of the pattern takes it whole.
    std::string v;
    for (char c : m->str(1))
      if (c != ',') v.push_back(c);
    f.amount = std::move(v);
  } else {
    f.amount = first({&OCR_RE(AMOUNT_YUAN_SUFFIX, R"((\d+(\.\d{1,2})?)\s*元)"),
                      &OCR_RE(AMOUNT_FIELD, R"(金额\s*[：:]\s*(\d+(\.\d{1,2})?))"),
                      &OCR_RE(AMOUNT_TOTAL, R"(合计\s*[：:]\s*(\d+(\.\d{1,2})?))")});
  }
  // A value runs to the next whitespace. "出发地：" cannot match the second pattern, because 地 stands
  // before the colon.
  f.departure_city = first({&OCR_RE(DEPARTURE_CITY_1, R"(出发地[：:]\s*([^\s]+))"),
                            &OCR_RE(DEPARTURE_CITY_2, R"(出发\s*[：:]\s*([^\s]+))"),
                            &OCR_RE(DEPARTURE_CITY_3, R"(From\s*[：:]\s*([^\s]+))")});
  f.arrival_city = first({&OCR_RE(ARRIVAL_CITY_1, R"(目的地[：:]\s*([^\s]+))"),
                          &OCR_RE(ARRIVAL_CITY_2, R"(到达\s*[：:]\s*([^\s]+))"),
                          &OCR_RE(ARRIVAL_CITY_3, R"(To\s*[：:]\s*([^\s]+))")});
  return f;
}

}  // namespace kvr::ai
