#include "lib/private_files.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "util/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kvr::lib {

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }
}  // namespace

std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(err, std::system_category());
  }
  return {};
}

std::expected<std::optional<unsigned>, std::string> secure_private_directory(const std::filesystem::path& dir) {
  // Judged and narrowed through one descriptor: a folder put in its place
  // meanwhile is never the one changed. One its owner may not read is
  // judged by its path.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  const bool seen = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(dir.c_str(), &st) == 0;
  const int seen_errno = errno;
  const auto close_fd = [fd] {
    if (fd >= 0) ::close(fd);
  };
  if (!seen) {
    close_fd();
    return std::unexpected("读取数据目录失败 " + quoted_path(dir) + ": " + os_error_text(seen_errno));
  }
  if (st.st_uid != ::geteuid()) {
    close_fd();
    return std::unexpected(fmt::format("数据目录 {} 不属于当前用户，已拒绝使用", quoted_path(dir)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    close_fd();
    return std::nullopt;
  }
  const unsigned before = st.st_mode & 07777;
  const bool narrowed = fd >= 0 ? ::fchmod(fd, 0700) == 0 : ::chmod(dir.c_str(), 0700) == 0;
  const int chmod_errno = errno;
  close_fd();
  if (!narrowed)
    return std::unexpected(fmt::format("数据目录 {} 可被其他用户写入（权限 {:04o}），收紧为 0700 失败: {}",
                                       quoted_path(dir), before, os_error_text(chmod_errno)));
  return before;
}

namespace {

// Links are followed at most this many times, as the system does.
constexpr int kMaxLinks = 40;

// Root may change anything anyway; nobody else but the user is trusted.
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// What a walk along links must end on.
enum class Wanted { regular_file, folder };
bool is_wanted(const struct stat& st, Wanted wanted) {
  return wanted == Wanted::regular_file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

// Why a link's target is not used: a link on the way that is not the user's,
// a folder that someone else may change, or not what was wanted at the end.
struct LinkRefusal {
  enum { foreign_link, changeable_folder, wrong_kind } kind;
  std::filesystem::path where;
  int links = 0;  // links followed before the walk stopped
};

struct Reached {
  std::filesystem::path file;  // the target's path without links
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t owner = 0;
  int links = 0;  // links followed on the way
};

// Walks `todo` (the next component last) from `here`, a folder's path
// without links, component by component on O_PATH descriptors: each link is
// judged and read on the descriptor that was judged, so no link swapped
// meanwhile is followed unjudged.
std::expected<Reached, LinkRefusal> follow_links(std::filesystem::path here, std::vector<std::string> todo,
                                                 Wanted wanted) {
  int links = 0;
  const auto nowhere = [&] { return std::unexpected(LinkRefusal{LinkRefusal::wrong_kind, {}, links}); };
  util::UniqueFd dir(::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return nowhere();
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "/" || name == "..") {
      // `here` has no links, so its textual parent is the folder's parent.
      dir.reset(name == "/" ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      here = name == "/" ? here.root_path() : here.parent_path();
      if (dir.get() < 0) return nowhere();
      continue;
    }
    util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return nowhere();
    if (S_ISLNK(st.st_mode)) {
      ++links;
      if (!trusted_owner(st.st_uid))
        return std::unexpected(LinkRefusal{LinkRefusal::foreign_link, here / name, links});
      if (links > kMaxLinks) return nowhere();
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return nowhere();
      target.resize(static_cast<std::size_t>(n));
      std::vector<std::string> parts;
      if (target.front() == '/') parts.push_back("/");
      for (const auto& part : std::filesystem::path(target).relative_path()) parts.push_back(part.string());
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (todo.empty()) {
      if (!is_wanted(st, wanted)) return nowhere();
      return Reached{here / name, st.st_dev, st.st_ino, st.st_uid, links};
    }
    if (!S_ISDIR(st.st_mode)) return nowhere();
    here /= name;
    dir.reset(fd.release());
  }
  return nowhere();  // ended on "/" or ".."
}

// Walks the folders of `reached.file` from the root down (no link is
// followed now): each must be the user's or root's and writable by nobody
// else unless sticky. A file's own folder must be the user's and writable by
// nobody else, sticky or not (a sticky folder still lets others add a -wal
// beside the database or take a store's temporary name); a folder's own
// mode is left to secure_private_directory, which narrows it. The entry at
// the end must be the one followed to.
std::expected<void, LinkRefusal> check_folders(const Reached& reached, Wanted wanted) {
  const std::filesystem::path folder = reached.file.parent_path();
  std::filesystem::path here = folder.root_path();
  util::UniqueFd dir(::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::filesystem::path below_root = folder.relative_path();
  auto part = below_root.begin();
  for (;;) {
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0)
      return std::unexpected(LinkRefusal{LinkRefusal::changeable_folder, here});
    const bool own = here == folder;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool safe = own && wanted == Wanted::regular_file
                          ? st.st_uid == ::geteuid() && !others_write
                          : trusted_owner(st.st_uid) && (!others_write || (st.st_mode & S_ISVTX) != 0);
    if (!safe) return std::unexpected(LinkRefusal{LinkRefusal::changeable_folder, here});
    if (own) break;
    here /= *part;
    dir.reset(::openat(dir.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ++part;
  }
  util::UniqueFd end(::openat(dir.get(), reached.file.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (end.get() < 0 || ::fstat(end.get(), &st) != 0 || !is_wanted(st, wanted) || st.st_dev != reached.dev ||
      st.st_ino != reached.ino)
    return std::unexpected(LinkRefusal{LinkRefusal::wrong_kind, {}});
  return {};
}

// The refusal of `why` for `linked`, the file or the data folder reached
// through a link ("文件 <path> 是符号链接"); `wrong_kind` says what the target
// is not.
std::string link_refusal_text(const std::string& linked, const LinkRefusal& why, std::string_view wrong_kind) {
  switch (why.kind) {
    case LinkRefusal::foreign_link:
      return fmt::format("{}，其路径上的链接 {} 不属于当前用户，已拒绝使用", linked, quoted_path(why.where));
    case LinkRefusal::changeable_folder:
      return fmt::format("{}，其目标路径上的文件夹 {} 可被其他用户改动，已拒绝使用", linked, quoted_path(why.where));
    case LinkRefusal::wrong_kind:
      break;
  }
  return fmt::format("{}，{}，已拒绝使用", linked, wrong_kind);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_private_file(const std::filesystem::path& path) {
  const auto not_ours = [&] {
    return std::unexpected(fmt::format("文件 {} 不属于当前用户，已拒绝使用", quoted_path(path)));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;  // missing: its use reports any other cause
  if (st.st_uid != ::geteuid()) return not_ours();
  if (!S_ISLNK(st.st_mode)) return path;
  // The target is then used by its path (SQLite opens it and puts its -wal
  // and -shm beside it; the stores write a temporary file there and rename
  // it): only where nobody else can change that path between this check and
  // the use. The link's own folder is the data folder, already judged.
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
  std::expected<Reached, LinkRefusal> reached =
      ec ? std::unexpected(LinkRefusal{LinkRefusal::wrong_kind, {}})
         : follow_links(folder, {path.filename().string()}, Wanted::regular_file);
  std::expected<void, LinkRefusal> checked;
  if (reached) checked = check_folders(*reached, Wanted::regular_file);
  if (reached && checked) {
    if (reached->owner != ::geteuid()) return not_ours();
    return reached->file;
  }
  return std::unexpected(link_refusal_text(fmt::format("文件 {} 是符号链接", quoted_path(path)),
                                           reached ? checked.error() : reached.error(), "其目标不是普通文件"));
}

std::expected<std::filesystem::path, std::string> resolve_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(dir, ec);
  if (ec) return dir;  // its use reports the cause
  std::vector<std::string> todo;
  for (const auto& part : whole.relative_path()) todo.push_back(part.string());
  std::reverse(todo.begin(), todo.end());
  auto reached = follow_links(whole.root_path(), std::move(todo), Wanted::folder);
  // Without a link on the way the folder is judged by its own owner and mode
  // alone; a walk that failed without one leaves the cause to its use.
  if (reached ? reached->links == 0 : reached.error().links == 0) return dir;
  std::expected<void, LinkRefusal> checked;
  if (reached) checked = check_folders(*reached, Wanted::folder);
  if (reached && checked) return reached->file;
  return std::unexpected(link_refusal_text(fmt::format("数据目录 {} 的路径经过符号链接", quoted_path(dir)),
                                           reached ? checked.error() : reached.error(), "其目标不是文件夹"));
}

void remove_stale_private_temps(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0 || name.size() - at != 11) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::filesystem::remove(it->path(), type_ec);
  }
}

namespace {

// A fresh 0600 file beside `path`, filled by `fill`, synced and renamed over
// `path`; on any failure the temporary file is removed and `path` untouched.
std::error_code replace_private_file(const std::filesystem::path& path,
                                     const std::function<std::error_code(int)>& fill) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // mkstemp creates the file 0600 and never reuses an existing name.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  auto fail = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return ec;
  };
  if (auto ec = fill(fd)) return fail(ec);
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(tmpl.c_str());
    return ec;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(tmpl.c_str());
    return ec;
  }
  return {};
}

}  // namespace

std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_private_file(path, [bytes](int fd) { return write_all(fd, bytes); });
}

std::error_code write_private_file_in_pieces(const std::filesystem::path& path,
                                             const std::function<bool(std::string&)>& next) {
  return replace_private_file(path, [&](int fd) -> std::error_code {
    std::string piece;
    off_t written = 0;
    for (bool more = true; more;) {
      piece.clear();
      more = next(piece);
      if (auto ec = write_all(fd, piece)) return ec;
      // Start the write-back of this piece while the next one is made; the
      // final fsync still waits for all of it (a refusal here costs speed only).
      if (more && !piece.empty())
        (void)::sync_file_range(fd, written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
      written += static_cast<off_t>(piece.size());
    }
    return {};
  });
}

PrivateCopy copy_private_file(const std::string& source, const std::filesystem::path& path,
                              std::uint64_t max_bytes) {
  // The page names the source: only a regular file is read (a FIFO cannot
  // hold the copy), and only the path as given.
  auto opened = open_regular_file(source);
  if (!opened) return {opened.error(), 0};
  const int in = *opened;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const auto ec = last_error();
    ::close(in);
    return {ec, 0};
  }
  // The size judged against the cap is the size copied: reading to the end
  // instead would follow a file that is still being written.
  PrivateCopy result{{}, static_cast<std::uint64_t>(st.st_size)};
  if (result.size > max_bytes) {
    ::close(in);
    result.error = make_error_code(FileIoError::too_large);
    return result;
  }
  result.error = replace_private_file(path, [in, size = result.size](int fd) -> std::error_code {
    std::string buffer(std::min<std::uint64_t>(size, 1 << 16), '\0');
    for (std::uint64_t left = size; left > 0;) {
      const ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) return {};  // shorter meanwhile: what it still holds
      if (auto e = write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return e;
      left -= static_cast<std::uint64_t>(n);
    }
    return {};
  });
  ::close(in);
  return result;
}

int open_private_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace kvr::lib
