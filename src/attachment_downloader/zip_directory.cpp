/*
 * Reads a ZIP's central directory straight from the descriptor and pairs each entry with its local
 * header. The end record is searched for backwards from the end of the file and yields up to two
 * places where the directory may start, one from its own fields and one from the ZIP64 record.
 * Both are walked into the same list, so an entry can appear twice. An entry without a local
 * header is still listed, with `local_header` empty, and callers must test that before using
 * local_field or data_offset.
 */
#include "attachment_downloader/zip_directory.h"

#include "attachment_downloader/archive_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace kvr::attachment_downloader {

std::uint16_t local_field(const ZipRecord& r, std::size_t at) { return le16(bytes_at(r.local_header, at)); }

// With a local header at 100, an 8-byte name and a 4-byte extra field, the data starts at 100 + 30
// + 8 + 4 = 142.
std::uint64_t data_offset(const ZipRecord& r) { return r.local + 30 + local_field(r, 26) + local_field(r, 28); }

std::vector<ZipRecord> read_zip_directory(int fd) {
  std::vector<ZipRecord> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record is 22 bytes and its comment at most 65,535, so it starts within the last 65,557
  // bytes.
  const std::uint64_t tail_start = size > 65'557 ? size - 65'557 : 0;
  std::string tail = read_at(fd, tail_start, static_cast<std::size_t>(size - tail_start));
  const auto u = bytes_at;
  std::size_t end = tail.size() < 22 ? std::string::npos : tail.size() - 22;
  while (end != std::string::npos && le32(u(tail, end)) != 0x06054b50) end = end == 0 ? std::string::npos : end - 1;
  if (end == std::string::npos) return out;
  const std::uint64_t end_at = tail_start + end;
  // Each place a directory may start: its declared offset and where the search begins.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;
  const std::uint64_t cd_size = le32(u(tail, end + 12));
  if (cd_size <= end_at) starts.emplace_back(le32(u(tail, end + 16)), end_at - cd_size);
  if (end_at >= 20) {
    std::string locator = read_at(fd, end_at - 20, 20);
    if (locator.size() == 20 && le32(u(locator, 0)) == 0x07064b50) {
      std::string record = read_at(fd, le64(u(locator, 8)), 56);
      if (record.size() == 56) starts.emplace_back(le64(u(record, 48)), le64(u(record, 48)));
    }
  }
  for (const auto& [declared, from] : starts) {
    // Keeps the subtraction for `correction` from wrapping below zero.
    if (from > size || declared > from) continue;
    std::string cd = read_at(fd, from, static_cast<std::size_t>(size - from));
    std::size_t start = 0;
    while (start + 4 <= cd.size() && le32(u(cd, start)) != 0x02014b50 && le32(u(cd, start)) != 0x06054b50 &&
           le32(u(cd, start)) != 0x06064b50)
      ++start;
    // With 50 bytes put before the archive, a directory declared at 750 is found at 800: the
    // correction is 50, and a local offset of 0 becomes 50.
    const std::uint64_t correction = from + start - declared;
    for (std::size_t p = start; p + 46 <= cd.size() && le32(u(cd, p)) == 0x02014b50;) {
      const std::size_t name_len = le16(u(cd, p + 28)), extra_len = le16(u(cd, p + 30)),
                        comment_len = le16(u(cd, p + 32));
      ZipRecord r;
      r.central_method = le16(u(cd, p + 10));
      r.local = le32(u(cd, p + 42));
      if (r.local == 0xFFFFFFFF) {
        // ZIP64 extra field: the 8-byte sizes that overflowed come first, in order.
        std::size_t x = p + 46 + name_len, x_end = std::min(cd.size(), x + extra_len);
        while (x + 4 <= x_end) {
          std::size_t len = le16(u(cd, x + 2));
          if (le16(u(cd, x)) == 0x0001) {
            // With both sizes overflowed the offset lies 16 bytes into the field's data, with
            // neither at its very start.
            std::size_t at = x + 4 + (le32(u(cd, p + 24)) == 0xFFFFFFFF ? 8 : 0) +
                             (le32(u(cd, p + 20)) == 0xFFFFFFFF ? 8 : 0);
            if (at + 8 <= x_end) r.local = le64(u(cd, at));
            break;
          }
          x += 4 + len;
        }
      }
      r.local += correction;
      std::string header = read_at(fd, r.local, 30);
      if (header.size() == 30 && le32(u(header, 0)) == 0x04034b50)
        r.local_header = header + read_at(fd, r.local + 30, le16(u(header, 26)));
      out.push_back(std::move(r));
      p += 46 + name_len + extra_len + comment_len;
    }
  }
  return out;
}

}  // namespace kvr::attachment_downloader
