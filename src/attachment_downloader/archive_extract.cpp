#include "attachment_downloader/archive_extract.h"

#include "attachment_downloader/entry_names.h"
#include "lib/os_error.h"
#include "logger/logger.h"
#include "util/setting.h"
#include "util/text.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

util::Setting<UnpackLimits>& limits_slot() {
  static util::Setting<UnpackLimits> s;
  return s;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? util::utf8::to_valid(e) : std::string("未知错误");
}

enum class Kind { Zip, Tar, SevenZip, Rar, Gz, Xz, Bz2 };

// libarchive turns entry names into the character set of the calling
// thread's locale, and in the "C" locale (which --serve keeps) every
// non-ASCII name comes back empty. The unpacking thread reads under a UTF-8
// character locale instead, so names read alike whatever the process runs
// under (UTF-16 for 7z, UTF-8 or RAR's Unicode form for RAR); ZIP names are
// read from their bytes (entry_names.h).
class Utf8CharacterLocale {
 public:
  // Only the character category changes; the others stay the process's.
  Utf8CharacterLocale() {
    locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
    if (base == static_cast<locale_t>(0)) return;
    own_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (own_ == static_cast<locale_t>(0)) {
      ::freelocale(base);
      return;
    }
    previous_ = ::uselocale(own_);
  }
  ~Utf8CharacterLocale() {
    if (own_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(own_);
  }
  Utf8CharacterLocale(const Utf8CharacterLocale&) = delete;
  Utf8CharacterLocale& operator=(const Utf8CharacterLocale&) = delete;

 private:
  locale_t own_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Reads up to `size` bytes at `offset`; fewer at the end of the file.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Runs `s` (a decoder set up with the memory limit) over the input that
// `more` hands out, an empty piece at the end, until it has produced more
// than `output_bound` bytes, ends or fails; the memory it asked for when
// that was over the limit, else nullopt (the real decoder reports damage).
// `produced`, when given, gets the number of bytes it decoded.
template <class More>
std::optional<std::uint64_t> decoder_memory_over(lzma_stream& s, More&& more, std::uint64_t output_bound,
                                                 std::uint64_t* produced = nullptr) {
  unsigned char out[16384];
  std::string piece;
  lzma_action action = LZMA_RUN;
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK && s.total_out <= output_bound) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      piece = more();
      if (piece.empty()) action = LZMA_FINISH;
      s.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
      s.avail_in = piece.size();
    }
    s.next_out = out;
    s.avail_out = sizeof out;
    rc = lzma_code(&s, action);
  }
  std::optional<std::uint64_t> over;
  if (rc == LZMA_MEMLIMIT_ERROR) over = lzma_memusage(&s);
  if (produced) *produced = s.total_out;
  lzma_end(&s);
  return over;
}

// The same for an LZMA stream whose header is `header` (.lzma form) or an
// XZ stream starting with `header`: headers come before any data.
std::optional<std::uint64_t> lzma_memory_over(std::string_view header, bool xz, std::uint64_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  if ((xz ? lzma_stream_decoder(&s, limit, 0) : lzma_alone_decoder(&s, limit)) != LZMA_OK) return std::nullopt;
  bool given = false;
  return decoder_memory_over(
      s, [&] { return std::exchange(given, true) ? std::string() : std::string(header); }, 0);
}

// What libarchive may decode ahead of what the unpacking takes.
constexpr std::uint64_t kDecodeAhead = 1u << 20;

// Each block of XZ data declares its own dictionary, so the data at `at` is
// decoded (output dropped) through its blocks, and with LZMA_CONCATENATED in
// `flags` through every stream after it, until `output_bound` bytes are out.
std::optional<std::uint64_t> xz_memory_over_at(int fd, std::uint64_t at, std::uint32_t flags, std::uint64_t limit,
                                               std::uint64_t output_bound, std::uint64_t* produced = nullptr) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, limit, flags) != LZMA_OK) return std::nullopt;
  return decoder_memory_over(
      s,
      [&] {
        std::string piece = read_at(fd, at, 64 * 1024);
        at += piece.size();
        return piece;
      },
      output_bound, produced);
}

