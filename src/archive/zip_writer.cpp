/*
 * Writes ZIP files front to back, without seeking. Each added entry puts a local header and its
 * data into the file and is remembered in entries_; finish then writes the central directory from
 * that list and closes the file. offset_ counts the bytes written so far and supplies the
 * positions the directory needs, so all output goes through write. zip_directory drives the whole
 * sequence for a folder: create, one add per item, finish. Without finish the file has no
 * directory, and readers cannot list it.
 */
#include "archive/zip_writer.h"

#include "util/clock.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <utility>

namespace kvr::archive {
namespace {

namespace fs = std::filesystem;

// The high byte names Unix as the host system, which tells readers to take the upper half of the
// external attributes as a file mode.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 46;  // Unix, 4.6
// Version 2.0, the level that covers deflate and folder entries.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint32_t kFileMode = 0100755;
constexpr std::uint32_t kFolderMode = 040755;
// Sizes and offsets are 32-bit fields in this format without ZIP64, so 4294967295 is the largest
// value they hold.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

// ZIP numbers are little-endian: 0x1234 is written as 34 12, whatever the byte order of the
// machine.
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bit 11: the name is UTF-8 (set only when it is not plain ASCII).
std::uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x0800;
  return 0;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// One deflate stream for the whole archive, reset per entry: a fresh stream
// per file costs more in allocation than small files cost to compress.
struct ZipWriter::Deflater {
  z_stream s{};
  bool ready = false;
  std::string out;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
  std::expected<std::string_view, std::string> run(std::string_view data) {
    if (!ready) {
      // Negative window bits give raw deflate with no zlib header or checksum, the form a ZIP
      // entry holds; the entry's CRC is stored separately.
      if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("deflate init failed"));
      ready = true;
    } else if (deflateReset(&s) != Z_OK) {
      return std::unexpected(std::string("deflate reset failed"));
    }
    // With room for the worst case, one Z_FINISH call can end the stream, so there is no output
    // loop. The buffer never shrinks and serves later entries again.
    const std::size_t bound = deflateBound(&s, static_cast<uLong>(data.size()));
    if (out.size() < bound) out.resize(bound);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) return std::unexpected(std::string("deflate failed"));
    // The view points into `out` and holds until the next run, so the caller must write it before
    // packing another file.
    return std::string_view(out.data(), s.total_out);
  }
};

namespace {

// The whole file, read in one go.
std::expected<std::string, std::string> read_whole(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::unexpected(errno_text(errno));
  std::string data;
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  std::fclose(f);
  if (failed) return std::unexpected(errno_text(e));
  return data;
}

}  // namespace

std::expected<ZipWriter, std::string> ZipWriter::create(const fs::path& path,
                                                         std::chrono::system_clock::time_point modified) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(errno_text(errno));
  const std::time_t t = std::chrono::system_clock::to_time_t(modified);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // The fallback is month 1, day 1 of year 0, that is 1980-01-01 at midnight; a zero month or day
  // would be no valid date.
  std::uint16_t time = 0, date = (1 << 5) | 1;
  if (year >= 1980 && year <= 2107) {
    // Seven bits hold the years since 1980, four the month and five the day: 2024-05-17 gives 44,
    // 5 and 17, packed as 0x58B1.
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Five bits of seconds count in steps of two, so 13:30:45 is stored as 13:30:44 (0x6BD6).
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  }
  return ZipWriter(f, time, date);
}

// The source gives up its file pointer, so its destructor does not close the file the new writer
// now owns.
ZipWriter::ZipWriter(ZipWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)), time_(o.time_), date_(o.date_), offset_(o.offset_),
      entries_(std::move(o.entries_)), deflater_(std::move(o.deflater_)) {}

ZipWriter::ZipWriter(std::FILE* f, std::uint16_t dos_time, std::uint16_t dos_date)
    : file_(f), time_(dos_time), date_(dos_date) {}

