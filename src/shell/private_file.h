// Files that may hold secrets (stores, the cookie jar): directories 0700,
// files 0600, replaced whole so a crash never leaves half a file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::shell {

// Creates the directory (and its parents) if missing; the last one 0700.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Writes `content` to a new 0600 file beside `path` and renames it over `path`.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Reads a whole file; nullopt-like error "not found" when it does not exist.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// A plain file name: no separators, NUL, control characters, "." or "..", at most 255 bytes.
bool is_plain_file_name(std::string_view name);

}  // namespace kvr::shell