// libarchive reads every stream of an .xz file: it is decoded as far as the
// unpacking could read it, the caps and what libarchive decodes ahead.
std::optional<std::uint64_t> xz_file_memory_over(int fd, const UnpackLimits& limits) {
  return xz_memory_over_at(fd, 0, LZMA_CONCATENATED, limits.max_decoder_memory,
                           std::min(limits.max_file_bytes, limits.max_total_bytes) + kDecodeAhead);
}

std::string memory_text(std::uint64_t needed, std::uint64_t limit) {
  return fmt::format("解压所需内存超过上限（需要 {} 字节，上限 {} 字节）", needed, limit);
}

// One entry of the central directory: where its local header lies (as
// libarchive corrects it) and the methods both headers name.
struct ZipRecord {
  std::uint64_t local = 0;
  std::uint16_t central_method = 0;
  std::string local_header;  // its 30 bytes and the name; empty when no local header is there
};

std::uint16_t local_field(const ZipRecord& r, std::size_t at) {
  return le16(reinterpret_cast<const unsigned char*>(r.local_header.data()) + at);
}
std::uint64_t data_offset(const ZipRecord& r) { return r.local + 30 + local_field(r, 26) + local_field(r, 28); }

// The central directory found and read the way libarchive finds and reads
// it: the last end record in the file's last 64 KiB; the directory starts at
// the first central or end record from that record's position less the
// directory's size (or from the ZIP64 record's offset, when its locator is
// there: both are read), and local offsets are moved by as much as the
// directory lies past its declared offset (data put before the archive). An
// archive without one is left to libarchive, which refuses it.
std::vector<ZipRecord> read_zip_directory(int fd) {
  std::vector<ZipRecord> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_start = size > 65'557 ? size - 65'557 : 0;
  std::string tail = read_at(fd, tail_start, static_cast<std::size_t>(size - tail_start));
  auto u = [](const std::string& b, std::size_t at) { return reinterpret_cast<const unsigned char*>(b.data()) + at; };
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
    if (from > size || declared > from) continue;
    std::string cd = read_at(fd, from, static_cast<std::size_t>(size - from));
    std::size_t start = 0;
    while (start + 4 <= cd.size() && le32(u(cd, start)) != 0x02014b50 && le32(u(cd, start)) != 0x06054b50 &&
           le32(u(cd, start)) != 0x06064b50)
      ++start;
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

// libarchive gives liblzma no memory limit, and liblzma sizes its dictionary
// from what the data declares (a 224-byte entry can ask for 4 GiB). Every
// LZMA (method 14) and XZ (method 95) entry is checked before anything is
// unpacked, with either header's method: libarchive decodes with the local one.
// An XZ entry's one stream is decoded through its blocks as far as the
// unpacking could read it; all entries together no further than the
// archive's cap.
std::expected<void, std::string> check_zip_decoder_memory(int fd, const std::vector<ZipRecord>& records,
                                                          const UnpackLimits& limits) {
  const std::uint64_t limit = limits.max_decoder_memory;
  std::uint64_t budget = limits.max_total_bytes + kDecodeAhead;
  for (const ZipRecord& r : records) {
    if (r.local_header.empty()) continue;
    const std::uint16_t methods[] = {local_field(r, 8), r.central_method};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint16_t method = methods[i];
      if ((method != 14 && method != 95) || (i == 1 && method == methods[0])) continue;
      const std::uint64_t data = data_offset(r);
      std::optional<std::uint64_t> over;
      if (method == 95) {
        std::uint64_t produced = 0;
        over = xz_memory_over_at(fd, data, 0, limit, std::min(limits.max_file_bytes + kDecodeAhead, budget), &produced);
        budget -= std::min(budget, produced);
      } else {
        // ZIP's LZMA form: version (2 bytes), properties size (2), properties (5);
        // as a .lzma header the properties are followed by an unknown size.
        std::string props = read_at(fd, data, 9);
        if (props.size() == 9) over = lzma_memory_over(props.substr(4) + std::string(8, '\xff'), false, limit);
      }
      if (over) return std::unexpected("读取ZIP条目失败: " + memory_text(*over, limit));
    }
  }
  return {};
}

