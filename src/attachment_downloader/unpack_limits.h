// The bounds of unpacking one archive, and the lines that name an entry
// left out because of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvr::attachment_downloader {

// Far above any real ticket (an e-invoice PDF is tens of KiB, a scanned
// folio a few MiB), low enough that a bomb costs little disk and memory.
struct UnpackLimits {
  std::uint64_t max_file_bytes = 64ull << 20;    // one unpacked file; also the largest ticket file read
  std::uint64_t max_total_bytes = 256ull << 20;  // all bytes decoded from one archive's entries, kept or not
  std::uint64_t max_entries = 20'000;
  // What an LZMA or XZ decoder may ask for (its dictionary, as the data
  // declares it); 7-Zip's and xz's strongest presets need 64 MiB.
  std::uint64_t max_decoder_memory = 128ull << 20;
};
// The process's current limits (thread-safe; tests lower them).
UnpackLimits unpack_limits();
void set_unpack_limits(UnpackLimits limits);

// What libarchive may decode ahead of what the unpacking takes.
inline constexpr std::uint64_t kDecodeAhead = 1u << 20;

// "跳过过大的文件: ..." for an entry over the per-file cap, with its declared
// size when it has one.
std::string over_file_cap_line(const std::string& name, std::optional<std::uint64_t> size, std::uint64_t cap);
// The archive's cap was passed while writing `name`: it and the entries
// after it are not unpacked.
std::string over_total_cap_line(const std::string& name, std::uint64_t cap);
// The archive's cap was passed while passing over `name`, an entry left out:
// the unpacking stops there (whether entries follow is not known).
std::string over_total_cap_after_line(const std::string& name, std::uint64_t cap);

}  // namespace kvr::attachment_downloader
