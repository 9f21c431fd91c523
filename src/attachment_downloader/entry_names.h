// How an archive entry's name becomes text and a path inside the unpacking
// folder. Windows' built-in compressor writes ZIP names in the system's code
// page (GBK on a Chinese system) without the UTF-8 flag; read as code page
// 437 alone, such a name loses the words that tell a document's kind.
#pragma once

#include "attachment_downloader/zip_directory.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvr::attachment_downloader {

// A name flagged UTF-8: as UTF-8, every ill-formed sequence U+FFFD.
// Unflagged: as UTF-8 when it is valid UTF-8 (ASCII stays as it is), else as
// GB18030 when the bytes decode wholly as GB18030, else as code page 437.
std::string zip_entry_name(std::string_view bytes, bool utf8_flag);

// Each entry's name by where its data starts, which is where libarchive
// stands after reading its local header: libarchive takes the name and its
// UTF-8 flag from there too, but drops a flagged name that is not UTF-8.
std::unordered_map<std::uint64_t, std::string> zip_names(const std::vector<ZipRecord>& records);

// An entry name split on '/' and '\'; nullopt for a name that has a root
// (unless `drop_root`, which takes leading separators away), a drive or
// other prefix, a NUL or a ".." component, or no component at all.
std::optional<std::filesystem::path> safe_relative(std::string_view name, bool drop_root);

}  // namespace kvr::attachment_downloader
