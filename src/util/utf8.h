// Minimal UTF-8 decoding and encoding without ICU: the JSON reader and the
// text helpers share it so that "valid" and "lossy" mean the same everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::util::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it. On an invalid
// sequence returns nullopt and advances i past its maximal ill-formed prefix
// (at least one byte), the unit that a lossy conversion replaces by U+FFFD.
// Requires i < s.size().
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `cp` (surrogates and values above U+10FFFF become U+FFFD).
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid(std::string_view s);

}  // namespace kvr::util::utf8
