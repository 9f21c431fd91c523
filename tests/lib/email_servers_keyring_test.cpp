// servers.json's passwords in the Secret Service: the real keyring daemons of
// tools/services/secret_service.sh on private session buses. Each step runs
// in a child process pointed at its bus, as a program start would be.
#include "lib/email_servers.h"
#include "lib/password_protection.h"
#include "lib/secret_service.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "support/secret_service_session.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <functional>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;
using test::in_session;
using test::kNoSessionBus;
using test::read_text;
using test::TempDir;

EmailServer account(std::string id, std::string password) {
  EmailServer s;
  s.id = std::move(id);
  s.name = "邮箱 " + s.id;
  s.server_type = "imap";
  s.server_address = "imap.example.com";
  s.port = 993;
  s.username = s.id + "@example.com";
  s.password = std::move(password);
  s.use_ssl = true;
  return s;
}

// What a step answers: the loaded passwords in order ("id=password;"), or
// "ERR:" and the error, followed by the log lines the step wrote.
struct Answer {
  std::string passwords;
  std::string log;
};

Answer answer_of(const std::string& text) {
  const auto cut = text.find('\x1f');
  if (cut == std::string::npos) return {text, ""};
  return {text.substr(0, cut), text.substr(cut + 1)};
}

std::string passwords_of(const std::expected<std::vector<EmailServer>, std::string>& list) {
  if (!list) return "ERR:" + list.error();
  std::string out;
  for (const EmailServer& s : *list) out += s.id + "=" + s.password + ";";
  return out;
}

// Runs `step` with `bus` as the session bus and a log of its own.
Answer step(const std::string& bus, const std::function<std::string()>& body) {
  return answer_of(in_session(bus, [&] {
    TempDir logs;
    ::setenv("XDG_DATA_HOME", logs.path().c_str(), 1);
    auto owned = std::make_unique<logger::Logger>();
    if (auto ok = owned->init(); !ok) return "ERR:log " + ok.error();
    const fs::path file = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
    std::string result = body();
    logger::testing::replace_logger(nullptr);
    return result + '\x1f' + read_text(file);
  }));
}

std::string save(const fs::path& dir, std::vector<EmailServer> list) {
  auto ok = save_email_servers_in(dir, std::move(list));
  return ok ? std::string("saved") : "ERR:" + ok.error();
}

std::string load(const fs::path& dir) { return passwords_of(load_email_servers_in(dir)); }

// The parts joined by "|", made in the order given (a braced list is
// evaluated left to right, unlike the operands of +).
std::string in_order(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// Every file under `dir`, its bytes.
std::string every_byte_below(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all += read_text(e.path());
  }
  return all;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The reference of `id` in the folder's servers.json.
std::string reference_of(const fs::path& dir, const std::string& id) {
  const std::string text = read_text(dir / "servers.json");
  const auto account = text.find("\"id\": \"" + id + "\"");
  const auto at = text.find(kKeyringPrefix, account);
  if (account == std::string::npos || at == std::string::npos) return {};
  const auto from = at + kKeyringPrefix.size();
  return text.substr(from, text.find('"', from) - from);
}

std::string item_of(const std::string& ref) {
  auto found = lookup_mail_secret(ref);
  if (!found) return "ERR:" + found.error();
  switch (found->state) {
    case MailSecretLookup::State::found: return found->secret;
    case MailSecretLookup::State::locked: return "<locked>";
    case MailSecretLookup::State::missing: break;
  }
  return "<none>";
}

// How many items the keyring on the session bus holds for `folder`, asked
// of the service directly; "ERR:..." when it does not answer.
std::string items_of_folder(const fs::path& folder) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return "ERR:bus";
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "folder", folder.c_str());
  GVariant* found = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  g_object_unref(bus);
  if (found == nullptr) {
    g_error_free(error);
    return "ERR:search";
  }
  GVariant* unlocked = g_variant_get_child_value(found, 0);
  GVariant* locked = g_variant_get_child_value(found, 1);
  const std::size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(found);
  return std::to_string(n) + " items";
}

