#pragma once
// Small text helpers of the city mapping that the shared text helpers
// (util/text.h) do not offer. Private to this area.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::city_mapping::detail {

// Byte offsets where each character starts, plus text.size() at the end
// (an ill-formed sequence counts as one character).
std::vector<std::size_t> char_offsets(std::string_view text);

// Pieces between runs of Unicode White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Removes every occurrence of `what` (non-empty) from `text`.
void erase_all(std::string& text, std::string_view what);

}  // namespace kvr::city_mapping::detail
