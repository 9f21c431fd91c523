/*
 * Gathers the text a page shows by running regular expressions over its content bytes instead of
 * interpreting the drawing operators. Each page goes through content_stream_page_text, which
 * cleans every string with filtered, and when the result is too short but the page has coded
 * fields, coded_text replaces it. Pages are handled independently, so one that throws costs only
 * its own text.
 */
#include "pdf_extractor/content_stream.h"

#include "pdf_extractor/pdf_module.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <exception>

namespace kvr::pdf_extractor {
namespace {

// Printable ASCII, white space, or U+4E00 and above; counts when over one byte.
std::string filtered(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const auto c = util::utf8::decode(s, i);
    const char32_t cp = c.value_or(util::utf8::kReplacement);
    // Full-width forms such as U+FF1A lie above U+4E00 and stay, while the ideographic full stop
    // U+3002 lies below it and is dropped.
    if ((cp >= 0x21 && cp <= 0x7E) || util::text::is_white_space(cp) || cp >= 0x4E00) {
      if (c)
        out.append(s.substr(start, i - start));
      else
        util::utf8::append(out, cp);
    }
  }
  return out;
}

struct CodedField {
  std::string_view key;
  const util::Regex* pattern;
  std::string_view label;
};

// Takes the first match of each field and writes the lines in table order, whatever their order on
// the page. A value ends at white space or the letter c, so "F#:1234c" gives "水单号: 1234"; the QHC
// value ends at c or "]" instead and may hold spaces.
std::string coded_text(std::string_view content) {
  const CodedField fields[] = {
      {"F#:", &KVR_REGEX(kCsFolio, R"(F#:([^c\s]+))"), "水单号: "},
      {"NL:", &KVR_REGEX(kCsRoom, R"(NL:([^c\s]+))"), "房号: "},
      {"FA:", &KVR_REGEX(kCsArrive, R"(FA:([^c\s]+))"), "入住日期: "},
      {"FC:", &KVR_REGEX(kCsDepart, R"(FC:([^c\s]+))"), "离店日期: "},
      {"BHC:", &KVR_REGEX(kCsBhc, R"(BHC:([^c\s]+))"), "房间号: "},
      {"E#:", &KVR_REGEX(kCsGuests, R"(E#:([^c\s]+))"), "客人数量: "},
      {"OP:", &KVR_REGEX(kCsOperator, R"(OP:([^c\s]+))"), "操作员: "},
      {"DK:", &KVR_REGEX(kCsDiscount, R"(DK:([^c\s]+))"), "折扣码: "},
      {"GB:", &KVR_REGEX(kCsHotelCode, R"(GB:([^c\s]+))"), "酒店代码: "},
      {"QHC:", &KVR_REGEX(kCsHotelName, R"(QHC:([^c\]]+))"), "酒店名称: "},
  };
  std::string out;
  for (const auto& f : fields) {
    if (auto m = f.pattern->find(content)) {
      out.append(f.label);
      out.append(m->str(1));
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace

std::string content_stream_page_text(std::string_view raw) {
  const std::string content = util::utf8::to_valid(raw);
  std::string text;
  for (const auto& m : KVR_REGEX(kCsTj, R"(\(([^)]+)\)\s*Tj)").find_all(content)) {
    std::string s = filtered(m.str(1));
    if (s.size() > 1) {
      text += s;
      text += ' ';
    }
  }
  // The pieces of an array are joined without a space, because a word is often split there for
  // kerning: "[(Ro) -20 (om)] TJ" gives "Room". All array text follows all the Tj strings,
  // whatever their order on the page.
  const auto& inner = KVR_REGEX(kCsArrayString, R"(\(([^)]+)\))");
  for (const auto& m : KVR_REGEX(kCsTJ, R"(\[([^\]]+)\]\s*TJ)").find_all(content)) {
    for (const auto& part : inner.find_all(m.str(1))) {
      std::string s = filtered(part.str(1));
      if (s.size() > 1) text += s;
    }
  }
  // The limit counts bytes, so 49 is about sixteen Chinese characters. The short text is discarded
  // here, not put before the coded lines.
  if (text.size() <= 49 && content.find("F#:") != std::string::npos) return coded_text(content);
  return text;
}

std::string extract_content_stream_text(std::string_view pdf_bytes) {
  std::string out;
  const PdfModule* m = pdf_module();
  if (m == nullptr) return out;
  for (const auto& raw : m->page_contents(pdf_bytes)) {
    try {
      // The page text is complete before it is appended, so an exception leaves no half page in
      // the output.
      out += content_stream_page_text(raw);
      out += '\n';
    } catch (const std::exception&) {
      // An unreadable page is skipped; the others still count.
    }
  }
  return out;
}

}  // namespace kvr::pdf_extractor
