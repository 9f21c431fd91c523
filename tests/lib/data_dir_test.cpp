#include "lib/data_dir.h"
#include "lib/file_commands.h"
#include "lib/file_io.h"
#include "lib/private_files.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

extern char** environ;

namespace kvr::lib {
namespace {

using test::EnvOverride;
using test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DataDir, ResolvesUnderXdgDataHomeAndCreatesIt0700) {
  TempDir tmp;
  EnvOverride xdg("XDG_DATA_HOME", (tmp.path() / "a" / "b").string());
  auto dir = resolve_app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "a" / "b" / "com.brivok.kvr-desk");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u) << "missing ancestors are private too";

  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read);
  auto again = resolve_app_data_dir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(mode_of(*dir), 0740u) << "an existing folder stays unchanged";
}

TEST(DataDir, FallsBackToHomeWhenXdgIsUnsetOrRelative) {
  TempDir tmp;
  EnvOverride home("HOME", tmp.path().string());
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                         std::optional<std::string>("")}) {
    EnvOverride x("XDG_DATA_HOME", xdg);
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp.path() / ".local" / "share" / "com.brivok.kvr-desk");
  }
  EnvOverride x("XDG_DATA_HOME", std::nullopt);
  EnvOverride h("HOME", std::nullopt);
  auto none = resolve_app_data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("获取应用数据目录失败: ", 0), 0u) << none.error();
}

// A relative HOME would put the data folder, and every path stored into it,
// under whatever folder the program was started from: it counts as unset,
// and nothing is made in the current folder.
TEST(DataDir, ARelativeHomeIsNoHome) {
  TempDir cwd;
  struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(cwd.path());
  EnvOverride x("XDG_DATA_HOME", std::nullopt);
  for (const char* home : {"relhome", "./relhome/", "../relhome"}) {
    SCOPED_TRACE(home);
    EnvOverride h("HOME", std::string(home));
    auto dir = resolve_app_data_dir();
    ASSERT_FALSE(dir) << *dir;
    EXPECT_EQ(dir.error(), "获取应用数据目录失败: 未设置 XDG_DATA_HOME 或 HOME 环境变量");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

// A ".." after folders that do not exist yet goes back as the system would
// (each missing folder is made, then left): the data folder is made where the
// path leads and nothing is left half made.
TEST(DataDir, MissingFoldersBeforeADotDotAreMadeAndLeft) {
  for (const char* way : {"x/../share", "x/../y/../share", "x/y/../../share"}) {
    SCOPED_TRACE(way);
    TempDir tmp;
    EnvOverride xdg("XDG_DATA_HOME", (tmp.path() / way).string());
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, tmp.path() / way / "com.brivok.kvr-desk");
    EXPECT_TRUE(fs::is_directory(tmp / "share" / "com.brivok.kvr-desk"));
    EXPECT_EQ(mode_of(tmp / "share"), 0700u);
  }
  // What lies beyond the ".." is judged before the folder stepped back from
  // is made: a refused way leaves nothing.
  TempDir tmp;
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0777));
  const fs::path dir = tmp / "x" / ".." / "open" / "share" / "com.brivok.kvr-desk";
  EnvOverride xdg("XDG_DATA_HOME", (tmp / "x" / ".." / "open" / "share").string());
  auto refused = resolve_app_data_dir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据目录 \"" + dir.string() + "\" 的路径上的文件夹 \"" + (tmp / "open").string() +
                                 "\" 可被其他用户改动，已拒绝使用");
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_TRUE(fs::is_empty(tmp / "open"));
}

TEST(DataDir, FileInThePlaceOfTheFolderIsAnError) {
  TempDir tmp;
  EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
  test::write_text(tmp / "com.brivok.kvr-desk", "x");
  const std::string no_folder = "数据目录 \"" + (tmp / "com.brivok.kvr-desk").string() + "\" 不是文件夹，已拒绝使用";
  auto dir = resolve_app_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), no_folder);
  auto att = resolve_attachments_directory();
  ASSERT_FALSE(att);
  EXPECT_EQ(att.error(), "获取下载器失败: " + no_folder);
  EXPECT_EQ(test::read_text(tmp / "com.brivok.kvr-desk"), "x");
}

