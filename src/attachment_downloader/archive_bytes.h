// Reading the fixed-width little-endian fields of archive headers straight
// from the file, for the checks made before libarchive reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvr::attachment_downloader {

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
inline std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// The bytes of `b` from `at` on; the caller checks that enough are there.
inline const unsigned char* bytes_at(const std::string& b, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(b.data()) + at;
}

// Reads up to `size` bytes at `offset` of the open file `fd`; fewer at the
// end of the file or on a read error.
std::string read_at(int fd, std::uint64_t offset, std::size_t size);

}  // namespace kvr::attachment_downloader
