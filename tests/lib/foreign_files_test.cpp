// A data folder, database, key or store file that another user controls is
// refused with a clear text and never used. The tests run as root, so "another
// user" is uid 65534 (nobody), given with chown.
#include "db/connection.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "lib/legacy_tickets.h"
#include "lib/password_protection.h"
#include "lib/private_files.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr uid_t kOtherUser = 65534;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }
void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p; }

// Both opens of the database refuse `db` with `refused`.
void expect_database_refused(const fs::path& db, const std::string& refused) {
  auto manager = db::DatabaseManager::create(db);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error(), refused);
  auto job = db::open_job_connection(db);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "打开数据库失败: " + refused);
}

// Only another user's folder is refused. The user's own folder that group or
// others may write (a umask of 002 leaves it 0775) is narrowed to 0700 and used.
TEST(ForeignFiles, OnlyAnotherUsersDataFolderIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string error;  // after the quoted path; empty: accepted
    unsigned mode_after;
  };
  const std::vector<Case> cases = {
      {"another user's", [](const fs::path& d) { give_away(d); }, " 不属于当前用户，已拒绝使用", 0700},
      {"another user's, writable by everybody",
       [](const fs::path& d) {
         give_away(d);
         fs::permissions(d, fs::perms(0777));
       },
       " 不属于当前用户，已拒绝使用", 0777},
      {"ours, writable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); }, "", 0700},
      {"ours, writable by the group (umask 002)", [](const fs::path& d) { fs::permissions(d, fs::perms(0775)); }, "",
       0700},
      {"ours, sticky and writable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(01777)); }, "",
       0700},
      // An older start may have left a folder others can only read.
      {"readable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(0755)); }, "", 0755},
      {"ours, 0700", [](const fs::path&) {}, "", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    test::EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
    const fs::path dir = tmp / "com.brivok.kvr-desk";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0700));
    c.prepare(dir);
    auto r = resolve_app_data_dir();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode_after);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(resolve_attachments_directory());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "数据目录 " + quoted(dir) + c.error);
    // Every answer that needs the folder says so.
    auto servers = load_email_servers();
    ASSERT_FALSE(servers);
    EXPECT_EQ(servers.error(), r.error());
    auto att = resolve_attachments_directory();
    ASSERT_FALSE(att);
    EXPECT_EQ(att.error(), "获取下载器失败: " + r.error());
  }
}

// servers.json, tickets.json and password.key that another user controls: as
// that user's file, as a link to it, or as that user's link. Loads and saves
// refuse them, and what they hold is never used.
TEST(ForeignFiles, StoreFilesAndTheKeyMustBeTheUsersOwn) {
  EmailServer account;
  account.id = "a";
  account.server_type = "imap";
  account.password = "用户的密码";
  const std::vector<Ticket> tickets(1);

  enum class Plant { LinkToTheirFile, TheirLink, TheirFile };
  struct Case {
    std::string file;
    Plant plant;
    std::string load_error;  // before "文件 <path> ..."
    std::string save_error;
  };
  std::vector<Case> cases;
  for (Plant plant : {Plant::LinkToTheirFile, Plant::TheirLink, Plant::TheirFile}) {
    cases.push_back({"servers.json", plant, "读取服务器文件失败: ", "保存服务器文件失败: "});
    cases.push_back({"tickets.json", plant, "读取票据文件失败: ", "保存票据文件失败: "});
    cases.push_back({"password.key", plant, "", "保存服务器文件失败: 读取密码密钥失败: "});
  }
  for (const auto& c : cases) {
    const bool link = c.plant != Plant::TheirFile;
    SCOPED_TRACE(c.file + " plant " + std::to_string(static_cast<int>(c.plant)));
    TempDir user, other;
    // The user's own accounts, sealed under the key that the other user takes.
    ASSERT_TRUE(save_email_servers_in(user.path(), {account}));
    ASSERT_TRUE(save_tickets_in(user.path(), tickets));
    const auto sealed = protect_password(user.path(), "另一个密码");
    ASSERT_TRUE(sealed);
    const fs::path planted = user / c.file;
    const std::string before = read_text(planted);
    if (link) {
      fs::rename(planted, other / c.file);
      fs::create_symlink(other / c.file, planted);
    }
    give_away(c.plant == Plant::LinkToTheirFile ? other / c.file : planted);
    const std::string refused = "文件 " + quoted(planted) + " 不属于当前用户，已拒绝使用";

    auto servers = load_email_servers_in(user.path());
    auto loaded_tickets = load_legacy_tickets_in(user.path());
    if (c.file == "password.key") {
      // The accounts still load, but nothing is decrypted with that key.
      ASSERT_TRUE(servers) << servers.error();
      ASSERT_EQ(servers->size(), 1u);
      EXPECT_EQ((*servers)[0].password, "");
      auto plain = unprotect_password(user.path(), *sealed);
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error(), "读取密码密钥失败: " + refused);
    } else {
      const auto& error = c.file == "servers.json" ? (servers ? std::string() : servers.error())
                                                   : (loaded_tickets ? std::string() : loaded_tickets.error());
      EXPECT_EQ(error, c.load_error + refused);
    }

    std::expected<void, std::string> saved =
        c.file == "tickets.json" ? save_tickets_in(user.path(), tickets) : save_email_servers_in(user.path(), {account});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.save_error + refused);
    EXPECT_EQ(read_text(planted), before) << "the planted file is left as it was";
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), link) << "and is not replaced";
  }
}

