// Whole-buffer reads and writes on descriptors and paths, retrying
// interrupted calls. Errors are system error codes, or the codes of
// `file_io_category` for paths refused before any system call.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kvr::lib {

// Why a path was refused without reading it; the category's messages are
// the Chinese texts the page shows after "读取文件失败: " and the like.
enum class FileIoError { not_regular_file = 1, path_has_nul = 2, too_large = 3 };
const std::error_category& file_io_category();
std::error_code make_error_code(FileIoError e);

// Writes every byte of `bytes` to `fd`. A write that accepts no byte ends with EIO.
std::error_code write_all(int fd, std::string_view bytes);

// Opens `path` for reading when it names a regular file (symbolic links
// followed): a FIFO, device or socket is refused without blocking (a
// directory with EISDIR), and so is a path holding a NUL byte. The descriptor (close-on-exec,
// blocking again) belongs to the caller.
std::expected<int, std::error_code> open_regular_file(const std::string& path);

// The whole content of the regular file at `path` (as open_regular_file
// admits it), read up to the size the file had when opened: a file that
// grows meanwhile is not followed.
std::expected<std::string, std::error_code> read_whole_file(const std::string& path);

// Creates `path` (mode 0666 less the umask) or replaces its whole content.
std::error_code write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace kvr::lib

template <>
struct std::is_error_code_enum<kvr::lib::FileIoError> : std::true_type {};