// The passwords here hold what a text-only store would mangle.
const std::string kPasswordA = [] {
  const char text[] = "pa\"ss\\wörd 密码\0tail";
  return std::string(text, sizeof text - 1);
}();
const std::string kPasswordB = "second-pw";

TEST(EmailServerKeyring, PasswordsLiveInTheSecretServiceNotInTheDataFolder) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  const std::vector<EmailServer> list = {account("a", kPasswordA), account("b", kPasswordB), account("c", "")};
  auto saved = step(svc.address, [&] { return save(dir.path(), list); });
  ASSERT_EQ(saved.passwords, "saved") << saved.log;
  EXPECT_EQ(saved.log.find("password.key"), std::string::npos) << "no key file is spoken of: " << saved.log;

  EXPECT_FALSE(fs::exists(dir / "password.key")) << "no key in the data folder";
  const std::string files = every_byte_below(dir.path());
  for (const std::string& pw : {kPasswordA, kPasswordB}) EXPECT_EQ(files.find(pw), std::string::npos) << pw;
  const std::string text = read_text(dir / "servers.json");
  EXPECT_EQ(text.find(kProtectedPrefix), std::string::npos) << text;
  // Each reference is its own item: two accounts never share one.
  const auto first = text.find(kKeyringPrefix);
  ASSERT_NE(first, std::string::npos) << text;
  const auto second = text.find(kKeyringPrefix, first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.substr(first, 40), text.substr(second, 40));
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos) << "an empty password stays empty";

  // A later start (a new process) reads the same passwords, and a save of
  // the same list keeps the same references.
  auto loaded = step(svc.address, [&] { return in_order({load(dir.path()), save(dir.path(), list)}); });
  EXPECT_EQ(loaded.passwords, "a=" + kPasswordA + ";b=" + kPasswordB + ";c=;|saved") << loaded.log;
  EXPECT_EQ(read_text(dir / "servers.json"), text);

  // A changed password is a new item; the old one goes with the save.
  auto changed = step(svc.address, [&] {
    const std::string old_b = text.substr(second + kKeyringPrefix.size(), 36);
    auto l = list;
    l[1].password = "changed-pw";
    return in_order({save(dir.path(), l), load(dir.path()), item_of(old_b), items_of_folder(dir.path())});
  });
  EXPECT_EQ(changed.passwords, "saved|a=" + kPasswordA + ";b=changed-pw;c=;|<none>|2 items") << changed.log;
  const std::string changed_text = read_text(dir / "servers.json");
  EXPECT_EQ(changed_text.substr(0, second), text.substr(0, second)) << "a keeps its reference";
  EXPECT_NE(changed_text, text);
}

TEST(EmailServerKeyring, AKeyFilePasswordMovesToTheSecretServiceAtTheNextSave) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  // Written where no service answered: the key file, as before.
  auto headless = step(kNoSessionBus, [&] { return save(dir.path(), {account("a", kPasswordA), account("b", "")}); });
  ASSERT_EQ(headless.passwords, "saved") << headless.log;
  ASSERT_TRUE(fs::exists(dir / "password.key"));
  EXPECT_NE(read_text(dir / "servers.json").find(kProtectedPrefix), std::string::npos);

  // Loading alone changes nothing; the next save moves it and drops the key.
  auto moved = step(svc.address, [&] {
    auto l = load_email_servers_in(dir.path());
    std::string r = passwords_of(l);
    r += fs::exists(dir / "password.key") ? "|key kept on load" : "|key gone on load";
    if (l) r += "|" + save(dir.path(), *l);
    return r + "|" + load(dir.path());
  });
  EXPECT_EQ(moved.passwords, "a=" + kPasswordA + ";b=;|key kept on load|saved|a=" + kPasswordA + ";b=;")
      << moved.log;
  EXPECT_FALSE(fs::exists(dir / "password.key"));
  const std::string text = read_text(dir / "servers.json");
  EXPECT_EQ(text.find(kProtectedPrefix), std::string::npos) << text;
  EXPECT_NE(text.find(kKeyringPrefix), std::string::npos) << text;
  EXPECT_NE(moved.log.find("password.key"), std::string::npos) << "the removal is told: " << moved.log;
}

