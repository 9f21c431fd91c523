// Probes of what an LZMA or XZ decoder will ask for. libarchive gives
// liblzma no memory limit, and liblzma sizes its dictionary from what the
// data declares (a 224-byte entry can ask for 4 GiB), so the data is probed
// under the limit before libarchive reads it.
#pragma once

#include "attachment_downloader/unpack_limits.h"
#include "attachment_downloader/zip_directory.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::attachment_downloader {

// The memory the XZ file open as `fd` asks for when that is over the
// limit, else nullopt. libarchive reads every stream of an .xz file, each
// block declaring its own dictionary: it is decoded (output dropped) as far
// as the unpacking could read it, the caps and what libarchive decodes ahead.
std::optional<std::uint64_t> xz_file_memory_over(int fd, const UnpackLimits& limits);

// Every LZMA (method 14) and XZ (method 95) entry of the ZIP open as `fd`,
// with either header's method (libarchive decodes with the local one),
// checked before anything is unpacked; an XZ entry's stream as far as the
// unpacking could read it, all entries together no further than the
// archive's cap. The error is "读取ZIP条目失败: " and `memory_text`.
std::expected<void, std::string> check_zip_decoder_memory(int fd, const std::vector<ZipRecord>& records,
                                                          const UnpackLimits& limits);

// "解压所需内存超过上限（需要 N 字节，上限 M 字节）".
std::string memory_text(std::uint64_t needed, std::uint64_t limit);

}  // namespace kvr::attachment_downloader