// The user may keep a file of the data folder elsewhere behind a link of
// their own: it is read and written where the link leads, and stays a link.
TEST(ForeignFiles, TheUsersOwnLinkToTheirOwnFileIsFollowed) {
  TempDir user, elsewhere;
  EmailServer account;
  account.id = "a";
  account.server_type = "imap";
  account.password = "用户的密码";
  std::vector<Ticket> tickets(1);
  tickets[0].id = "t1";
  ASSERT_TRUE(save_email_servers_in(user.path(), {account}));
  ASSERT_TRUE(save_tickets_in(user.path(), tickets));
  for (const char* name : {"servers.json", "tickets.json", "password.key"}) {
    fs::rename(user / name, elsewhere / name);
    fs::create_symlink(elsewhere / name, user / name);
  }
  auto servers = load_email_servers_in(user.path());
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].password, "用户的密码") << "decrypted with the linked key";
  auto loaded = load_legacy_tickets_in(user.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, tickets);

  account.password = "新密码";
  tickets[0].id = "t2";
  ASSERT_TRUE(save_email_servers_in(user.path(), {account}));
  ASSERT_TRUE(save_tickets_in(user.path(), tickets));
  for (const char* name : {"servers.json", "tickets.json", "password.key"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(user / name)) << "the link stays";
    struct stat st {};
    ASSERT_EQ(::lstat((elsewhere / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(read_text(elsewhere / "tickets.json").find("\"t2\""), std::string::npos) << "saved where the link leads";
  servers = load_email_servers_in(user.path());
  ASSERT_TRUE(servers) << servers.error();
  EXPECT_EQ((*servers)[0].password, "新密码");

  const fs::path db = user / "kvr.db";
  const fs::path target = elsewhere / "kept.db";
  fs::create_symlink(target, db);
  EXPECT_FALSE(db::DatabaseManager::create(db)) << "a link to nowhere is not created through";
  EXPECT_FALSE(fs::exists(target));
  write_text(target, "");
  {
    auto manager = db::DatabaseManager::create(db);
    ASSERT_TRUE(manager) << manager.error();
    ASSERT_TRUE((*manager)->connection().lock()->exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (7)"));
    auto job = db::open_job_connection(db);
    ASSERT_TRUE(job) << job.error();
    auto seen = job->query_int64("SELECT x FROM kept");
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ(**seen, 7);
  }
  EXPECT_TRUE(fs::is_symlink(db));
  EXPECT_GT(fs::file_size(target), 0u) << "the data went where the link leads";
}

// A link that leads to anything but a regular file is refused by every open.
TEST(ForeignFiles, LinksToWhatIsNotARegularFileAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make_target;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& t) { fs::create_directory(t); }},
      {"a FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    for (const char* name : {"servers.json", "password.key", "kvr.db"}) {
      SCOPED_TRACE(std::string(name) + " to " + c.what);
      TempDir user, elsewhere;
      const fs::path planted = user / name;
      c.make_target(elsewhere / "target");
      fs::create_symlink(elsewhere / "target", planted);
      const std::string refused = "文件 " + quoted(planted) + " 是符号链接，其目标不是普通文件，已拒绝使用";
      if (std::string(name) == "servers.json") {
        auto loaded = load_email_servers_in(user.path());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "读取服务器文件失败: " + refused);
      } else if (std::string(name) == "password.key") {
        auto sealed = protect_password(user.path(), "密码");
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error(), "读取密码密钥失败: " + refused);
      } else {
        auto opened = db::DatabaseManager::create(planted);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), refused);
      }
      EXPECT_TRUE(fs::is_symlink(planted));
    }
  }
}