// A sealed password whose key cannot be read now (the key file is a link to a
// disk that is not there) loads empty and is kept, and so is the key's name:
// once the key is back, the password reads again.
TEST(EmailServerKeyring, ASealedPasswordWhoseKeyIsAwayIsKeptWithItsKey) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir, away;
  ASSERT_EQ(step(kNoSessionBus, [&] { return save(dir.path(), {account("a", kPasswordA)}); }).passwords, "saved");
  fs::rename(dir / "password.key", away / "password.key");
  fs::create_symlink(away / "gone" / "password.key", dir / "password.key");
  auto r = step(svc.address, [&] {
    auto l = load_email_servers_in(dir.path());
    std::string out = passwords_of(l);
    if (l) {
      l->push_back(account("b", kPasswordB));  // a password that goes to the keyring
      out += "|" + save(dir.path(), *l);
    }
    return out;
  });
  EXPECT_EQ(r.passwords, "a=;|saved") << r.log;
  EXPECT_NE(r.log.find("账户 a 的密码无法解密"), std::string::npos) << r.log;
  EXPECT_TRUE(fs::is_symlink(dir / "password.key")) << "the key's link stays";
  fs::remove(dir / "password.key");
  fs::rename(away / "password.key", dir / "password.key");
  EXPECT_EQ(step(svc.address, [&] { return load(dir.path()); }).passwords,
            "a=" + kPasswordA + ";b=" + kPasswordB + ";");
}

// The data folder copied to another user (whose keyring has none of these
// items), or read where no service answers: the accounts load, their
// passwords empty, each named in a WARN line; a save there keeps the
// references, so the owner reads them again afterwards.
TEST(EmailServerKeyring, UnreadableReferencesLoadEmptyAndSurviveASave) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  ASSERT_EQ(step(svc.address, [&] { return save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}); })
                .passwords,
            "saved");
  const std::string saved_text = read_text(dir / "servers.json");
  struct Case {
    const char* where;
    std::string bus;
    const char* why;  // in the WARN line
  };
  const std::vector<Case> cases = {
      {"another user's session", svc.other_address, "找不到"},
      {"no session bus", kNoSessionBus, "不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir copy;
    copy_folder(dir.path(), copy.path());
    auto other = step(c.bus, [&] {
      auto l = load_email_servers_in(copy.path());
      std::string r = passwords_of(l);
      if (l) {
        (*l)[0].connection_status = "error";  // what a mail scan's status save does
        r += "|" + save(copy.path(), *l);
      }
      return r;
    });
    EXPECT_EQ(other.passwords, "a=;b=;|saved");
    for (const char* id : {"账户 a ", "账户 b "}) {
      EXPECT_NE(other.log.find(id), std::string::npos) << other.log;
    }
    EXPECT_NE(other.log.find(c.why), std::string::npos) << other.log;
    EXPECT_NE(read_text(copy / "servers.json").find(kKeyringPrefix), std::string::npos) << "references kept";
    // Back with the owner's keyring, the copy reads the passwords again.
    EXPECT_EQ(step(svc.address, [&] { return load(copy.path()); }).passwords,
              "a=" + kPasswordA + ";b=" + kPasswordB + ";");
  }
  EXPECT_EQ(read_text(dir / "servers.json"), saved_text);
}

