#include "attachment_downloader/archive_extract.h"

#include "lib/os_error.h"
#include "logger/logger.h"
#include "util/process.h"
#include "util/setting.h"
#include "util/text.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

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

enum class Kind { Zip, Tar, Gz, Xz, Bz2 };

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

// Copies the entry's data into `path` (created or truncated, never through
// a link), counting toward the total.
std::expected<void, std::string> copy_entry(archive* a, const fs::path& path, std::uint64_t& total,
                                            const UnpackLimits& limits, std::string_view create_text,
                                            std::string_view write_text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(create_text) + lib::os_error_text(errno));
  char buf[8192];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string(write_text) + archive_text(a));
    }
    total += static_cast<std::uint64_t>(n);
    if (total > limits.max_total_bytes) {
      ::close(fd);
      return std::unexpected(fmt::format("{}解压后的内容超过上限（{} 字节）", write_text, limits.max_total_bytes));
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
  return {};
}

std::expected<std::vector<fs::path>, std::string> unpack_entries(const fs::path& archive_path, const fs::path& folder,
                                                                 Kind kind, std::string_view original_name) {
  UnpackLimits limits = unpack_limits();
  ArchivePtr a(archive_read_new());
  const bool zip = kind == Kind::Zip;
  const bool stream = kind == Kind::Gz || kind == Kind::Xz || kind == Kind::Bz2;
  if (zip) {
    archive_read_support_format_zip(a.get());
    archive_read_set_options(a.get(), "zip:hdrcharset=CP437");
  } else if (kind == Kind::Tar) {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  } else {
    archive_read_support_format_raw(a.get());
    if (kind == Kind::Gz) archive_read_support_filter_gzip(a.get());
    if (kind == Kind::Xz) archive_read_support_filter_xz(a.get());
    if (kind == Kind::Bz2) archive_read_support_filter_bzip2(a.get());
  }
  const char* open_text = zip ? "打开ZIP文件失败: " : kind == Kind::Tar ? "打开TAR文件失败: "
                                                : kind == Kind::Gz    ? "打开GZ文件失败: "
                                                : kind == Kind::Xz    ? "打开XZ文件失败: "
                                                                      : "打开BZ2文件失败: ";
  const char* stream_text = kind == Kind::Gz ? "解压GZ文件失败: " : kind == Kind::Xz ? "解压XZ文件失败: " : "解压BZ2文件失败: ";
  int in = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(open_text + lib::os_error_text(errno));
  if (archive_read_open_fd(a.get(), in, 32 * 1024) != ARCHIVE_OK) {
    std::string why = archive_text(a.get());
    ::close(in);
    if (zip) return std::unexpected("读取ZIP文件失败: " + why);
    if (kind == Kind::Tar) return std::unexpected("解压TAR文件失败: " + why);
    return std::unexpected(stream_text + why);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } in_guard{in};

  std::vector<fs::path> out;
  std::uint64_t total = 0, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      std::string why = archive_text(a.get());
      if (zip) return std::unexpected((entries == 0 ? "读取ZIP文件失败: " : "读取ZIP条目失败: ") + why);
      if (kind == Kind::Tar) return std::unexpected("解压TAR文件失败: " + why);
      return std::unexpected(stream_text + why);
    }
    if (++entries > limits.max_entries) {
      std::string text = fmt::format("条目数超过上限（{} 个）", limits.max_entries);
      if (zip) return std::unexpected("读取ZIP文件失败: " + text);
      return std::unexpected("解压TAR文件失败: " + text);
    }
    if (stream) {
      std::string name = original_name.empty() ? archive_path.stem().native()
                                               : fs::path(std::string(original_name)).stem().native();
      for (char& c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
      if (!util::text::is_valid_utf8(name) || name.empty() || name == "." || name == "..") name = "extracted";
      fs::path target = folder / name;
      if (auto r = copy_entry(a.get(), target, total, limits, "创建输出文件失败: ", stream_text); !r)
        return std::unexpected(r.error());
      out.push_back(target);
      break;  // one stream only
    }
    const char* utf8 = archive_entry_pathname_utf8(e);
    std::string name = utf8 ? utf8 : util::utf8::to_valid(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    if (zip && archive_entry_is_encrypted(e))
      return std::unexpected("读取ZIP条目失败: 条目已加密，无法读取: " + name);
    if (zip && !name.empty() && (name.ends_with('/') || name.front() == '.')) continue;
    if (zip && name.find("/__") != std::string::npos) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    auto rel = safe_relative(name, !zip);
    if (!rel) {
      std::cerr << "跳过可疑路径: " << name << '\n';
      logger::log_lazy(logger::Level::Warn, [&] { return "[解压] 跳过可疑路径: " + name; });
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr) {
      logger::log_lazy(logger::Level::Warn, [&] { return "[解压] 跳过非普通文件: " + name; });
      continue;
    }
    if (!make_parents(folder, *rel)) {
      return std::unexpected(std::string(zip ? "创建目录失败: " : "解压TAR文件失败: ") + "无法创建目录: " +
                             rel->parent_path().native());
    }
    fs::path target = folder / *rel;
    if (auto r = copy_entry(a.get(), target, total, limits, zip ? "创建文件失败: " : "解压TAR文件失败: ",
                            zip ? "写入文件失败: " : "解压TAR文件失败: ");
        !r)
      return std::unexpected(r.error());
    out.push_back(target);
  }
  return out;
}

