#include "attachment_downloader/archive_reading.h"

#include "attachment_downloader/decoder_memory.h"
#include "attachment_downloader/entry_names.h"
#include "attachment_downloader/rar_headers.h"
#include "attachment_downloader/unpack_limits.h"
#include "attachment_downloader/zip_directory.h"
#include "lib/os_error.h"
#include "logger/logger.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
// a link). The file and the archive's running `total` (every byte decoded,
// kept or not, so a bomb's work stays bounded) are checked before each
// write, so no more than the caps ever reaches the disk; a file that passes
// one is removed. Data that ends before the `declared` size is a cut entry
// (an archive cut short, or a volume whose set is not all here): an error,
// its partial file removed.
std::expected<Copied, std::string> copy_entry(archive* a, const fs::path& path, std::uint64_t& total,
                                              const UnpackLimits& limits, const std::string& name,
                                              std::optional<std::uint64_t> declared, std::string_view create_text,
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
  // A full disk may show only at the close: the entry is not whole then.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(std::string(write_text) + lib::os_error_text(err));
  }
  if (declared && written < *declared) {
    ::unlink(path.c_str());
    return std::unexpected(std::string(write_text) +
                           fmt::format("条目数据不完整: {}（应有 {} 字节，只读到 {} 字节）", name, *declared, written));
  }
  return Copied::Whole;
}

// Reads an entry left out to its end, the bytes dropped. Where the reader
// would decode it anyway to reach the next entry (solid 7z and RAR), this
// counts that work toward the archive's `total`: false once it passes the
// cap, where the reading stops.
std::expected<bool, std::string> pass_over(archive* a, std::uint64_t& total, const UnpackLimits& limits,
                                           std::string_view read_text) {
  char buf[8192];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return std::unexpected(std::string(read_text) + archive_text(a));
    total += static_cast<std::uint64_t>(n);
    if (total > limits.max_total_bytes) return false;
  }
}

// A line for an entry left out: kept for the caller, in the log and (but
// for links and other entries that are no file) on standard error.
void tell_skipped(EntriesRead& read, const std::string& line, bool on_stderr = true) {
  if (on_stderr) std::cerr << line << '\n';
  logger::log_lazy(logger::Level::Warn, [&] { return "[解压] " + line; });
  read.left_out.push_back(line);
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

// A 7z's entries and their sizes are told by its header at the end; its
// start header (32 bytes) gives where that header lies and how long it is,
// so an archive cut short is known by its length before any entry is read.
// The text for a cut archive, none for a whole one (or one that is no 7z).
std::optional<std::string> seven_zip_cut_text(int fd) {
  static constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto have = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[32] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return std::nullopt;
  const auto got = static_cast<std::size_t>(n);
  if (std::memcmp(head, kSignature, std::min(got, sizeof kSignature)) != 0) return std::nullopt;
  if (got < sizeof head) return fmt::format("压缩包数据不完整（只读到 {} 字节）", have);
  auto le64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | head[at + static_cast<std::size_t>(i)];
    return v;
  };
  const std::uint64_t offset = le64(12), size = le64(20);
  // A length past any real file is damage, not a cut: libarchive tells it.
  if (offset > (std::uint64_t{1} << 48) || size > (std::uint64_t{1} << 48)) return std::nullopt;
  const std::uint64_t whole = sizeof head + offset + size;
  if (have >= whole) return std::nullopt;
  return fmt::format("压缩包数据不完整（应有 {} 字节，只读到 {} 字节）", whole, have);
}

}  // namespace