// The user's own link is followed only into a folder that nobody else can
// change: whoever may write the target's folder could swap the target between
// the check and the open, or put a -wal beside the database; whoever may write
// a folder above it could swap the folder. The target's own folder must be the
// user's and writable by nobody else; each folder above it the user's or
// root's, and writable by nobody else unless sticky. Every link on the way
// must be the user's (or root's). The data folder is judged the same way
// whether a link is on its way or not (its own link, XDG_DATA_HOME a link, a
// first start through such a link, or no link at all), each folder above it
// by the rule for folders above: whoever may change one could swap the whole
// data folder for his own and receive what is saved next. A group's write bit
// lets another user in only when the group has such a member.
TEST(ForeignFiles, LinksAreFollowedOnlyIntoFoldersNobodyElseCanChange) {
  ASSERT_FALSE(test::group_has_member_besides(0, ::geteuid())) << "the tests take root's group as the user's own";
  ASSERT_TRUE(test::group_has_member_besides(kOtherUser, ::geteuid())) << "and nogroup as one with another member";
  struct Folder {
    unsigned mode;
    bool theirs;
    bool shared_group = false;  // the group is nogroup (nobody is in it), else the user's own
  };
  struct Case {
    const char* what;
    Folder outer, inner;  // the target is <base>/outer/inner/<name>
    enum Expect { Accepted, InnerRefused, OuterRefused, HopRefused } expect;
    // The data folder's link leads to a hop link in <base> first ("" none).
    const char* hop = "";
    bool their_hop = false;
    // Where a linked data folder differs: <inner> is then a folder above it.
    std::optional<Expect> folder_expect = {};
  };
  const std::vector<Case> cases = {
      {"private folders", {0700, false}, {0700, false}, Case::Accepted},
      {"folders others may read", {0755, false}, {0755, false}, Case::Accepted},
      {"a sticky folder above", {01777, false}, {0700, false}, Case::Accepted},
      {"the target's folder writable by everybody", {0700, false}, {0777, false}, Case::InnerRefused},
      {"the target's folder writable by a group with another member", {0700, false}, {0770, false, true},
       Case::InnerRefused},
      {"the target's folder writable by the user's own group", {0700, false}, {0770, false}, Case::Accepted},
      {"the target's folder sticky and writable by everybody", {0700, false}, {01777, false}, Case::InnerRefused, "",
       false, Case::Accepted},
      {"the target's folder another user's", {0700, false}, {0755, true}, Case::InnerRefused},
      {"a folder above writable by everybody", {0777, false}, {0700, false}, Case::OuterRefused},
      {"a folder above writable by a group with another member", {0775, false, true}, {0700, false},
       Case::OuterRefused},
      {"a folder above writable by the user's own group", {0775, false}, {0700, false}, Case::Accepted},
      {"a folder above another user's", {0755, true}, {0700, false}, Case::OuterRefused},
      {"the user's own hop link, relative", {0700, false}, {0700, false}, Case::Accepted, "outer/inner/"},
      {"another user's hop link", {0700, false}, {0700, false}, Case::HopRefused, "outer/inner/", true},
  };
  EmailServer account;
  account.id = "a";
  account.server_type = "imap";
  account.password = "用户的密码";
  // The data folder itself is the link, or the folder it is in (XDG_DATA_HOME),
  // with the data folder there or still to be made; or XDG_DATA_HOME is the
  // folder itself, with no link on the way.
  const std::string data_folder(kAppIdentifier);
  const std::string data_home = "data";
  const std::string first_start = "first";
  const std::string no_link = "plain";
  for (const auto& c : cases) {
    for (const std::string& name : std::vector<std::string>{"servers.json", "tickets.json", "password.key", "kvr.db",
                                                             data_folder, data_home, first_start, no_link}) {
      SCOPED_TRACE(name + " behind " + c.what);
      TempDir user, base;
      const fs::path outer = base / "outer";
      const fs::path inner = outer / "inner";
      fs::create_directories(inner);
      const fs::path target = inner / name;
      const bool folder = name == data_folder || name == data_home || name == first_start || name == no_link;
      const bool in_home = folder && name != data_folder;
      const fs::path planted = name == no_link ? target : user / name;
      const fs::path data_dir = in_home ? planted / data_folder : planted;
      const fs::path real_data_dir = in_home ? target / data_folder : target;
      auto expect = folder && c.folder_expect ? *c.folder_expect : c.expect;
      if (name == no_link && expect == Case::HopRefused) expect = Case::Accepted;
      if (name == first_start) {
        ASSERT_FALSE(create_private_directories(target));
      } else if (folder) {
        ASSERT_FALSE(create_private_directories(real_data_dir));
      } else if (name == "kvr.db") {
        write_text(target, "");
      } else {
        ASSERT_TRUE(name == "tickets.json" ? save_tickets_in(user.path(), std::vector<Ticket>(1))
                                           : save_email_servers_in(user.path(), {account}));
        fs::rename(planted, target);
      }
      if (name == no_link) {
      } else if (*c.hop) {
        fs::create_symlink(std::string(c.hop) + name, base / "hop");
        if (c.their_hop) give_away(base / "hop");
        fs::create_symlink(base / "hop", planted);
      } else {
        fs::create_symlink(target, planted);
      }
      for (const auto& [dir, folder] : {std::pair{outer, c.outer}, std::pair{inner, c.inner}}) {
        fs::permissions(dir, fs::perms(folder.mode));
        if (folder.theirs) give_away(dir);
        if (folder.shared_group) ASSERT_EQ(::lchown(dir.c_str(), static_cast<uid_t>(-1), kOtherUser), 0);
      }
      // What another user who may write there would plant beside the database.
      const fs::path wal = inner / "kvr.db-wal";
      if (name == "kvr.db" && expect != Case::Accepted) {
        write_text(wal, "");
        give_away(wal);
      }
      const std::string before = folder ? "" : read_text(target);

      const std::string linked = name == no_link ? "数据目录 " + quoted(data_dir) + " 的路径上的文件夹 "
                                 : folder        ? "数据目录 " + quoted(data_dir) + " 的路径经过符号链接，"
                                                 : "文件 " + quoted(planted) + " 是符号链接，";
      std::string refused;
      if (expect == Case::HopRefused) {
        refused = linked + "其路径上的链接 " + quoted(base / "hop") + " 不属于当前用户，已拒绝使用";
      } else if (expect != Case::Accepted) {
        refused = linked + (name == no_link ? "" : "其目标路径上的文件夹 ") +
                  quoted(expect == Case::InnerRefused ? inner : outer) + " 可被其他用户改动，已拒绝使用";
      }
      std::vector<std::string> errors;  // one per use, "" when it worked
      const auto note = [&](const auto& r) { errors.push_back(r ? std::string() : r.error()); };
      std::vector<std::string> expected;
      const auto expect_each = [&](std::initializer_list<std::string> prefixes) {
        for (const auto& prefix : prefixes) expected.push_back(refused.empty() ? "" : prefix + refused);
      };
      if (name == "servers.json") {
        note(load_email_servers_in(user.path()));
        note(save_email_servers_in(user.path(), {account}));
        expect_each({"读取服务器文件失败: ", "保存服务器文件失败: "});
      } else if (name == "tickets.json") {
        note(load_legacy_tickets_in(user.path()));
        note(save_tickets_in(user.path(), std::vector<Ticket>(2)));
        expect_each({"读取票据文件失败: ", "保存票据文件失败: "});
      } else if (name == "password.key") {
        note(protect_password(user.path(), "另一个密码"));
        note(save_email_servers_in(user.path(), {account}));
        expect_each({"读取密码密钥失败: ", "保存服务器文件失败: 读取密码密钥失败: "});
      } else if (folder) {
        test::EnvOverride xdg("XDG_DATA_HOME", (in_home ? planted : user.path()).string());
        auto dir = resolve_app_data_dir();
        note(dir);
        // Used, and so stored, by the path the user gave: the user may point
        // the link elsewhere later.
        if (dir) EXPECT_EQ(*dir, data_dir);
        note(save_email_servers({account}));
        note(resolve_attachments_directory());
        expect_each({"", "", "获取下载器失败: "});
      } else {
        auto manager = db::DatabaseManager::create(planted);
        note(manager);
        if (manager)
          ASSERT_TRUE((*manager)->connection().lock()->exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1)"));
        note(db::open_job_connection(planted));
        expect_each({"", "打开数据库失败: "});
      }
      EXPECT_EQ(errors, expected);
      EXPECT_EQ(fs::is_symlink(planted), name != no_link) << "the link stays";
      if (folder) {
        if (expect == Case::Accepted)
          EXPECT_TRUE(fs::exists(real_data_dir / "servers.json")) << "saved where the link leads";
        else
          EXPECT_TRUE(fs::is_empty(name == first_start ? target : real_data_dir))
              << "refused before anything is made or written there";
        continue;
      }
      if (expect == Case::Accepted) {
        if (name != "password.key") EXPECT_TRUE(read_text(target) != before) << "used where the link leads";
        continue;
      }
      EXPECT_TRUE(read_text(target) == before) << "the target is neither read into nor written";
      if (name == "kvr.db") EXPECT_TRUE(fs::exists(wal) && fs::is_empty(wal)) << "the planted -wal is left alone";
    }
  }
}