// The program that answers to "7z" here: Debian's 7zip names it 7zz.
std::string seven_zip_program() {
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  for (const char* name : {"7z", "7zz"}) {
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string_view::npos) end = p.size();
      fs::path candidate = fs::path(std::string(p.substr(start, end - start))) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return name;
      start = end + 1;
    }
  }
  return "7z";
}

std::expected<std::vector<fs::path>, std::string> unpack_with_tool(const fs::path& archive_path,
                                                                   const fs::path& folder, bool rar) {
  std::expected<void, std::string> ran =
      rar ? run_command("unrar", {"x", "-o+", archive_path.native(), folder.native() + "/"})
          : run_command(seven_zip_program(), {"x", "-y", "-o" + folder.native(), archive_path.native()});
  if (!ran) return std::unexpected((rar ? "RAR解压失败: " : "7z解压失败: ") + ran.error());
  auto files = collect_files(folder);
  if (!files) return files;
  UnpackLimits limits = unpack_limits();
  std::uint64_t total = 0;
  for (const auto& f : *files) {
    std::error_code ec;
    total += fs::file_size(f, ec);
  }
  if (files->size() > limits.max_entries || total > limits.max_total_bytes)
    return std::unexpected(fmt::format("{}解压后的内容超过上限（{} 字节、{} 个文件）", rar ? "RAR解压失败: " : "7z解压失败: ",
                                       limits.max_total_bytes, limits.max_entries));
  return files;
}

void collect_recursive(const fs::path& folder, std::vector<fs::path>& out, std::error_code& ec) {
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      collect_recursive(it->path(), out, ec);
      if (ec) return;
    } else if (fs::is_regular_file(st)) {
      out.push_back(it->path());
    }
  }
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

std::expected<void, std::string> run_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions options;
  options.timeout = unpack_limits().tool_timeout;
  auto r = util::run_process(argv, options);
  if (!r) return std::unexpected("执行命令失败: " + r.error());
  if (r->timed_out) return std::unexpected("执行命令失败: 超过时间上限");
  if (!r->succeeded()) return std::unexpected("命令执行失败: " + util::utf8::to_valid(r->standard_error));
  return {};
}

std::expected<std::vector<fs::path>, std::string> collect_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(st)) return out;
  collect_recursive(folder, out, ec);
  if (ec) return std::unexpected("遍历文件失败: " + lib::os_error_text(ec));
  return out;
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
    case 1: files = unpack_with_tool(archive, out.folder, true); break;
    case 2: files = unpack_with_tool(archive, out.folder, false); break;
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
  // Tools may leave links or devices behind: only regular files count.
  if (kind == 1 || kind == 2) {
    out.files = std::move(*files);
  } else {
    for (auto& f : *files) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(f, ec))) out.files.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace kvr::attachment_downloader
