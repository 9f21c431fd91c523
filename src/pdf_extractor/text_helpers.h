// Small text transformations shared by the document parsers (flight, ride
// hailing and hotel folio).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// Full-width colons become ":" and every run of spaces and tabs one space.
// Line ends, no-break and ideographic spaces are kept; nothing is trimmed.
std::string collapse_spaces_and_tabs(std::string_view text);

// The runs of U+4E00..U+9FA5 joined without separator; without any such run,
// the trimmed part after the last "-" (the whole text when it has none).
std::string extract_cjk_runs(std::string text);

// A document text cut into lines at "\n" (a "\r" before it dropped, no empty
// line after a final line feed, none at all for an empty text).
std::vector<std::string_view> split_document_lines(std::string_view text);

// True when the trimmed text is two to four ideographs of U+4E00..U+9FFF.
bool is_plausible_chinese_name(std::string_view text);

}  // namespace kvr::pdf_extractor
