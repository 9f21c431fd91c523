// Whole-buffer reads and writes on descriptors and paths, retrying
// interrupted calls. Errors are system error codes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kvr::lib {

// Writes every byte of `bytes` to `fd`. A write that accepts no byte ends with EIO.
std::error_code write_all(int fd, std::string_view bytes);

// The whole content of the file at `path`.
std::expected<std::string, std::error_code> read_whole_file(const std::string& path);

// Creates `path` (mode 0666 less the umask) or replaces its whole content.
std::error_code write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace kvr::lib
