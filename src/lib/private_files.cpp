#include "lib/private_files.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "util/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kvr::lib {

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

class KeptFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kvr.kept_folder"; }
  std::string message(int c) const override {
    switch (static_cast<KeptFolderError>(c)) {
      case KeptFolderError::target_absent: return "链接指向的文件夹现在不在，所在的磁盘可能未挂载";
    }
    return "未知错误";
  }
};
}  // namespace

const std::error_category& kept_folder_category() {
  static const KeptFolderCategory category;
  return category;
}

std::error_code make_error_code(KeptFolderError e) { return {static_cast<int>(e), kept_folder_category()}; }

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

namespace {

// How the texts of the folder checks name the folder they judge.
struct JudgedFolderName {
  std::string_view what;           // "数据目录 <path> ..."
  std::string_view create_failed;  // the prefix of a failed creation
};
constexpr JudgedFolderName kDataFolderName{"数据目录", "创建应用数据目录失败: "};
// The cookie jar's folder ($XDG_STATE_HOME/<identifier>) is not the data folder.
constexpr JudgedFolderName kStateFolderName{"状态目录", "创建状态目录失败: "};

// secure_private_directory with the texts naming the folder as `named` does.
std::expected<std::optional<unsigned>, std::string> secure_named_directory(const std::filesystem::path& dir,
                                                                           const JudgedFolderName& named) {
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
    return std::unexpected(fmt::format("读取{}失败 {}: {}", named.what, quoted_path(dir), os_error_text(seen_errno)));
  }
  if (st.st_uid != ::geteuid()) {
    close_fd();
    return std::unexpected(fmt::format("{} {} 不属于当前用户，已拒绝使用", named.what, quoted_path(dir)));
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
    return std::unexpected(fmt::format("{} {} 可被其他用户写入（权限 {:04o}），收紧为 0700 失败: {}", named.what,
                                       quoted_path(dir), before, os_error_text(chmod_errno)));
  return before;
}

}  // namespace

std::expected<std::optional<unsigned>, std::string> secure_private_directory(const std::filesystem::path& dir) {
  return secure_named_directory(dir, kDataFolderName);
}

namespace {

// Links are followed at most this many times, as the system does.
constexpr int kMaxLinks = 40;

// Root may change anything anyway; nobody else but the user is trusted.
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Hands each entry of the passwd or group file `file` to `visit`, as
// `read` (fgetpwent_r or fgetgrent_r) reads it into `buffer`. Answers how the
// reading ended: ENOENT when the whole file was read, -1 when it could not be
// opened, else the reader's error.
template <class Entry, class Read, class Visit>
int each_entry(const char* file, Read read, std::vector<char>& buffer, Visit visit) {
  FILE* stream = std::fopen(file, "re");
  if (stream == nullptr) return -1;
  Entry entry {};
  Entry* seen = nullptr;
  int rc = 0;
  while ((rc = read(stream, &entry, buffer.data(), buffer.size(), &seen)) == 0) visit(entry);
  std::fclose(stream);
  return rc;
}

// Whether group `gid` has a member other than this user: one listed in the
// group's entry (a name without a passwd entry counts as another) or one
// whose primary group it is. The files are read directly (fgetgrent_r and
// fgetpwent_r keep no shared state, so any thread may ask); a group they do
// not list, or files that cannot be read, count as shared.
bool group_has_other_member(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buffer(1 << 16);
  std::vector<std::pair<std::string, uid_t>> users;
  bool other = false;
  const int pw_rc = each_entry<passwd>("/etc/passwd", ::fgetpwent_r, buffer, [&](const passwd& pw) {
    users.emplace_back(pw.pw_name, pw.pw_uid);
    other = other || (pw.pw_gid == gid && pw.pw_uid != me);
  });
  if (other || pw_rc != ENOENT) return true;
  bool listed = false;
  const int gr_rc = each_entry<group>("/etc/group", ::fgetgrent_r, buffer, [&](const group& gr) {
    if (gr.gr_gid != gid) return;
    listed = true;
    for (char** member = gr.gr_mem; *member != nullptr; ++member) {
      const auto user = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.first == *member; });
      other = other || user == users.end() || user->second != me;
    }
  });
  return other || !listed || gr_rc != ENOENT;
}