// A reference whose item is gone loads that account empty (with a WARN line)
// while the others load. Saves reuse and remove only their own folder's
// items: a copy of the folder gets items of its own at its first save, and
// the account the page removes takes its item along.
TEST(EmailServerKeyring, MissingItemsAndEachFoldersOwnItems) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir, copy;
  auto r = step(svc.address, [&] {
    std::string out = save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)});
    copy_folder(dir.path(), copy.path());
    const std::string ref_a = reference_of(dir.path(), "a");
    const std::string ref_b = reference_of(dir.path(), "b");
    // The user removes a's item from the keyring.
    if (auto cleared = clear_mail_secret(ref_a, dir.path().string()); !cleared) return "ERR:" + cleared.error();
    out += "|" + load(dir.path());
    // The copy drops a and saves b unchanged: an item of its own all the same.
    out += "|" + save(copy.path(), {account("b", kPasswordB)});
    out += "|" + std::string(reference_of(copy.path(), "b") != ref_b ? "new ref" : "same ref");
    out += "|" + load(dir.path());
    // The folder drops b: b's item goes, the copy's stays.
    out += "|" + save(dir.path(), {account("a", "")});
    out += "|" + item_of(ref_b);
    out += "|" + load(copy.path());
    return out;
  });
  EXPECT_EQ(r.passwords, "saved|a=;b=" + kPasswordB + ";|saved|new ref|a=;b=" + kPasswordB +
                             ";|saved|<none>|b=" + kPasswordB + ";")
      << r.log;
  EXPECT_NE(r.log.find("账户 a 的密码在系统密钥环中找不到"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("账户 b 的密码"), std::string::npos) << r.log;
}

// A save that fails (servers.json cannot be replaced) leaves no item behind
// that no file refers to.
TEST(EmailServerKeyring, AFailedSaveLeavesNoItemsBehind) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  fs::create_directory(dir / "servers.json");
  auto r = step(svc.address, [&] {
    return in_order({save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}),
                     items_of_folder(dir.path())});
  });
  EXPECT_TRUE(r.passwords.starts_with("ERR:保存服务器文件失败: ")) << r.passwords;
  EXPECT_TRUE(r.passwords.ends_with("|0 items")) << r.passwords;
}

// Without a Secret Service everything is as it was: the key file, and one
// line saying where it is. A bus that takes the connection and never answers
// costs the probe's time once, not a hang.
TEST(EmailServerKeyring, WithoutAServiceTheKeyFileServes) {
  TempDir sockets;
  const fs::path silent_path = sockets / "silent-bus";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent_path.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);  // connections wait in the backlog unanswered

  struct Case {
    const char* what;
    std::string bus;
  };
  const std::vector<Case> cases = {
      {"no bus", kNoSessionBus},
      {"a bus that never answers", "unix:path=" + silent_path.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto r = step(c.bus, [&] {
      set_secret_service_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
      return in_order({save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}),
                       save(dir.path(), {account("a", kPasswordA), account("b", "other")}), load(dir.path())});
    });
    EXPECT_EQ(r.passwords, "saved|saved|a=" + kPasswordA + ";b=other;") << r.log;
    EXPECT_TRUE(fs::exists(dir / "password.key"));
    const std::string key_line = (dir / "password.key").string();
    const auto at = r.log.find(key_line);
    EXPECT_NE(at, std::string::npos) << "where the key lies is told: " << r.log;
    EXPECT_EQ(r.log.find(key_line, at + 1), std::string::npos) << "once: " << r.log;
    EXPECT_EQ(read_text(dir / "servers.json").find(kKeyringPrefix), std::string::npos);
  }
  ::close(silent);
}

// The file as the disk holds it: its bytes and its inode (a save replaces the
// file, so a new inode means it was written even when the bytes came out the
// same).
std::string file_state(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "<absent>";
  return std::to_string(st.st_ino) + ":" + read_text(file);
}

// Unlocks the user's keyring whatever the test's end: a locked keyring would
// change every later test on the same daemon.
struct UnlockAtEnd {
  std::string bus;
  ~UnlockAtEnd() { (void)in_session(bus, [] { return test::unlock_login_keyring(); }); }
};

std::string loaded_with(const fs::path& dir, KeyringUnlock unlock) {
  return passwords_of(load_email_servers_in(dir, unlock));
}