// Beside the database itself, a -wal or -shm that is not the user's own
// regular file is refused: SQLite would write the user's data into it.
TEST(ForeignFiles, DatabaseSideFilesMustBeTheUsersOwn) {
  for (const char* suffix : {"-wal", "-shm"}) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(suffix) + (linked ? " beside the linked database" : " in the data folder"));
      TempDir user, elsewhere;
      const fs::path db = user / "kvr.db";
      const fs::path real = linked ? elsewhere / "kept.db" : db;
      write_text(real, "");
      if (linked) fs::create_symlink(real, db);
      const fs::path side = real.string() + suffix;
      write_text(side, "");
      give_away(side);
      expect_database_refused(db, "文件 " + quoted(side) + " 不属于当前用户，已拒绝使用");
      EXPECT_EQ(fs::file_size(side), 0u);
      fs::remove(side);
      EXPECT_TRUE(db::DatabaseManager::create(db)) << "without it the database opens";
    }
  }
}

TEST(ForeignFiles, DatabaseFileMustBeTheUsersOwn) {
  TempDir user, other;
  const fs::path db = user / "kvr.db";
  const fs::path victim = other / "victim.db";
  write_text(victim, "");
  give_away(victim);
  fs::create_symlink(victim, db);
  expect_database_refused(db, "文件 " + quoted(db) + " 不属于当前用户，已拒绝使用");
  EXPECT_EQ(fs::file_size(victim), 0u) << "nothing is written through the link";
  EXPECT_FALSE(fs::exists(other / "victim.db-wal"));

  // A link to nowhere is not created through either.
  fs::remove(victim);
  ASSERT_FALSE(db::DatabaseManager::create(db));
  EXPECT_FALSE(fs::exists(victim));

  fs::remove(db);
  write_text(db, "");
  give_away(db);
  auto foreign = db::DatabaseManager::create(db);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "文件 " + quoted(db) + " 不属于当前用户，已拒绝使用");
  EXPECT_EQ(fs::file_size(db), 0u);

  fs::remove(db);
  EXPECT_TRUE(db::DatabaseManager::create(db)) << "the user's own new file opens";
}

}  // namespace
}  // namespace kvr::lib
