#include "attachment_downloader/rar_headers.h"

#include "attachment_downloader/archive_bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kvr::attachment_downloader {
namespace {

constexpr std::string_view kRar4Signature("Rar!\x1a\x07\x00", 7);
constexpr std::string_view kRar5Signature("Rar!\x1a\x07\x01\x00", 8);

// RAR 5's variable-length integer at `at` (7 bits a byte, low first, high
// bit "more"); nullopt past the end or beyond 64 bits.
std::optional<std::uint64_t> vint(const std::string& b, std::size_t& at) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 64 && at < b.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(b[at++]);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RarArchiveFlags> read_rar_archive_flags(int fd) {
  const std::string head = read_at(fd, 0, 64);
  if (std::string_view(head).starts_with(kRar4Signature)) {
    // Marker, then the archive block: CRC-16, type 0x73, flags, size.
    const std::size_t at = kRar4Signature.size();
    if (head.size() < at + 7 || static_cast<unsigned char>(head[at + 2]) != 0x73) return std::nullopt;
    const std::uint16_t flags = le16(bytes_at(head, at + 3));
    return RarArchiveFlags{.volume = (flags & 0x0001) != 0, .solid = (flags & 0x0008) != 0};
  }
  if (std::string_view(head).starts_with(kRar5Signature)) {
    // Signature, then the main header: CRC-32, size, type 1, header flags,
    // the extra and data area sizes those flags announce, archive flags.
    std::size_t at = kRar5Signature.size() + 4;
    const auto size = vint(head, at), type = vint(head, at), header_flags = vint(head, at);
    if (!size || !type || *type != 1 || !header_flags) return std::nullopt;
    if ((*header_flags & 0x0001) != 0 && !vint(head, at)) return std::nullopt;
    if ((*header_flags & 0x0002) != 0 && !vint(head, at)) return std::nullopt;
    const auto flags = vint(head, at);
    if (!flags) return std::nullopt;
    return RarArchiveFlags{.volume = (*flags & 0x0001) != 0, .solid = (*flags & 0x0004) != 0};
  }
  return std::nullopt;
}

}  // namespace kvr::attachment_downloader
