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
// The longest path component the file systems we write to take (NAME_MAX).
inline constexpr std::size_t kFileSystemNameBytes = 255;

// `name` cut to at most `max_bytes` bytes on a character boundary, keeping a
// short extension (".pdf": a dot and up to 15 bytes) whole and dropping dots
// and blanks left at the end of the cut stem; a name that fits is returned
// unchanged. Every writer of a composed or outside name passes it through here.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes = kFileSystemNameBytes);

// A single safe path component made from `name`: '/', '\\' and the characters
// Windows forbids (: * ? " < > |) become '_'; NUL and other control characters
// are dropped; runs of dots become one dot; leading and trailing blanks and
// dots are removed; invalid UTF-8 becomes U+FFFD; at most kMaxFileNameBytes
// bytes (the extension kept). An empty result becomes `fallback`.
std::string clean_file_name(std::string_view name, std::string_view fallback = "file");

// `dir / name` when nothing exists there, otherwise the first free
// "stem (N).ext" for N = 1, 2, ... (the stem shortened where the counter
// would pass the file system's limit). `name` must be a clean name.
std::filesystem::path free_path(const std::filesystem::path& dir, std::string_view name);

// Creates an empty regular file under a free name in `dir` (exclusively, so
// two writers never get the same name; never through a symbolic link) and
// returns its path. `name` must be a clean name.
std::expected<std::filesystem::path, std::string> create_free_file(const std::filesystem::path& dir,
                                                                   std::string_view name);

}  // namespace kvr::util