// Each entry's name by where its data starts, which is where libarchive
// stands after reading its local header: libarchive takes the name and its
// UTF-8 flag from there too, but drops a flagged name that is not UTF-8.
std::unordered_map<std::uint64_t, std::string> zip_names(const std::vector<ZipRecord>& records) {
  std::unordered_map<std::uint64_t, std::string> names;
  for (const ZipRecord& r : records)
    if (!r.local_header.empty())
      names.emplace(data_offset(r), zip_entry_name(std::string_view(r.local_header).substr(30),
                                                   (local_field(r, 6) & 0x0800) != 0));
  return names;
}

// An entry name split on '/' and '\'; nullopt for a name that has a root, a
// drive or other prefix, or a ".." component.
std::optional<fs::path> safe_relative(std::string_view name, bool drop_root) {
  if (drop_root)
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view part = name.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") return std::nullopt;
      if (part.find('\0') != std::string_view::npos) return std::nullopt;
      out /= std::string(part);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Creates the folders of `rel` under `root` one by one, refusing anything
// that is not a plain folder (a link planted by an earlier entry).
bool make_parents(const fs::path& root, const fs::path& rel) {
  fs::path cur = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) break;
    cur /= *it;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// How copying an entry ended when it did not fail.
enum class Copied { Whole, OverFileCap, OverTotalCap };

// Copies the entry's data into `path` (created or truncated, never through
// a link). The file and the archive's running `total` (every byte unpacked,
// kept or not, so a bomb's work stays bounded) are checked before each
// write, so no more than the caps ever reaches the disk; a file that passes
// one is removed.
std::expected<Copied, std::string> copy_entry(archive* a, const fs::path& path, std::uint64_t& total,
                                              const UnpackLimits& limits, std::string_view create_text,
                                              std::string_view write_text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(create_text) + lib::os_error_text(errno));
  char buf[8192];
  std::uint64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string(write_text) + archive_text(a));
    }
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > limits.max_file_bytes || total > limits.max_total_bytes) {
      ::close(fd);
      ::unlink(path.c_str());
      return written > limits.max_file_bytes ? Copied::OverFileCap : Copied::OverTotalCap;
    }
    const char* p = buf;
    la_ssize_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, static_cast<std::size_t>(left));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int err = w < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(std::string(write_text) + lib::os_error_text(err));
      }
      p += w;
      left -= w;
    }
  }
  ::close(fd);
  return Copied::Whole;
}

// A line on standard error and in the log, for an entry left out.
void tell_skipped(const std::string& line) {
  std::cerr << line << '\n';
  logger::log_lazy(logger::Level::Warn, [&] { return "[解压] " + line; });
}

std::string over_file_cap_line(const std::string& name, std::optional<std::uint64_t> size, std::uint64_t cap) {
  if (size) return fmt::format("跳过过大的文件: {}（{} 字节，超过单个文件上限 {} 字节）", name, *size, cap);
  return fmt::format("跳过过大的文件: {}（超过单个文件上限 {} 字节）", name, cap);
}

std::string over_total_cap_line(const std::string& name, std::uint64_t cap) {
  return fmt::format("解压后的内容超过上限（{} 字节），其余条目未解压: {}", cap, name);
}

// The fixed texts of one kind: opening, reading the archive, reading an
// entry, creating folders, creating and writing a file.
struct KindTexts {
  const char* open;
  const char* read;
  const char* entry;
  const char* folder;
  const char* create;
  const char* write;
};