// A link that leads to nothing or to a file, as the data folder or as
// XDG_DATA_HOME, is refused as a target that is not a folder, and nothing is
// made where it points.
TEST(DataDir, LinkToNothingOrToAFileIsNoFolder) {
  for (const bool as_home : {false, true}) {
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(as_home ? "XDG_DATA_HOME" : "the data folder") + " a link to " +
                   (to_file ? "a file" : "nothing"));
      TempDir tmp;
      const fs::path target = tmp / "target";
      if (to_file) test::write_text(target, "x");
      const fs::path link = as_home ? tmp / "home" : tmp / "com.brivok.kvr-desk";
      fs::create_symlink(target, link);
      EnvOverride xdg("XDG_DATA_HOME", (as_home ? link : tmp.path()).string());
      const fs::path dir = as_home ? link / "com.brivok.kvr-desk" : link;
      auto r = resolve_app_data_dir();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "数据目录 \"" + dir.string() + "\" 的路径经过符号链接，其目标不是文件夹，已拒绝使用");
      EXPECT_EQ(fs::is_regular_file(target), to_file);
      EXPECT_EQ(fs::exists(target), to_file) << "nothing is made at the link's target";
    }
  }
}

// What is at attachments/ that is not the user's own private folder, or the
// user's own link to one on a way nobody else can change, is moved aside with
// a line on standard error (the entry itself: nothing is read, written or
// removed through it), and a fresh private folder takes its place: what is
// saved there next must not go where someone else chose.
TEST(DataDir, AForeignOrLinkedAttachmentsFolderIsMovedAside) {
  struct Case {
    const char* what;
    // Plants at `folder`; `elsewhere` is a private folder of the user's.
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    const char* why;
  };
  const auto private_target = [](const fs::path& e, mode_t mode, uid_t owner) {
    fs::create_directory(e / "target");
    EXPECT_EQ(::chown((e / "target").c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod((e / "target").c_str(), mode), 0);
    return e / "target";
  };
  const std::vector<Case> cases = {
      {"another user's link to a private folder",
       [&](const fs::path& f, const fs::path& e) {
         fs::create_directory_symlink(private_target(e, 0700, ::geteuid()), f);
         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
       },
       "是不属于当前用户的符号链接"},
      {"a link to another user's folder",
       [&](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(private_target(e, 0700, 65534), f); },
       "是符号链接，其目标不是当前用户私有的文件夹"},
      {"a link to a folder everybody may write",
       [&](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(private_target(e, 0777, ::geteuid()), f); },
       "是符号链接，其目标不是当前用户私有的文件夹"},
      {"a link to a sticky folder everybody may write",
       [&](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(private_target(e, 01777, ::geteuid()), f); },
       "是符号链接，其目标不是当前用户私有的文件夹"},
      {"a link through a folder everybody may write",
       [&](const fs::path& f, const fs::path& e) {
         fs::create_directory(e / "open");
         fs::permissions(e / "open", fs::perms(0777));
         fs::create_directory(e / "open" / "mine");
         fs::create_directory_symlink(e / "open" / "mine", f);
       },
       "是符号链接，其目标路径可被其他用户改动"},
      {"a link through another user's link",
       [&](const fs::path& f, const fs::path& e) {
         const fs::path hop = e / "hop";
         fs::create_directory_symlink(private_target(e, 0700, ::geteuid()), hop);
         ASSERT_EQ(::lchown(hop.c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(hop, f);
       },
       "是符号链接，其路径上的链接不属于当前用户"},
      {"another user's link to nothing",
       [](const fs::path& f, const fs::path& e) {
         fs::create_symlink(e / "none", f);
         ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
       },
       "是不属于当前用户的符号链接"},
      {"a link to nothing through a folder everybody may write",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directory(e / "open");
         fs::permissions(e / "open", fs::perms(0777));
         fs::create_symlink(e / "open" / "none", f);
       },
       "是符号链接，其目标路径可被其他用户改动"},
      {"another user's folder",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "不属于当前用户"},
      {"a folder everybody may write",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms(0777));
       },
       "可被其他用户改动"},
      {"a regular file", [](const fs::path& f, const fs::path&) { test::write_text(f, "planted"); }, "不是文件夹"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp, elsewhere;
    EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
    const fs::path data = tmp / "com.brivok.kvr-desk";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0700));
    const fs::path folder = data / "attachments";
    c.plant(folder, elsewhere.path());
    struct stat planted {};
    ASSERT_EQ(::lstat(folder.c_str(), &planted), 0);
    ::testing::internal::CaptureStderr();
    auto att = resolve_attachments_directory();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(att) << att.error();
    EXPECT_EQ(*att, folder.string());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(folder)) << "a fresh folder";
    const fs::path aside = data / "attachments.aside-1";
    struct stat moved {};
    ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, planted.st_ino) << "the entry itself is moved aside";
    EXPECT_EQ(moved.st_mode, planted.st_mode) << "and left as it was";
    EXPECT_EQ(err, "[数据目录] 文件夹 \"" + folder.string() + "\" " + c.why + "，已移到 \"" + aside.string() +
                       "\"，并新建了私有文件夹\n");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(resolve_attachments_directory());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the fresh folder stays";
  }
}