// Whether a user other than this one may write into the folder `st`: the
// others' write bit, or the group's when the group has another member (a
// user's private group lets nobody else in).
bool others_may_write(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && group_has_other_member(st.st_gid);
}

// A folder on the way to a file or to the data folder: the user's or root's,
// and writable by nobody else unless sticky (nobody else can then replace
// what is ours in it).
bool safe_folder_on_way(const struct stat& st) {
  return trusted_owner(st.st_uid) && (!others_may_write(st) || (st.st_mode & S_ISVTX) != 0);
}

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
  int error = 0;  // wrong_kind: the system's errno (EEXIST: something else is there)
  bool at_end = false;  // wrong_kind EEXIST: the path's last entry is what is not wanted
};

struct Reached {
  std::filesystem::path file;  // the target's path without links
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  gid_t group = 0;
  int links = 0;  // links followed on the way
  // A folder walk that may end early: the given path's last components that
  // do not exist yet, in order; `file` is then the deepest folder there is.
  std::vector<std::string> missing;
};

// One component still to walk; `from_link` when it comes from a link's text.
struct Step {
  std::string name;
  bool from_link = false;
};

// How a walk judges its way.
struct WalkRules {
  Wanted wanted;
  // Every folder the walk looks into must be safe_folder_on_way: a path
  // that is used as given (through its links) is only as safe as each
  // folder on it.
  bool judge_folders = false;
  // The given path's own last components may be missing (never a link's
  // target): they are answered in Reached::missing.
  bool missing_tail = false;
};

