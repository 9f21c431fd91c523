// Names for files that come from outside (mail attachments, archive entries,
// downloads, exports): cleaning and a free name on a clash.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::util {

inline constexpr std::size_t kMaxFileNameBytes = 200;

// A single safe path component made from `name`: '/', '\\' and the characters
// Windows forbids (: * ? " < > |) become '_'; NUL and other control characters
// are dropped; runs of dots become one dot; leading and trailing blanks and
// dots are removed; invalid UTF-8 becomes U+FFFD; at most kMaxFileNameBytes
// bytes (the extension kept). An empty result becomes `fallback`.
std::string clean_file_name(std::string_view name, std::string_view fallback = "file");

// `dir / name` when nothing exists there, otherwise the first free
// "stem (N).ext" for N = 1, 2, ... `name` must be a clean name.
std::filesystem::path free_path(const std::filesystem::path& dir, std::string_view name);

// Creates an empty regular file under a free name in `dir` (exclusively, so
// two writers never get the same name; never through a symbolic link) and
// returns its path. `name` must be a clean name.
std::expected<std::filesystem::path, std::string> create_free_file(const std::filesystem::path& dir,
                                                                   std::string_view name);

}  // namespace kvr::util