// The user's own link at attachments/ or archives/ to their own folder that
// nobody else may write (on another disk, say) is kept and used as it is:
// every file saved there stays where the user put it, and the target's mode
// is left alone.
TEST(DataDir, TheUsersOwnLinkedFolderIsKept) {
  struct Case {
    const char* what;
    std::string name;
    mode_t target_mode;
    bool chain;     // through a second link of the user's
    bool relative;  // the link's text is relative
  };
  const std::vector<Case> cases = {
      {"attachments to a private folder", "attachments", 0700, false, false},
      {"attachments to a folder others may read", "attachments", 0755, false, false},
      {"attachments through a chain of links", "attachments", 0700, true, false},
      {"attachments by a relative link", "attachments", 0700, false, true},
      {"archives to a private folder", "archives", 0700, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp, disk;
    EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
    const fs::path data = tmp / "com.brivok.kvr-desk";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0700));
    const fs::path target = disk / "tickets";
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), c.target_mode), 0);
    test::write_text(target / "kept.pdf", "the user's bytes");
    fs::path points_to = target;
    if (c.chain) {
      fs::create_directory_symlink(target, disk / "hop");
      points_to = disk / "hop";
    }
    if (c.relative) points_to = fs::relative(points_to, data);
    const fs::path folder = data / c.name;
    fs::create_directory_symlink(points_to, folder);
    ::testing::internal::CaptureStderr();
    const auto kept = keep_private_subfolder(data, c.name, KeptFolder::may_be_link);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(kept) << kept.message();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::is_symlink(folder)) << "the link is kept";
    EXPECT_FALSE(fs::exists(data / (c.name + ".aside-1")));
    EXPECT_EQ(mode_of(target), c.target_mode) << "the target's mode is left alone";
    EXPECT_EQ(test::read_text(folder / "kept.pdf"), "the user's bytes");
    EXPECT_TRUE(is_kept_private_folder(data, c.name, KeptFolder::may_be_link));
    if (c.name == "attachments") {
      auto att = resolve_attachments_directory();
      ASSERT_TRUE(att) << att.error();
      EXPECT_EQ(*att, folder.string()) << "used by its path in the data folder";
    }
    // The same link where only a real folder is kept (logs) is moved aside.
    EXPECT_FALSE(is_kept_private_folder(data, c.name, KeptFolder::real_folder));
  }
}