// Walks `todo` (the next component last) from `here`, a folder's path
// without links, component by component on O_PATH descriptors: each link is
// judged and read on the descriptor that was judged, so no link swapped
// meanwhile is followed unjudged.
std::expected<Reached, LinkRefusal> follow_links(std::filesystem::path here, std::vector<Step> todo,
                                                 WalkRules rules) {
  int links = 0;
  const auto nowhere = [&](int error) {
    return std::unexpected(LinkRefusal{LinkRefusal::wrong_kind, {}, links, error});
  };
  util::UniqueFd dir(::open(here.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return nowhere(errno);
  while (!todo.empty()) {
    const Step step = std::move(todo.back());
    todo.pop_back();
    const std::string& name = step.name;
    if (name.empty() || name == ".") continue;
    if (name == "/" || name == "..") {
      // `here` has no links, so its textual parent is the folder's parent.
      dir.reset(name == "/" ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : ::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      here = name == "/" ? here.root_path() : here.parent_path();
      if (dir.get() < 0) return nowhere(errno);
      continue;
    }
    if (rules.judge_folders) {
      struct stat way {};
      if (::fstat(dir.get(), &way) != 0) return nowhere(errno);
      if (!safe_folder_on_way(way))
        return std::unexpected(LinkRefusal{LinkRefusal::changeable_folder, here, links});
    }
    util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 && errno == ENOENT && rules.missing_tail && !step.from_link) {
      // Only the given path's own components are left (a link's are walked
      // before what follows it): the deepest folder there is.
      Reached end{here, 0, 0, 0, 0, 0, links, {name}};
      for (auto rest = todo.rbegin(); rest != todo.rend(); ++rest) end.missing.push_back(rest->name);
      if (::fstat(dir.get(), &st) != 0) return nowhere(errno);
      end.dev = st.st_dev;
      end.ino = st.st_ino;
      end.owner = st.st_uid;
      end.mode = st.st_mode;
      end.group = st.st_gid;
      return end;
    }
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return nowhere(errno);
    if (S_ISLNK(st.st_mode)) {
      ++links;
      if (!trusted_owner(st.st_uid))
        return std::unexpected(LinkRefusal{LinkRefusal::foreign_link, here / name, links});
      if (links > kMaxLinks) return nowhere(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return nowhere(EINVAL);
      target.resize(static_cast<std::size_t>(n));
      std::vector<Step> parts;
      if (target.front() == '/') parts.push_back({"/", true});
      for (const auto& part : std::filesystem::path(target).relative_path()) parts.push_back({part.string(), true});
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (todo.empty()) {
      if (!is_wanted(st, rules.wanted)) {
        auto refused = nowhere(EEXIST);
        refused.error().at_end = true;
        return refused;
      }
      return Reached{here / name, st.st_dev, st.st_ino, st.st_uid, st.st_mode, st.st_gid, links, {}};
    }
    if (!S_ISDIR(st.st_mode)) return nowhere(EEXIST);
    here /= name;
    dir.reset(fd.release());
  }
  return nowhere(EINVAL);  // ended on "/" or ".."
}

// Walks the folders of `reached.file` from the root down (no link is
// followed now): each must be the user's or root's and writable by nobody
// else unless sticky; the file's own folder must be the user's and writable
// by nobody else, sticky or not (a sticky folder still lets others add a -wal
// beside the database or take a store's temporary name). The entry at the
// end must be the one followed to.
std::expected<void, LinkRefusal> check_file_folders(const Reached& reached) {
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
    const bool safe = own ? st.st_uid == ::geteuid() && !others_may_write(st) : safe_folder_on_way(st);
    if (!safe) return std::unexpected(LinkRefusal{LinkRefusal::changeable_folder, here});
    if (own) break;
    here /= *part;
    dir.reset(::openat(dir.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ++part;
  }
  util::UniqueFd end(::openat(dir.get(), reached.file.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (end.get() < 0 || ::fstat(end.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != reached.dev ||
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

// Walks the data folder's whole path from the root.
std::expected<Reached, LinkRefusal> walk_data_folder(const std::filesystem::path& whole) {
  std::vector<Step> todo;
  for (const auto& part : whole.relative_path()) todo.push_back({part.string()});
  std::reverse(todo.begin(), todo.end());
  return follow_links(whole.root_path(), std::move(todo), {Wanted::folder, true, true});
}

// Makes `missing` (in order) inside the folder `deepest` (a path without
// links, just judged), each 0700, through descriptors: no link is followed.
// One made meanwhile by another start is taken as it is (the next walk judges
// it). It stops at a "..": what lies beyond may exist already and is the next
// walk's to judge.
int make_missing_folders(const Reached& deepest) {
  util::UniqueFd dir(::open(deepest.file.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  for (const auto& name : deepest.missing) {
    if (name == "..") return 0;
    if (name.empty() || name == ".") continue;
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    util::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ELOOP || errno == ENOTDIR ? EEXIST : errno;
    dir = std::move(next);
  }
  return 0;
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
         : follow_links(folder, std::vector<Step>{Step{path.filename().string()}}, {Wanted::regular_file});
  std::expected<void, LinkRefusal> checked;
  if (reached) checked = check_file_folders(*reached);
  if (reached && checked) {
    if (reached->owner != ::geteuid()) return not_ours();
    return reached->file;
  }
  return std::unexpected(link_refusal_text(fmt::format("文件 {} 是符号链接", quoted_path(path)),
                                           reached ? checked.error() : reached.error(), "其目标不是普通文件"));
}

namespace {

// resolve_private_folder for the absolute path `whole` (of the data folder
// `dir`, as the texts name it); `links_before` links were followed on the
// way to `whole` already.
std::expected<std::filesystem::path, std::string> judge_folder_way(const std::filesystem::path& whole,
                                                                   const std::filesystem::path& dir,
                                                                   int links_before, const JudgedFolderName& named) {
  // The way is judged as far as it exists before anything is made on it;
  // what is missing is then made in the folder the walk ended in (up to a
  // "..") and the whole way judged once more, one more time for each "..".
  const auto back_steps = std::count_if(whole.begin(), whole.end(), [](const auto& part) { return part == ".."; });
  for (long pass = 0;; ++pass) {
    auto reached = walk_data_folder(whole);
    if (!reached) {
      const LinkRefusal& why = reached.error();
      if (why.links + links_before == 0) {
        if (why.kind == LinkRefusal::changeable_folder)
          return std::unexpected(fmt::format("{} {} 的路径上的文件夹 {} 可被其他用户改动，已拒绝使用", named.what,
                                             quoted_path(dir), quoted_path(why.where)));
        // A file where the folder should be is no folder to use, as a link
        // to one is not.
        if (why.error == EEXIST && why.at_end)
          return std::unexpected(fmt::format("{} {} 不是文件夹，已拒绝使用", named.what, quoted_path(dir)));
        return std::unexpected(std::string(named.create_failed) + os_error_text(why.error));
      }
      return std::unexpected(
          link_refusal_text(fmt::format("{} {} 的路径经过符号链接", named.what, quoted_path(dir)), why, "其目标不是文件夹"));
    }
    const std::vector<std::string>& missing = reached->missing;
    if (missing.empty()) return reached->file;
    if (pass > back_steps) return std::unexpected(std::string(named.create_failed) + os_error_text(ENOENT));
    if (pass == 0 && std::find(missing.begin(), missing.end(), "..") != missing.end()) {
      // A missing folder the path steps back from is only a stepping stone:
      // where the path leads from the folder the walk ended in is judged
      // (and made) first, so a refused way leaves nothing behind.
      std::vector<std::string> ahead;
      for (const auto& name : missing) {
        if (name == ".." && !ahead.empty() && ahead.back() != "..")
          ahead.pop_back();
        else if (!name.empty() && name != ".")
          ahead.push_back(name);
      }
      std::filesystem::path beyond = reached->file;
      for (const auto& name : ahead) beyond /= name;
      if (auto judged = judge_folder_way(beyond, dir, links_before + reached->links, named); !judged) return judged;
    }
    if (const int error = make_missing_folders(*reached))
      return std::unexpected(std::string(named.create_failed) + os_error_text(error));
  }
}

// resolve_private_folder with the texts naming the folder as `named` does.
std::expected<std::filesystem::path, std::string> resolve_named_folder(const std::filesystem::path& dir,
                                                                       const JudgedFolderName& named) {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(std::string(named.create_failed) + os_error_text(ec));
  return judge_folder_way(whole, dir, 0, named);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_private_folder(const std::filesystem::path& dir) {
  return resolve_named_folder(dir, kDataFolderName);
}

namespace {

// How `name` in the folder `parent` (the data folder `dir`) stands as a
// folder to keep: "" when it is kept as it is, else why it is not; `missing`
// when nothing is there, `error` when it could not be looked at.
struct KeptJudgement {
  std::string_view why;
  bool missing = false;
  int error = 0;
  // The user's own link whose way passes the rule but whose target is not
  // (yet) a folder: a disk that is not mounted. Kept as it is, not used.
  bool target_absent = false;
};

KeptJudgement judge_kept_folder(int parent, const std::filesystem::path& dir, const std::string& name,
                                KeptFolder kind) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? KeptJudgement{{}, true} : KeptJudgement{{}, false, errno};
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return {"不属于当前用户"};
    if (others_may_write(st)) return {"可被其他用户改动"};
    return {};
  }
  if (!S_ISLNK(st.st_mode)) return {"不是文件夹"};
  if (kind != KeptFolder::may_be_link) return {"是符号链接"};
  // The user's own link (the link itself, not where it leads) is kept when
  // its way passes the data folder's rule and it ends on a folder of the
  // user's that nobody else may write: sticky or not, since what is kept
  // there is opened and listed by name.
  if (st.st_uid != ::geteuid()) return {"是不属于当前用户的符号链接"};
  std::error_code ec;
  const std::filesystem::path link_free = std::filesystem::canonical(dir, ec);
  if (ec) return {{}, false, ec.value()};
  auto reached = follow_links(link_free, std::vector<Step>{Step{name}}, {Wanted::folder, true, false});
  if (!reached) {
    switch (reached.error().kind) {
      case LinkRefusal::foreign_link: return {"是符号链接，其路径上的链接不属于当前用户"};
      case LinkRefusal::changeable_folder: return {"是符号链接，其目标路径可被其他用户改动"};
      case LinkRefusal::wrong_kind: break;
    }
    // Every folder and link up to where the way stops passed the rule, so
    // only the user (or root) can put a folder there: a disk that is not
    // mounted, or not yet. The link stays for the disk's return; replacing
    // it would send every later file to the internal disk for good.
    const int stopped = reached.error().error;
    if (stopped == ENOENT || stopped == EEXIST) return {{}, false, 0, true};
    return {"是符号链接，其目标不是文件夹"};
  }
  struct stat target {};
  target.st_mode = reached->mode;
  target.st_gid = reached->group;
  // Root's folder that nobody else may write is where a disk is mounted
  // while it is away (the mount point itself): waited for like a missing one.
  if (reached->owner == 0 && ::geteuid() != 0 && !others_may_write(target)) return {{}, false, 0, true};
  if (reached->owner != ::geteuid() || others_may_write(target))
    return {"是符号链接，其目标不是当前用户私有的文件夹"};
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> move_aside(int parent, const std::string& name) {
  for (int n = 1;; ++n) {
    std::string aside = name + ".aside-" + std::to_string(n);
    if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST || n >= 1000) return std::unexpected(last_error());
  }
}

std::expected<void, std::string> make_sure_of_private_folder(const std::filesystem::path& dir) {
  if (!dir.is_absolute())
    return std::unexpected(fmt::format("文件夹 {} 不是绝对路径，已拒绝使用", quoted_path(dir)));
  if (auto way = resolve_named_folder(dir, kStateFolderName); !way) return std::unexpected(way.error());
  if (auto safe = secure_named_directory(dir, kStateFolderName); !safe) return std::unexpected(safe.error());
  return {};
}

std::vector<std::string> aside_entries(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::pair<long, std::string>> found;
  const std::string prefix = name + ".aside-";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix) || entry.size() == prefix.size() || entry.size() > prefix.size() + 4) continue;
    const std::string digits = entry.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::stol(digits), entry);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

KeptFolderState kept_folder_state(const std::filesystem::path& dir, const std::string& name, KeptFolder kind) {
  util::UniqueFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return KeptFolderState::unknown;
  const KeptJudgement judged = judge_kept_folder(parent.get(), dir, name, kind);
  if (judged.error != 0) return KeptFolderState::unknown;
  if (judged.missing) return KeptFolderState::missing;
  if (judged.target_absent) return KeptFolderState::target_absent;
  return judged.why.empty() ? KeptFolderState::kept : KeptFolderState::refused;
}

bool is_kept_private_folder(const std::filesystem::path& dir, const std::string& name, KeptFolder kind) {
  return kept_folder_state(dir, name, kind) == KeptFolderState::kept;
}

std::string absent_link_target_text(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path link = dir / name;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  return fmt::format("文件夹 {} 是指向 {} 的链接，该处现在没有可用的文件夹，所在的磁盘可能未挂载；接上磁盘后再试",
                     quoted_path(link), ec ? std::string("（无法读取）") : quoted_path(target));
}

std::string kept_folder_failure(const std::filesystem::path& dir, const std::string& name, std::error_code ec,
                                std::string_view prefix) {
  if (ec == KeptFolderError::target_absent) return absent_link_target_text(dir, name);
  return std::string(prefix) + os_error_text(ec);
}

std::error_code keep_private_subfolder(const std::filesystem::path& dir, const std::string& name, KeptFolder kind) {
  util::UniqueFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return last_error();
  const std::filesystem::path folder = dir / name;
  // Judged by what is there (a link's target only as the rule walks it),
  // made when missing and judged again; a few rounds cover another start
  // doing the same meanwhile.
  for (int round = 0; round < 4; ++round) {
    const KeptJudgement judged = judge_kept_folder(parent.get(), dir, name, kind);
    if (judged.error != 0) return std::error_code(judged.error, std::system_category());
    if (judged.target_absent) return make_error_code(KeptFolderError::target_absent);
    if (judged.missing) {
      if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
      continue;
    }
    if (judged.why.empty()) return {};
    // What is there may have been put there by someone else: it is kept
    // under a free name beside it, so nothing of the user's is lost, and
    // nothing is read or removed through it.
    auto aside = move_aside(parent.get(), name);
    if (!aside) return aside.error();
    const std::string line = fmt::format("[数据目录] 文件夹 {} {}，已移到 {}，并新建了私有文件夹\n", quoted_path(folder),
                                         judged.why, quoted_path(dir / *aside));
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  return std::error_code(EAGAIN, std::system_category());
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
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace kvr::lib
