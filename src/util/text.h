// Unicode text helpers over UTF-8 strings (ICU underneath). Input that is not
// valid UTF-8 is read with every ill-formed sequence as U+FFFD unless a
// function says otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::util::text {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The Unicode White_Space property (U+0020, U+00A0, U+3000, line breaks, ...).
bool is_white_space(char32_t cp);

// `s` without leading / trailing White_Space characters (a view into `s`).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mapping, root locale (final sigma handled; "ß" upper is "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Full-width ASCII forms U+FF01..U+FF5E to U+0021..U+007E and U+3000 to a blank;
// everything else unchanged.
std::string fold_full_width(std::string_view s);

// NFKC normalisation.
std::string nfkc(std::string_view s);

// Number of code points (an ill-formed sequence counts as one).
std::size_t char_count(std::string_view s);

// Up to `count` code points starting at code point `start` (a view into `s`);
// empty when `start` is past the end.
std::string_view substr_chars(std::string_view s, std::size_t start, std::size_t count = npos);

bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that ends at a
// character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// The pieces of `s` between every occurrence of `sep` (n separators give
// n + 1 pieces, empty ones kept); views into `s`. `sep` must not be empty.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// True when a character starts at byte `i` of `s`, or `i` is its end.
bool is_char_boundary(std::string_view s, std::size_t i);

// `bytes` of `charset` (an ICU converter name) as UTF-8. With `whole`, a
// sequence that is not one of the charset's makes the answer nullopt;
// without, it becomes U+FFFD. Also nullopt for a charset ICU does not know.
std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset, bool whole);

// Columns on a terminal-like display: East Asian wide and full-width
// characters count 2, combining marks, format and control characters 0, others 1.
std::size_t display_width(std::string_view s);

}  // namespace kvr::util::text