KindTexts texts_of(Kind kind) {
  switch (kind) {
    case Kind::Zip:
      return {"打开ZIP文件失败: ", "读取ZIP文件失败: ", "读取ZIP条目失败: ", "创建目录失败: ", "创建文件失败: ",
              "写入文件失败: "};
    case Kind::Tar:
      return {"打开TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ",
              "解压TAR文件失败: "};
    case Kind::SevenZip:
      return {"7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: "};
    case Kind::Rar:
      return {"RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: "};
    case Kind::Gz: return {"打开GZ文件失败: ", "解压GZ文件失败: ", "解压GZ文件失败: ", "", "创建输出文件失败: ", "解压GZ文件失败: "};
    case Kind::Xz: return {"打开XZ文件失败: ", "解压XZ文件失败: ", "解压XZ文件失败: ", "", "创建输出文件失败: ", "解压XZ文件失败: "};
    case Kind::Bz2: break;
  }
  return {"打开BZ2文件失败: ", "解压BZ2文件失败: ", "解压BZ2文件失败: ", "", "创建输出文件失败: ", "解压BZ2文件失败: "};
}

std::expected<std::vector<fs::path>, std::string> unpack_entries(const fs::path& archive_path, const fs::path& folder,
                                                                 Kind kind, std::string_view original_name) {
  UnpackLimits limits = unpack_limits();
  Utf8CharacterLocale name_locale;
  ArchivePtr a(archive_read_new());
  const bool zip = kind == Kind::Zip;
  const bool stream = kind == Kind::Gz || kind == Kind::Xz || kind == Kind::Bz2;
  const KindTexts texts = texts_of(kind);
  if (zip) {
    // Through the central directory only, as every real ZIP has one; with
    // no character set named, libarchive leaves unflagged names as bytes.
    archive_read_support_format_zip_seekable(a.get());
  } else if (kind == Kind::Tar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  } else if (kind == Kind::SevenZip) {
    archive_read_support_format_7zip(a.get());
  } else if (kind == Kind::Rar) {
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
  } else {
    archive_read_support_format_raw(a.get());
    if (kind == Kind::Gz) archive_read_support_filter_gzip(a.get());
    if (kind == Kind::Xz) archive_read_support_filter_xz(a.get());
    if (kind == Kind::Bz2) archive_read_support_filter_bzip2(a.get());
  }
  int in = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(texts.open + lib::os_error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } in_guard{in};
  std::unordered_map<std::uint64_t, std::string> names;
  if (zip) {
    const std::vector<ZipRecord> records = read_zip_directory(in);
    if (auto r = check_zip_decoder_memory(in, records, limits); !r)
      return std::unexpected(r.error());
    names = zip_names(records);
  } else if (kind == Kind::Xz) {
    if (auto over = xz_file_memory_over(in, limits))
      return std::unexpected(texts.read + memory_text(*over, limits.max_decoder_memory));
  }
  if (archive_read_open_fd(a.get(), in, 32 * 1024) != ARCHIVE_OK) return std::unexpected(texts.read + archive_text(a.get()));

  std::vector<fs::path> out;
  std::uint64_t total = 0, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      return std::unexpected((entries == 0 ? texts.read : texts.entry) + archive_text(a.get()));
    if (++entries > limits.max_entries)
      return std::unexpected(texts.read + fmt::format("条目数超过上限（{} 个）", limits.max_entries));
    if (stream) {
      std::string name = original_name.empty() ? archive_path.stem().native()
                                               : fs::path(std::string(original_name)).stem().native();
      for (char& c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
      if (!util::text::is_valid_utf8(name) || name.empty() || name == "." || name == "..") name = "extracted";
      fs::path target = folder / name;
      auto copied = copy_entry(a.get(), target, total, limits, texts.create, texts.write);
      if (!copied) return std::unexpected(copied.error());
      if (*copied == Copied::Whole) out.push_back(target);
      else if (*copied == Copied::OverFileCap) tell_skipped(over_file_cap_line(name, std::nullopt, limits.max_file_bytes));
      else tell_skipped(over_total_cap_line(name, limits.max_total_bytes));
      break;  // one stream only
    }
    std::string name;
    if (auto known = zip ? names.find(archive_filter_bytes(a.get(), 0)) : names.end(); known != names.end()) {
      name = known->second;
    } else {
      const char* utf8 = archive_entry_pathname_utf8(e);
      const char* raw = archive_entry_pathname(e);
      if (!utf8 && !raw) return std::unexpected(texts.entry + fmt::format("第 {} 个条目的名称无法读取", entries));
      name = utf8 ? utf8 : zip ? zip_entry_name(raw, false) : util::utf8::to_valid(raw);
    }
    if (zip && archive_entry_is_encrypted(e))
      return std::unexpected("读取ZIP条目失败: 条目已加密，无法读取: " + name);
    if (zip && !name.empty() && (name.ends_with('/') || name.front() == '.')) continue;
    if (zip && name.find("/__") != std::string::npos) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    auto rel = safe_relative(name, !zip);
    if (!rel) {
      tell_skipped("跳过可疑路径: " + name);
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) {
      logger::log_lazy(logger::Level::Warn, [&] { return "[解压] 跳过非普通文件: " + name; });
      continue;
    }
    // A declared size over a cap is believed without unpacking; a smaller
    // one is checked while writing.
    const std::optional<std::uint64_t> declared =
        archive_entry_size_is_set(e) ? std::optional(static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))))
                                     : std::nullopt;
    if (declared && *declared > limits.max_file_bytes) {
      tell_skipped(over_file_cap_line(name, declared, limits.max_file_bytes));
      continue;
    }
    if (declared && total + *declared > limits.max_total_bytes) {
      tell_skipped(over_total_cap_line(name, limits.max_total_bytes));
      break;
    }
    if (!make_parents(folder, *rel))
      return std::unexpected(std::string(texts.folder) + "无法创建目录: " + rel->parent_path().native());
    fs::path target = folder / *rel;
    auto copied = copy_entry(a.get(), target, total, limits, texts.create, texts.write);
    if (!copied) return std::unexpected(copied.error());
    if (*copied == Copied::OverFileCap) {
      tell_skipped(over_file_cap_line(name, std::nullopt, limits.max_file_bytes));
      continue;
    }
    if (*copied == Copied::OverTotalCap) {
      tell_skipped(over_total_cap_line(name, limits.max_total_bytes));
      break;
    }
    out.push_back(target);
  }
  return out;
}

}  // namespace

