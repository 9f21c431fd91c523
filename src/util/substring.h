// Plain, case-sensitive substring tests (the keyword rules of the classifiers
// and parsers are written in these terms).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace kvr::util {

inline bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// True when `text` contains any word of `words` (any range of string views).
template <class Range>
bool contains_any_of(std::string_view text, const Range& words) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return contains(text, w); });
}
inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return contains_any_of(text, words);
}

}  // namespace kvr::util
