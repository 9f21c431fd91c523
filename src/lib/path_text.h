// Paths as text for the page and the log.
#pragma once

#include "util/utf8.h"

#include <filesystem>
#include <string>

namespace kvr::lib {

// The path as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
inline std::string path_to_text(const std::filesystem::path& p) { return util::utf8::to_valid(p.native()); }

// The quoted form used in log lines: double quotes around the text; backslash,
// double quote, tab, CR, LF and NUL escaped with a backslash; other control
// characters as \u{hex}; bytes that are not UTF-8 as \xHH.
std::string quoted_path(const std::filesystem::path& p);

}  // namespace kvr::lib