UnpackLimits unpack_limits() { return limits_slot().get(); }
void set_unpack_limits(UnpackLimits limits) { limits_slot().set(limits); }

std::string archive_extension(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return util::text::to_lower(name.substr(dot + 1));
}

std::expected<Unpacked, std::string> extract_archive(const fs::path& archive, const fs::path& target_folder,
                                                     std::string_view original_name) {
  std::string ext = archive_extension(archive);
  static const std::pair<std::string_view, int> kKinds[] = {{"zip", 0}, {"rar", 1}, {"7z", 2}, {"tar", 3},
                                                            {"gz", 4},  {"bz2", 5}, {"xz", 6}};
  int kind = -1;
  for (auto [name, k] : kKinds)
    if (ext == name) kind = k;
  if (kind < 0) return std::unexpected("不支持的压缩格式: " + ext);

  std::string templ = (target_folder / ".unpack-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected("创建目录失败: " + lib::os_error_text(errno));
  Unpacked out;
  out.folder = templ;
  std::expected<std::vector<fs::path>, std::string> files;
  switch (kind) {
    case 0: files = unpack_entries(archive, out.folder, Kind::Zip, original_name); break;
    case 1: files = unpack_entries(archive, out.folder, Kind::Rar, original_name); break;
    case 2: files = unpack_entries(archive, out.folder, Kind::SevenZip, original_name); break;
    case 3: files = unpack_entries(archive, out.folder, Kind::Tar, original_name); break;
    case 4: files = unpack_entries(archive, out.folder, Kind::Gz, original_name); break;
    case 5: files = unpack_entries(archive, out.folder, Kind::Bz2, original_name); break;
    default: files = unpack_entries(archive, out.folder, Kind::Xz, original_name); break;
  }
  if (!files) {
    std::error_code ec;
    fs::remove_all(out.folder, ec);
    return std::unexpected(files.error());
  }
  for (auto& f : *files) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(f, ec))) out.files.push_back(std::move(f));
  }
  return out;
}

}  // namespace kvr::attachment_downloader
