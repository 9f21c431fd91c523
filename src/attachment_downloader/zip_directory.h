// A ZIP's central directory read from the file itself, found the way
// libarchive finds it, so that the checks made before unpacking (decoder
// memory, entry names) see the same entries libarchive will read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvr::attachment_downloader {

// One entry of the central directory: where its local header lies (as
// libarchive corrects it) and the methods both headers name.
struct ZipRecord {
  std::uint64_t local = 0;
  std::uint16_t central_method = 0;
  std::string local_header;  // its 30 bytes and the name; empty when no local header is there
};

// The 16-bit field at `at` of the local header; `r.local_header` must not be empty.
std::uint16_t local_field(const ZipRecord& r, std::size_t at);
// Where the entry's data starts (after its local header, name and extra field).
std::uint64_t data_offset(const ZipRecord& r);

// The central directory of the ZIP open as `fd`: the last end record in the
// file's last 64 KiB; the directory starts at the first central or end
// record from that record's position less the directory's size (or from the
// ZIP64 record's offset, when its locator is there: both are read), and
// local offsets are moved by as much as the directory lies past its
// declared offset (data put before the archive). Empty for an archive
// without one, which libarchive refuses.
std::vector<ZipRecord> read_zip_directory(int fd);

}  // namespace kvr::attachment_downloader
