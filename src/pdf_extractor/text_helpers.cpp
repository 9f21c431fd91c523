/*
 * Rewrites and cuts UTF-8 document text by bytes and patterns, keeping no state between calls. The
 * two normalising functions return new strings, while the line splitter returns views into the
 * caller's buffer, so that text must outlive the lines.
 */
#include "pdf_extractor/text_helpers.h"

#include "util/regex.h"
#include "util/text.h"

namespace kvr::pdf_extractor {

std::string collapse_spaces_and_tabs(std::string_view text) {
  std::string colons;
  colons.reserve(text.size());
  constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A
  for (std::size_t i = 0; i < text.size();) {
    // Near the end substr gives fewer than three bytes, so the comparison fails without reading
    // past the text.
    if (text.substr(i, kFullWidthColon.size()) == kFullWidthColon) {
      colons.push_back(':');
      i += kFullWidthColon.size();
    } else {
      colons.push_back(text[i++]);
    }
  }
  return KVR_REGEX(kSpaceTabRun, R"([ \t]+)").replace_all(colons, " ");
}

std::string extract_cjk_runs(std::string text) {
  const auto runs = KVR_REGEX(kCjkRun, R"([\u4e00-\u9fa5]+)").find_all(text);
  if (!runs.empty()) {
    std::string joined;
    for (const auto& m : runs) joined.append(m.str());
    return joined;
  }
  const auto dash = text.rfind('-');
  // With "AB-12- x " the last dash wins and the result is "x".
  const std::string_view last = dash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dash + 1);
  return std::string(util::text::trim(last));
}

std::vector<std::string_view> split_document_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Only a line ended by "\n" loses its "\r"; an unterminated last line keeps one.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // "a\n\nb" gives "a", "" and "b".
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_plausible_chinese_name(std::string_view text) {
  return KVR_REGEX(kChineseName, R"(^[\u4e00-\u9fff]{2,4}$)").is_match(util::text::trim(text));
}

}  // namespace kvr::pdf_extractor