// With the login keyring locked every account loads with an empty password,
// the log names the lock (not a missing item) and servers.json is not
// touched; the unlock is asked once per start, only by the page's own load,
// never by a run's; once the user unlocks, the next load in the same process
// reads every password.
TEST(EmailServerKeyring, ALockedKeyringLoadsEmptyAndReadsAgainOnceUnlocked) {
  KVR_NEED_SECRET_SERVICE(svc);
  struct Case {
    const char* who;
    KeyringUnlock unlock;
    int prompts;
  };
  const std::vector<Case> cases = {
      {"the page loads the list twice", KeyringUnlock::ask_once, 1},
      {"runs load the list twice", KeyringUnlock::never, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    TempDir dir;
    ASSERT_EQ(step(svc.address, [&] { return save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}); })
                  .passwords,
              "saved");
    const std::string before = file_state(dir / "servers.json");
    UnlockAtEnd unlock_at_end{svc.address};
    auto r = step(svc.address, [&] {
      std::string out = test::lock_login_keyring();
      test::FakeUnlockPrompter prompter(test::FakeUnlockPrompter::Mode::refuse);
      if (!out.empty() || !prompter.error().empty()) return "ERR:" + out + prompter.error();
      // Each load's request, if any, has ended before the next load.
      for (int load = 0; load < 2; ++load) {
        out += (load ? "|" : "") + loaded_with(dir.path(), c.unlock);
        if (!secret_service_testing::wait_for_unlock_request(std::chrono::seconds(30))) return out + "|unlock hangs";
      }
      out += "|" + std::to_string(prompter.prompts()) + " prompts";
      out += "|" + file_state(dir / "servers.json");
      const std::string unlocked = test::unlock_login_keyring();
      return in_order({out, unlocked.empty() ? loaded_with(dir.path(), KeyringUnlock::never) : "ERR:" + unlocked});
    });
    EXPECT_EQ(r.passwords, in_order({"a=;b=;", "a=;b=;|" + std::to_string(c.prompts) + " prompts", before,
                                     "a=" + kPasswordA + ";b=" + kPasswordB + ";"}))
        << r.log;
    for (const char* id : {"账户 a 的密码在系统密钥环中，但系统密钥环已锁定", "账户 b 的密码在系统密钥环中，但系统密钥环已锁定"}) {
      EXPECT_NE(r.log.find(id), std::string::npos) << r.log;
    }
    EXPECT_EQ(r.log.find("找不到"), std::string::npos) << r.log;
    EXPECT_EQ(file_state(dir / "servers.json"), before);
  }
}

// The user is away from the unlock prompt: the page's load still returns at
// once with the lock named. A load that waited on the prompt would run into
// the call's time bound instead and call the keyring unanswering.
TEST(EmailServerKeyring, ALoadNeverWaitsOnTheUnlockPrompt) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  ASSERT_EQ(step(svc.address, [&] { return save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}); })
                .passwords,
            "saved");
  UnlockAtEnd unlock_at_end{svc.address};
  auto r = step(svc.address, [&] {
    set_secret_service_timeouts({std::chrono::milliseconds(5'000), std::chrono::milliseconds(1'500)});
    std::string out = test::lock_login_keyring();
    test::FakeUnlockPrompter prompter(test::FakeUnlockPrompter::Mode::never_answer);
    if (!out.empty() || !prompter.error().empty()) return "ERR:" + out + prompter.error();
    return in_order({loaded_with(dir.path(), KeyringUnlock::ask_once), loaded_with(dir.path(), KeyringUnlock::never)});
  });
  EXPECT_EQ(r.passwords, "a=;b=;|a=;b=;") << r.log;
  EXPECT_NE(r.log.find("账户 b 的密码在系统密钥环中，但系统密钥环已锁定"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("超时"), std::string::npos) << r.log;
}

