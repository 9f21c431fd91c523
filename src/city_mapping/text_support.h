#pragma once
// Unicode text helpers of the city mapping (ICU based). Private to this area.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::city_mapping::detail {

// Removes Unicode White_Space (U+3000 included) at both ends.
std::string_view trim(std::string_view text);

// Full Unicode upper-case mapping (one character may become several).
std::string to_upper(std::string_view text);

// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// Byte offsets where each character starts, plus text.size() at the end.
std::vector<std::size_t> char_offsets(std::string_view text);

// Pieces between runs of Unicode White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Removes every occurrence of `what` (non-empty) from `text`.
void erase_all(std::string& text, std::string_view what);

}  // namespace kvr::city_mapping::detail