// The user's own link whose target is not there as a folder (a USB disk or
// a share not mounted yet) stays as it is: nothing is moved aside or made
// in its place, the folder is answered as away (naming the link and the
// disk), a file below it names the same cause, and once the target is back
// the link is used again.
TEST(DataDir, TheUsersLinkToAnAbsentDiskIsLeftInPlace) {
  struct Case {
    const char* what;
    std::string name;
    // The link's target below the `disk` folder, and how the disk comes back.
    std::string target;
    std::function<void(const fs::path& disk)> away;
    std::function<void(const fs::path& disk)> back;
  };
  const auto unmounted = [](const fs::path& disk) { fs::rename(disk, disk.string() + ".away"); };
  const auto mounted = [](const fs::path& disk) { fs::rename(disk.string() + ".away", disk); };
  const std::vector<Case> cases = {
      {"the disk's folder is gone", "attachments", "tickets", unmounted, mounted},
      {"the folder on the disk is gone", "attachments", "tickets",
       [](const fs::path& disk) { fs::rename(disk / "tickets", disk / "tickets.away"); },
       [](const fs::path& disk) { fs::rename(disk / "tickets.away", disk / "tickets"); }},
      {"a file stands where the folder will be", "attachments", "tickets",
       [](const fs::path& disk) {
         fs::rename(disk / "tickets", disk / "tickets.away");
         test::write_text(disk / "tickets", "placeholder");
       },
       [](const fs::path& disk) {
         fs::remove(disk / "tickets");
         fs::rename(disk / "tickets.away", disk / "tickets");
       }},
      {"archives on a disk that is away", "archives", "tickets", unmounted, mounted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp, parent;
    EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
    const fs::path data = tmp / "com.brivok.kvr-desk";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0700));
    const fs::path disk = parent / "disk";
    fs::create_directories(disk / c.target);
    test::write_text(disk / c.target / "old.pdf", "the user's bytes");
    const fs::path folder = data / c.name;
    fs::create_directory_symlink(disk / c.target, folder);
    c.away(disk);
    struct stat planted {};
    ASSERT_EQ(::lstat(folder.c_str(), &planted), 0);

    ::testing::internal::CaptureStderr();
    const auto kept = keep_private_subfolder(data, c.name, KeptFolder::may_be_link);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kept, KeptFolderError::target_absent) << kept.message();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, planted.st_ino) << "the link stays";
    EXPECT_EQ(fs::read_symlink(folder), disk / c.target);
    EXPECT_FALSE(fs::exists(data / (c.name + ".aside-1")));
    EXPECT_FALSE(fs::is_directory(disk / c.target)) << "nothing is made at the target";
    EXPECT_EQ(kept_folder_state(data, c.name, KeptFolder::may_be_link), KeptFolderState::target_absent);
    const std::string away = "文件夹 \"" + folder.string() + "\" 是指向 \"" + (disk / c.target).string() +
                             "\" 的链接，该处现在没有可用的文件夹，所在的磁盘可能未挂载；接上磁盘后再试";
    EXPECT_EQ(kept_folder_note(folder / "old.pdf"), away) << "a read names the cause";
    if (c.name == "attachments") {
      auto att = resolve_attachments_directory();
      ASSERT_FALSE(att);
      EXPECT_EQ(att.error(), "获取下载器失败: " + away);
      const std::string missing = c.what == std::string("a file stands where the folder will be")
                                      ? "Not a directory (os error 20)"
                                      : "No such file or directory (os error 2)";
      auto read = read_file_as_base64((folder / "old.pdf").string());
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "读取文件失败: " + missing + "；" + away);
      auto opened = open_file_with_system((folder / "old.pdf").string());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "打开文件失败: " + missing + "；" + away);
    }

    c.back(disk);
    EXPECT_FALSE(keep_private_subfolder(data, c.name, KeptFolder::may_be_link));
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_EQ(test::read_text(folder / "old.pdf"), "the user's bytes") << "the disk's files are there again";
    EXPECT_EQ(kept_folder_note(folder / "old.pdf"), "");
  }
}

// A disk mounted on a folder of root's (an fstab mount point): while it is
// away the user's link ends on root's empty folder, which is waited for as
// a disk that is away, not moved aside. Run as another user in a fresh copy
// of this program (root owns everything otherwise).
TEST(DataDir, MountPointChild) {
  const char* root = std::getenv("KVR_MOUNT_POINT_CHILD");
  if (!root) GTEST_SKIP() << "runs only inside the mount point test";
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  const fs::path data = fs::path(root) / "home" / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms(0700));
  fs::create_directory_symlink(fs::path(root) / "mnt", data / "attachments");
  ::testing::internal::CaptureStderr();
  const auto kept = keep_private_subfolder(data, "attachments", KeptFolder::may_be_link);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kept, KeptFolderError::target_absent) << kept.message();
  EXPECT_TRUE(fs::is_symlink(data / "attachments"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "attachments.aside-1")));
}