// The page loaded the list while the keyring was locked (every password
// empty), then the user unlocked it and saved the list with another change:
// the empty passwords are the ones the load could not read, so the save
// keeps them, and so does a run's save of a list it loaded then.
TEST(EmailServerKeyring, AListLoadedWhileLockedAndSavedAfterTheUnlockKeepsEveryPassword) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  ASSERT_EQ(step(svc.address, [&] { return save(dir.path(), {account("a", kPasswordA), account("b", kPasswordB)}); })
                .passwords,
            "saved");
  UnlockAtEnd unlock_at_end{svc.address};
  auto r = step(svc.address, [&] {
    std::string out = test::lock_login_keyring();
    if (!out.empty()) return "ERR:" + out;
    auto l = load_email_servers_in(dir.path(), KeyringUnlock::ask_once);
    out = passwords_of(l);
    if (!l) return out;
    if (const std::string u = test::unlock_login_keyring(); !u.empty()) return out + "|ERR:" + u;
    (*l)[0].name = "改名的邮箱";
    (*l)[1].connection_status = "error";
    return in_order({out, save(dir.path(), *l), load(dir.path())});
  });
  EXPECT_EQ(r.passwords, "a=;b=;|saved|a=" + kPasswordA + ";b=" + kPasswordB + ";") << r.log;
  EXPECT_NE(read_text(dir / "servers.json").find("改名的邮箱"), std::string::npos);
}

// A password typed while the keyring is locked is sealed with the key file,
// as where no keyring answers, without asking to unlock; the locked accounts
// keep their references. The first save after the unlock moves it into the
// keyring and drops the key file.
TEST(EmailServerKeyring, APasswordSavedWhileLockedMovesToTheKeyringAfterTheUnlock) {
  KVR_NEED_SECRET_SERVICE(svc);
  TempDir dir;
  ASSERT_EQ(step(svc.address, [&] { return save(dir.path(), {account("a", kPasswordA)}); }).passwords, "saved");
  const std::string ref_a = reference_of(dir.path(), "a");
  UnlockAtEnd unlock_at_end{svc.address};
  auto r = step(svc.address, [&] {
    std::string out = test::lock_login_keyring();
    test::FakeUnlockPrompter prompter(test::FakeUnlockPrompter::Mode::refuse);
    if (!out.empty() || !prompter.error().empty()) return "ERR:" + out + prompter.error();
    auto l = load_email_servers_in(dir.path());
    out = passwords_of(l);
    if (!l) return out;
    l->push_back(account("b", kPasswordB));
    out += "|" + save(dir.path(), *l);
    out += "|" + std::to_string(prompter.prompts()) + " prompts";
    out += fs::exists(dir / "password.key") ? "|key file" : "|no key file";
    out += reference_of(dir.path(), "a") == ref_a ? "|a's reference kept" : "|a's reference lost";
    out += read_text(dir / "servers.json").find(kProtectedPrefix) != std::string::npos ? "|b sealed" : "|b not sealed";
    if (const std::string u = test::unlock_login_keyring(); !u.empty()) return out + "|ERR:" + u;
    l = load_email_servers_in(dir.path());
    out += "|" + passwords_of(l);
    if (l) out += "|" + save(dir.path(), *l);
    return out;
  });
  EXPECT_EQ(r.passwords, "a=;|saved|0 prompts|key file|a's reference kept|b sealed|a=" + kPasswordA + ";b=" +
                             kPasswordB + ";|saved")
      << r.log;
  EXPECT_FALSE(fs::exists(dir / "password.key"));
  const std::string text = read_text(dir / "servers.json");
  EXPECT_EQ(text.find(kProtectedPrefix), std::string::npos) << text;
  EXPECT_EQ(reference_of(dir.path(), "a"), ref_a);
  EXPECT_NE(reference_of(dir.path(), "b"), "");
  EXPECT_EQ(step(svc.address, [&] { return load(dir.path()); }).passwords,
            "a=" + kPasswordA + ";b=" + kPasswordB + ";");
}

}  // namespace
}  // namespace kvr::lib
