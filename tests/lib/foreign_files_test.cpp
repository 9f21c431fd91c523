// A data folder, database, key or store file that another user controls is
// refused with a clear text and never used. The tests run as root, so "another
// user" is uid 65534 (nobody), given with chown.
#include "db/connection.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "lib/legacy_tickets.h"
#include "lib/password_protection.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr uid_t kOtherUser = 65534;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }
void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p; }

TEST(ForeignFiles, DataFolderAnotherUserCanChangeIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::string error;  // after the quoted path; empty: accepted
  };
  const std::vector<Case> cases = {
      {"another user's", [](const fs::path& d) { give_away(d); }, " 不属于当前用户，已拒绝使用"},
      {"writable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); },
       " 可被其他用户写入（权限 0777），已拒绝使用，请改为 0700"},
      {"writable by the group", [](const fs::path& d) { fs::permissions(d, fs::perms(0770)); },
       " 可被其他用户写入（权限 0770），已拒绝使用，请改为 0700"},
      {"sticky and writable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(01777)); },
       " 可被其他用户写入（权限 1777），已拒绝使用，请改为 0700"},
      // An older start may have left a folder others can only read.
      {"readable by everybody", [](const fs::path& d) { fs::permissions(d, fs::perms(0755)); }, ""},
      {"ours, 0700", [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    test::EnvOverride xdg("XDG_DATA_HOME", tmp.path().string());
    const fs::path dir = tmp / "com.brivok.kvr-desk";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0700));
    c.prepare(dir);
    auto r = resolve_app_data_dir();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "数据目录 " + quoted(dir) + c.error) << c.what;
    // Every answer that needs the folder says so.
    auto servers = load_email_servers();
    ASSERT_FALSE(servers) << c.what;
    EXPECT_EQ(servers.error(), r.error());
    auto att = resolve_attachments_directory();
    ASSERT_FALSE(att) << c.what;
    EXPECT_EQ(att.error(), "获取下载器失败: " + r.error());
  }
}

// servers.json, tickets.json and password.key as a link or as another user's
// file: loads and saves refuse them, and what they hold is never used.
TEST(ForeignFiles, StoreFilesAndTheKeyMustBeTheUsersOwn) {
  EmailServer account;
  account.id = "a";
  account.server_type = "imap";
  account.password = "用户的密码";
  const std::vector<Ticket> tickets(1);

  enum class Plant { Link, OtherOwner };
  struct Case {
    std::string file;
    Plant plant;
    std::string load_error;  // before "文件 <path> ..."
    std::string save_error;
  };
  const std::vector<Case> cases = {
      {"servers.json", Plant::Link, "读取服务器文件失败: ", "保存服务器文件失败: "},
      {"servers.json", Plant::OtherOwner, "读取服务器文件失败: ", "保存服务器文件失败: "},
      {"tickets.json", Plant::Link, "读取票据文件失败: ", "保存票据文件失败: "},
      {"tickets.json", Plant::OtherOwner, "读取票据文件失败: ", "保存票据文件失败: "},
      {"password.key", Plant::Link, "", "保存服务器文件失败: 读取密码密钥失败: "},
      {"password.key", Plant::OtherOwner, "", "保存服务器文件失败: 读取密码密钥失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.plant == Plant::Link ? " as a link" : " of another user"));
    TempDir user, other;
    // The user's own accounts, sealed under the key that the other user takes.
    ASSERT_TRUE(save_email_servers_in(user.path(), {account}));
    ASSERT_TRUE(save_tickets_in(user.path(), tickets));
    const auto sealed = protect_password(user.path(), "另一个密码");
    ASSERT_TRUE(sealed);
    const fs::path planted = user / c.file;
    const std::string before = read_text(planted);
    if (c.plant == Plant::Link) {
      fs::rename(planted, other / c.file);
      fs::create_symlink(other / c.file, planted);
    } else {
      give_away(planted);
    }
    const std::string tail =
        c.plant == Plant::Link ? " 是符号链接，已拒绝使用" : " 不属于当前用户，已拒绝使用";
    const std::string refused = "文件 " + quoted(planted) + tail;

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
    EXPECT_EQ(S_ISLNK(st.st_mode), c.plant == Plant::Link) << "and is not replaced";
  }
}

TEST(ForeignFiles, DatabaseFileMustBeTheUsersOwn) {
  TempDir user, other;
  const fs::path db = user / "kvr.db";
  const fs::path victim = other / "victim.db";
  write_text(victim, "");
  fs::create_symlink(victim, db);
  const std::string link_error = "文件 " + quoted(db) + " 是符号链接，已拒绝使用";
  auto linked = db::DatabaseManager::create(db);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), link_error);
  auto job = db::open_job_connection(db);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "打开数据库失败: " + link_error);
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