std::expected<EntriesRead, std::string> unpack_entries(const fs::path& archive_path, const fs::path& folder,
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
  const util::UniqueFd in_guard(in);
  std::unordered_map<std::uint64_t, std::string> names;
  // 7z folders are solid as 7-Zip writes them by default: an entry left out
  // is decoded all the same to reach the next, as in a solid RAR.
  bool decodes_to_skip = kind == ArchiveKind::SevenZip;
  if (zip) {
    const std::vector<ZipRecord> records = read_zip_directory(in);
    if (auto r = check_zip_decoder_memory(in, records, limits); !r)
      return std::unexpected(r.error());
    names = zip_names(records);
  } else if (kind == ArchiveKind::Xz) {
    if (auto over = xz_file_memory_over(in, limits))
      return std::unexpected(texts.read + memory_text(*over, limits.max_decoder_memory));
  } else if (kind == ArchiveKind::Rar) {
    const auto flags = read_rar_archive_flags(in);
    // One volume alone never holds the whole set (a mail carries one per attachment).
    if (flags && flags->volume)
      return std::unexpected(std::string(texts.read) + "这是分卷压缩包中的一卷，缺少其他分卷，无法解压");
    decodes_to_skip = flags && flags->solid;
  } else if (kind == ArchiveKind::SevenZip) {
    if (auto cut = seven_zip_cut_text(in)) return std::unexpected(texts.read + *cut);
  }
  if (archive_read_open_fd(a.get(), in, 32 * 1024) != ARCHIVE_OK) return std::unexpected(texts.read + archive_text(a.get()));

  EntriesRead out;
  std::uint64_t& total = out.decoded_bytes;
  std::uint64_t entries = 0;
  // An entry left out: where reaching the next one decodes it, it is read
  // here so that the work counts; false when that passed the archive's cap.
  auto passed_over = [&](const std::string& name) -> std::expected<bool, std::string> {
    if (!decodes_to_skip) return true;
    auto within = pass_over(a.get(), total, limits, texts.entry);
    if (within && !*within) tell_skipped(out, over_total_cap_after_line(name, limits.max_total_bytes));
    return within;
  };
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
      auto copied = copy_entry(a.get(), target, total, limits, name, std::nullopt, texts.create, texts.write);
      if (!copied) return std::unexpected(copied.error());
      if (*copied == Copied::Whole) out.files.push_back(target);
      else if (*copied == Copied::OverFileCap) tell_skipped(out, over_file_cap_line(name, std::nullopt, limits.max_file_bytes));
      else tell_skipped(out, over_total_cap_line(name, limits.max_total_bytes));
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
    // Every entry left out below is passed over, its decoding counted.
    auto skip = [&](std::optional<std::string> line, bool on_stderr = true) -> std::expected<bool, std::string> {
      if (line) tell_skipped(out, *line, on_stderr);
      return passed_over(name);
    };
    std::expected<bool, std::string> go_on = true;
    auto type = archive_entry_filetype(e);
    auto rel = safe_relative(name, !zip);
    // A declared size over a cap is believed without unpacking; a smaller
    // one is checked while writing.
    const std::optional<std::uint64_t> declared =
        archive_entry_size_is_set(e) ? std::optional(static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))))
                                     : std::nullopt;
    if (type == AE_IFDIR) {
      go_on = skip(std::nullopt);
    } else if (!rel) {
      go_on = skip("跳过可疑路径: " + name);
    } else if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) {
      go_on = skip("跳过非普通文件: " + name, false);
    } else if (declared && *declared > limits.max_file_bytes) {
      go_on = skip(over_file_cap_line(name, declared, limits.max_file_bytes));
    } else if (declared && total + *declared > limits.max_total_bytes) {
      tell_skipped(out, over_total_cap_line(name, limits.max_total_bytes));
      break;
    } else {
      if (!make_parents(folder, *rel))
        return std::unexpected(std::string(texts.folder) + "无法创建目录: " + rel->parent_path().native());
      fs::path target = folder / *rel;
      auto copied = copy_entry(a.get(), target, total, limits, name, declared, texts.create, texts.write);
      if (!copied) return std::unexpected(copied.error());
      if (*copied == Copied::OverTotalCap) {
        tell_skipped(out, over_total_cap_line(name, limits.max_total_bytes));
        break;
      }
      if (*copied == Copied::OverFileCap) go_on = skip(over_file_cap_line(name, std::nullopt, limits.max_file_bytes));
      else out.files.push_back(target);
    }
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) break;
  }
  return out;
}

}  // namespace kvr::attachment_downloader