TEST(DataDir, AMountPointWhoseDiskIsAwayIsWaitedFor) {
  if (std::getenv("KVR_MOUNT_POINT_CHILD")) GTEST_SKIP();
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::create_directory(tmp / "mnt");
  fs::permissions(tmp / "mnt", fs::perms(0755));
  fs::create_directory(tmp / "home");
  ASSERT_EQ(::chown((tmp / "home").c_str(), 65534, 65534), 0);
  fs::permissions(tmp / "home", fs::perms(0700));
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) env_store.emplace_back(*e);
  env_store.push_back("KVR_MOUNT_POINT_CHILD=" + tmp.path().string());
  std::vector<char*> env;
  for (auto& v : env_store) env.push_back(v.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DataDir.MountPointChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check as another user failed (its output is above)";
  EXPECT_TRUE(fs::is_empty(tmp / "mnt")) << "nothing is made on the mount point";
}

// The cookie jar's folder is judged by the data folder's rule, but it is the
// state folder: its refusals name it so.
TEST(DataDir, TheJarsFolderIsNamedAsTheStateFolder) {
  TempDir tmp;
  const fs::path open = tmp / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  const fs::path state = open / "com.brivok.kvr-desk";
  auto way = make_sure_of_private_folder(state);
  ASSERT_FALSE(way);
  EXPECT_EQ(way.error(), "状态目录 \"" + state.string() + "\" 的路径上的文件夹 \"" + open.string() +
                             "\" 可被其他用户改动，已拒绝使用");
  EXPECT_FALSE(fs::exists(state)) << "nothing is made";
  const fs::path theirs = tmp / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto owner = make_sure_of_private_folder(theirs);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), "状态目录 \"" + theirs.string() + "\" 不属于当前用户，已拒绝使用");
}

TEST(DataDir, AttachmentsFolderIsCreatedOnDemand) {
  TempDir tmp;
  EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
  const fs::path expected = tmp.path() / "com.brivok.kvr-desk" / "attachments";
  auto att = resolve_attachments_directory();
  ASSERT_TRUE(att) << att.error();
  EXPECT_EQ(*att, expected.string());
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(PrivateFiles, WriteReplacesContentAndKeepsMode0600) {
  TempDir tmp;
  const fs::path file = tmp / "servers.json";
  test::write_text(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_FALSE(write_private_file(file, "{\"password\":\"x\"}"));
  EXPECT_EQ(test::read_text(file), "{\"password\":\"x\"}");
  EXPECT_EQ(mode_of(file), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  auto ec = write_private_file(tmp / "missing" / "x.json", "x");
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST(PrivateFiles, StaleTemporaryFilesAreRemovedAtStart) {
  test::TempDir tmp;
  test::write_text(tmp / "store.json", "kept");
  test::write_text(tmp / "store.json.tmp-Ab12Cd", "cut short by a kill");
  test::write_text(tmp / "notes.tmp-short", "not ours");
  fs::create_directory(tmp / "folder.tmp-ABCDEF");
  remove_stale_private_temps(tmp.path());
  EXPECT_TRUE(fs::exists(tmp / "store.json"));
  EXPECT_FALSE(fs::exists(tmp / "store.json.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(tmp / "notes.tmp-short"));
  EXPECT_TRUE(fs::exists(tmp / "folder.tmp-ABCDEF"));
  remove_stale_private_temps(tmp / "missing");  // nothing to do, no failure
}

// The copy holds what the source had when it was opened, and the size judged
// against the cap is that size: a file that reads on past it (a file still
// being written; a kernel file that shows 0 bytes) is not followed. A source
// over the cap is not read and nothing is written.
TEST(PrivateFiles, CopyHoldsTheSizeTheSourceHadWhenOpened) {
  TempDir tmp;
  test::write_text(tmp / "ticket.pdf", "0123456789");
  struct Case {
    std::string source;
    std::uint64_t cap;
    std::error_code error;
    std::uint64_t size;  // at open, and copied when there is no error
  };
  const std::vector<Case> cases = {
      {(tmp / "ticket.pdf").string(), 10, {}, 10},
      {"/proc/self/status", 10, {}, 0},
      {(tmp / "ticket.pdf").string(), 9, FileIoError::too_large, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " cap " + std::to_string(c.cap));
    TempDir out;
    const fs::path target = out / "copy";
    const auto copy = copy_private_file(c.source, target, c.cap);
    EXPECT_EQ(copy.error, c.error);
    EXPECT_EQ(copy.size, c.size);
    if (c.error) {
      EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is written";
      continue;
    }
    EXPECT_EQ(fs::file_size(target), c.size);
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

}  // namespace
}  // namespace kvr::lib
