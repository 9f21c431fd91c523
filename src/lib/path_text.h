// Paths as text for the page and the log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::lib {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);
// The path as UTF-8 text, lossily.
inline std::string path_to_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The quoted form used in log lines: double quotes around the text; backslash,
// double quote, tab, CR, LF and NUL escaped with a backslash; other control
// characters as \u{hex}; bytes that are not UTF-8 as \xHH.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace kvr::lib