ZipWriter::~ZipWriter() {
  if (file_) std::fclose(file_);
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
  // The pointer is null after finish and after a move, so late calls get an error instead of
  // reaching a closed file.
  if (!file_) return std::unexpected(std::string("ZIP file is closed"));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    return std::unexpected(errno_text(errno));
  offset_ += bytes.size();
  return {};
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::uint16_t method, std::uint32_t crc,
                                                std::string_view stored, std::uint64_t size,
                                                std::uint32_t attributes) {
  // Checked before anything is written, so the narrowing casts below lose nothing. The entry count
  // is a 16-bit field in the end record: 65535 entries fit, and one more is refused.
  if (size > kLimit || stored.size() > kLimit || offset_ > kLimit || name.size() > 0xFFFF || entries_.size() >= 0xFFFF)
    return std::unexpected(std::string("Large file option has not been set"));
  // offset_ is read before the header goes out, so it is the position of this entry's local
  // header.
  Entry e{std::string(name), method, crc, static_cast<std::uint32_t>(stored.size()), static_cast<std::uint32_t>(size),
          static_cast<std::uint32_t>(offset_), attributes};
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersionNeeded);
  put16(h, name_flags(name));
  put16(h, method);
  put16(h, time_);
  put16(h, date_);
  put32(h, e.crc);
  put32(h, e.compressed);
  put32(h, e.size);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, 0);
  h += name;
  if (auto r = write(h); !r) return r;
  if (auto r = write(stored); !r) return r;
  // Remembered only after header and data are both written, so the central directory lists no
  // entry whose write failed.
  entries_.push_back(std::move(e));
  return {};
}

std::expected<void, std::string> ZipWriter::add_file(std::string_view name, std::string_view data) {
  // Checked here as well as in add, because zlib takes the input length as a 32-bit number.
  if (data.size() > kLimit) return std::unexpected(std::string("Large file option has not been set"));
  if (!deflater_) deflater_ = std::make_unique<Deflater>();
  auto packed = deflater_->run(data);
  if (!packed) return std::unexpected(packed.error());
  // The CRC covers the original bytes, not the deflated ones.
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
  // Method 8 is deflate. The mode sits in the upper 16 bits: 0100755 becomes 0x81ED0000.
  return add(name, 8, crc, *packed, data.size(), kFileMode << 16);
}

std::expected<void, std::string> ZipWriter::add_directory(std::string_view name) {
  return add(name, 0, 0, {}, 0, kFolderMode << 16);
}

std::expected<void, std::string> ZipWriter::finish() {
  // Taken before the directory is written: the end record must say where the directory begins.
  const std::uint64_t start = offset_;
  std::string cd;
  for (const auto& e : entries_) {
    put32(cd, 0x02014b50);
    put16(cd, kVersionMadeBy);
    put16(cd, kVersionNeeded);
    put16(cd, name_flags(e.name));
    put16(cd, e.method);
    put16(cd, time_);
    put16(cd, date_);
    put32(cd, e.crc);
    put32(cd, e.compressed);
    put32(cd, e.size);
    put16(cd, static_cast<std::uint16_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.attributes);
    put32(cd, e.offset);
    cd += e.name;
  }
  if (start > kLimit || cd.size() > kLimit) return std::unexpected(std::string("Large file option has not been set"));
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-file ZIP.
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(cd.size()));
  put32(end, static_cast<std::uint32_t>(start));
  put16(end, 0);
  if (auto r = write(cd + end); !r) return r;
  // Cleared before closing, so the destructor does not close it again. The result of fclose
  // counts, since buffered bytes may fail to reach the disk only then.
  std::FILE* f = std::exchange(file_, nullptr);
  if (std::fclose(f) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> zip_directory(const fs::path& folder, const fs::path& zip_path) {
  auto zip = ZipWriter::create(zip_path, util::Clock::now());
  if (!zip) return std::unexpected(zip.error());
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path& p = it->path();
    // Names are relative to the folder and use "/": <folder>/a/b.txt is stored as a/b.txt.
    std::string name = p.lexically_relative(folder).generic_string();
    if (name.empty() || name == ".") continue;
    std::error_code kind;
    // This test follows links: a link to a file is packed with that file's content, while a link
    // to a folder becomes a folder entry.
    if (fs::is_regular_file(p, kind)) {
      auto data = read_whole(p);
      if (!data) return std::unexpected(data.error());
      if (auto r = zip->add_file(name, *data); !r) return r;
    } else {
      if (!name.ends_with('/') && !name.ends_with('\\')) name += '/';
      if (auto r = zip->add_directory(name); !r) return r;
    }
  }
  return zip->finish();
}

}  // namespace kvr::archive
