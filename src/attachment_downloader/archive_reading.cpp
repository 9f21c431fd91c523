#include "attachment_downloader/archive_reading.h"

#include "attachment_downloader/decoder_memory.h"
#include "attachment_downloader/entry_names.h"
#include "attachment_downloader/unpack_limits.h"
#include "attachment_downloader/zip_directory.h"
#include "lib/os_error.h"
#include "logger/logger.h"
#include "util/text.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <unordered_map>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? util::utf8::to_valid(e) : std::string("未知错误");
}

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

KindTexts texts_of(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return {"打开ZIP文件失败: ", "读取ZIP文件失败: ", "读取ZIP条目失败: ", "创建目录失败: ", "创建文件失败: ",
              "写入文件失败: "};
    case ArchiveKind::Tar:
      return {"打开TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ", "解压TAR文件失败: ",
              "解压TAR文件失败: "};
    case ArchiveKind::SevenZip:
      return {"7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: ", "7z解压失败: "};
    case ArchiveKind::Rar:
      return {"RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: ", "RAR解压失败: "};
    case ArchiveKind::Gz: return {"打开GZ文件失败: ", "解压GZ文件失败: ", "解压GZ文件失败: ", "", "创建输出文件失败: ", "解压GZ文件失败: "};
    case ArchiveKind::Xz: return {"打开XZ文件失败: ", "解压XZ文件失败: ", "解压XZ文件失败: ", "", "创建输出文件失败: ", "解压XZ文件失败: "};
    case ArchiveKind::Bz2: break;
  }
  return {"打开BZ2文件失败: ", "解压BZ2文件失败: ", "解压BZ2文件失败: ", "", "创建输出文件失败: ", "解压BZ2文件失败: "};
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> unpack_entries(const fs::path& archive_path, const fs::path& folder,
                                                                 ArchiveKind kind, std::string_view original_name) {
  UnpackLimits limits = unpack_limits();
  Utf8CharacterLocale name_locale;
  ArchivePtr a(archive_read_new());
  const bool zip = kind == ArchiveKind::Zip;
  const bool stream = kind == ArchiveKind::Gz || kind == ArchiveKind::Xz || kind == ArchiveKind::Bz2;
  const KindTexts texts = texts_of(kind);
  if (zip) {
    // Through the central directory only, as every real ZIP has one; with
    // no character set named, libarchive leaves unflagged names as bytes.
    archive_read_support_format_zip_seekable(a.get());
  } else if (kind == ArchiveKind::Tar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  } else if (kind == ArchiveKind::SevenZip) {
    archive_read_support_format_7zip(a.get());
  } else if (kind == ArchiveKind::Rar) {
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
  } else {
    archive_read_support_format_raw(a.get());
    if (kind == ArchiveKind::Gz) archive_read_support_filter_gzip(a.get());
    if (kind == ArchiveKind::Xz) archive_read_support_filter_xz(a.get());
    if (kind == ArchiveKind::Bz2) archive_read_support_filter_bzip2(a.get());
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
  } else if (kind == ArchiveKind::Xz) {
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

}  // namespace kvr::attachment_downloader
