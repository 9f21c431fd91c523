/*
 * Checks the email account store through real files in a temporary folder: accounts are saved,
 * loaded again and compared, and the raw text of servers.json is searched for its layout and for
 * passwords in clear. Several tests start from one account builder and change only the field they
 * are about. The status tests take a copy of an account, save a changed list, then apply a result
 * that belongs to the copy, as a slow scan would. The last test reaches the same store through the
 * command table, with the data folder taken from XDG_DATA_HOME.
 */
#include "lib/command_registry.h"
#include "lib/email_servers.h"
#include "lib/password_protection.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

namespace kvr::lib {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// The name holds non-ASCII text, quotes and a newline, so a save has to escape it correctly, and
// check_interval is the largest unsigned 32-bit value, so a signed or narrower type on the way
// would break the comparison. auto_check and the two connection status fields keep their defaults.
EmailServer account(std::string id, std::string password) {
  EmailServer s;
  s.id = std::move(id);
  s.name = "工作邮箱 \"主\"\n";
  s.server_type = "imap";
  s.server_address = "imap.example.com";
  s.port = 993;
  s.username = "me@example.com";
  s.password = std::move(password);
  s.use_ssl = true;
  s.check_interval = 4294967295u;
  s.is_default = true;
  return s;
}

TEST(EmailServerStore, RoundTripKeepsEveryFieldAndStoresPasswordsProtected) {
  TempDir dir;
  // A folder without servers.json is an empty list, not an error, so a first start needs no setup.
  EXPECT_EQ(load_email_servers_in(dir.path()).value(), std::vector<EmailServer>{});
  EXPECT_FALSE(std::filesystem::exists(dir / "servers.json")) << "a load creates no file";

  auto a = account("a", "s3cret-密码");
  auto b = account("b", "");
  b.last_connection_time = "2024-05-01T08:00:00+08:00";
  b.connection_status = "connected";
  // Zero is the lowest port and must come back as a value, not be taken for a missing one.
  b.port = 0;
  ASSERT_TRUE(save_email_servers_in(dir.path(), {a, b}));

  const std::string text = read_text(dir / "servers.json");
  // Searching for the ASCII half of the password is enough: it would appear unchanged in the JSON
  // if the password were stored in clear.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\"password\": \"") + std::string(kProtectedPrefix)), std::string::npos);
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos) << "an empty password stays empty";
  // The exact text fixes the layout: two-space indent, id before name, non-ASCII characters
  // written as they are, quotes and the newline escaped.
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"a\",\n    \"name\": \"工作邮箱 \\\"主\\\"\\n\",\n"));
  // Unset optional fields are written as null, not left out.
  EXPECT_NE(text.find("    \"last_connection_time\": null,\n    \"connection_status\": null\n  },\n  {"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"connection_status\": \"connected\"\n  }\n]"));

  // The key opens the passwords in servers.json, so both files must be readable and writable by
  // their owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "password.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "servers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The comparison includes the passwords in clear, so it also shows that a load decrypts them
  // with the key the save left in the folder.
  EXPECT_EQ(load_email_servers_in(dir.path()).value(), (std::vector<EmailServer>{a, b}));

  // Saving no accounts writes an empty array and keeps the file.
  ASSERT_TRUE(save_email_servers_in(dir.path(), {}));
  EXPECT_EQ(read_text(dir / "servers.json"), "[]");
}

TEST(EmailServerStore, PlainPasswordsLoadAndAreProtectedOnTheNextSave) {
  TempDir dir;
  // A record with a clear password, without the two status keys and with one key the struct does
  // not have. All three must load.
  write_text(dir / "servers.json",
             R"([{"id":"old","name":"n","server_type":"pop3","server_address":"h","port":110,"username":"u",)"
             R"("password":"plain-pw","use_ssl":false,"auto_check":true,"check_interval":5,"is_default":false,)"
             R"("extra":{"deep":[1,2]}}])");
  auto list = load_email_servers_in(dir.path()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].password, "plain-pw");
  EXPECT_FALSE(list[0].connection_status);
  ASSERT_TRUE(save_email_servers_in(dir.path(), list));
  EXPECT_EQ(read_text(dir / "servers.json").find("plain-pw"), std::string::npos);
  // Keys the struct does not know are lost on the next save, because the file is written from the
  // loaded structs and not merged with the old text.
  EXPECT_EQ(read_text(dir / "servers.json").find("extra"), std::string::npos);
  EXPECT_EQ(load_email_servers_in(dir.path()).value()[0].password, "plain-pw");
}

TEST(EmailServerStore, AnUndecryptablePasswordDoesNotStopTheOtherAccounts) {
  TempDir one, two;
  ASSERT_TRUE(save_email_servers_in(one.path(), {account("x", "pw-x")}));
  // Each folder gets its own key on its first save, so a password sealed in one cannot be opened
  // in the other.
  ASSERT_TRUE(save_email_servers_in(two.path(), {account("y", "pw-y")}));
  // servers.json copied to a folder whose key is a different one.
  std::string x = read_text(one / "servers.json");
  std::string y = read_text(two / "servers.json");
  // Joins two arrays as text: "[{x}" plus "," plus "{y}]" gives "[{x},{y}]". This works only
  // because the saved file ends in "]" with no newline after it.
  x.pop_back();  // "]"
  write_text(two / "servers.json", x + "," + y.substr(1));
  auto list = load_email_servers_in(two.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The account stays in the list, in its place, with an empty password. A caller cannot tell this
  // from a password that was never set.
  EXPECT_EQ((*list)[0].password, "");
  EXPECT_EQ((*list)[1].password, "pw-y");
}

TEST(EmailServerStore, FileReadingRules) {
  TempDir dir;
  // Leaves out port, so each case that uses it adds a port of its own.
  const std::string ok_fields =
      R"("id":"a","name":"n","server_type":"imap","server_address":"h","username":"u","password":"p",)"
      R"("use_ssl":true,"auto_check":false,"check_interval":1,"is_default":false)";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // A record may be an object or an array of its 13 values in field order: 12 values fail by
  // length and 14 as trailing characters. Port takes 65535 and refuses 65536, and 993.0 is refused
  // for its type although its value is whole.
  const std::vector<Case> cases = {
      {"", "解析服务器数据失败: EOF while parsing a value at line 1 column 0"},
      {" \n[]\r\n\t", ""},
      {"[{}]", "解析服务器数据失败: missing field `id`"},
      {"[{" + ok_fields + ",\"port\":65535}]", ""},
      {"[{" + ok_fields + ",\"port\":65536}]", "解析服务器数据失败: invalid value: integer `65536`, expected u16"},
      {"[{" + ok_fields + ",\"port\":993.0}]", "解析服务器数据失败: invalid type: floating point `993.0`"},
      {"[{" + ok_fields + ",\"port\":1,\"id\":\"b\"}]", "解析服务器数据失败: duplicate field `id`"},
      {R"([["a","n","imap","h",993,"u","p",true,false,1,false,null,null]])", ""},
      {R"([["a","n","imap","h",993,"u","p",true,false,1,false,null]])",
       "解析服务器数据失败: invalid length 12, expected struct EmailServer with 13 elements"},
      {R"([["a","n","imap","h",993,"u","p",true,false,1,false,null,null,1]])",
       "解析服务器数据失败: trailing characters"},
      {"{}", "解析服务器数据失败: invalid type: map, expected a sequence"},
      // A secret's wrong value is never quoted.
      {R"([["a","n","imap","h",993,"u",123456789,true,false,1,false,null,null]])",
       "解析服务器数据失败: invalid type: integer, expected a string at line 1"},
  };
  for (const auto& c : cases) {
    write_text(dir / "servers.json", c.text);
    auto r = load_email_servers_in(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, so a case may leave off the tail of the message, such as the
      // position in the text.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
      EXPECT_EQ(r.error().find("123456789"), std::string::npos);
    }
  }
}

TEST(EmailServerStore, AFailingSaveLeavesWhatWasThere) {
  TempDir dir;
  // A folder in the file's place makes the save fail even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(dir / "servers.json");
  auto r = save_email_servers_in(dir.path(), {account("a", "pw")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保存服务器文件失败: ")) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "servers.json"));
  // A save that fails must also remove the temporary file it was preparing.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "temporary file left behind";
  auto load = load_email_servers_in(dir.path());
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().starts_with("读取服务器文件失败: Is a directory")) << load.error();
}

TEST(EmailServerStore, ConcurrentSavesNeverInterleave) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The folder
    // is captured by reference and outlives them, since they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The content describes itself: thread 2 saves three accounts that all have the id "t2",
        // so any complete save can be recognised without knowing which thread made it.
        std::vector<EmailServer> list(static_cast<std::size_t>(t + 1), account("t" + std::to_string(t), "pw"));
        ASSERT_TRUE(save_email_servers_in(dir.path(), list));
        // Another thread may have saved in between, so this may load that thread's list. It only
        // has to be one whole list.
        auto loaded = load_email_servers_in(dir.path());
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_FALSE(loaded->empty());
        for (const auto& s : *loaded) EXPECT_EQ(s.id, (*loaded)[0].id) << "two saves mixed";
        // Takes the expected size from the id: "t3" gives 3 + 1 = 4 accounts. This catches a list
        // that was cut short, which the id check alone would miss.
        EXPECT_EQ(loaded->size(), std::stoul((*loaded)[0].id.substr(1)) + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The "password" values servers.json holds, in file order.
std::vector<std::string> stored_password_values(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // Parses the file directly, because the loader would return the passwords decrypted and hide
  // whether the stored text changed.
  for (const auto& a : nlohmann::json::parse(read_text(dir / "servers.json"))) out.push_back(a["password"]);
  return out;
}

TEST(EmailServerStore, StatusPatchTouchesOnlyTheScannedAccounts) {
  TempDir dir;
  auto a = account("a", "pw-a");
  auto b = account("b", "pw-b");
  ASSERT_TRUE(save_email_servers_in(dir.path(), {a, b}));
  // Each update carries the whole account as it was when the scan began, not just its id. The
  // second one names an account that was never saved.
  const std::vector<EmailServerStatus> updates = {{a, "2024-05-01T00:00:00Z", "connected"},
                                                  {account("gone", "pw"), "t", "error"}};
  // The page renames b while a scan of a runs; the scan then records its status.
  b.name = "renamed";
  ASSERT_TRUE(save_email_servers_in(dir.path(), {a, b}));
  // Taken after the last full save and before the patch, so the comparison below covers the patch
  // alone.
  const auto stored = stored_password_values(dir.path());
  ASSERT_TRUE(update_email_server_status_in(dir.path(), updates));
  auto list = load_email_servers_in(dir.path()).value();
  ASSERT_EQ(list.size(), 2u) << "an unknown id adds nothing";
  EXPECT_EQ(list[0].connection_status, "connected");
  EXPECT_EQ(list[0].last_connection_time, "2024-05-01T00:00:00Z");
  EXPECT_EQ(list[0].password, "pw-a");
  EXPECT_EQ(list[1], b) << "the page's save stands";
  EXPECT_EQ(stored_password_values(dir.path()), stored) << "the stored passwords are not sealed again";

  // An account the page removed stays removed.
  ASSERT_TRUE(save_email_servers_in(dir.path(), {b}));
  // Neither update finds its account now, and that still counts as success.
  ASSERT_TRUE(update_email_server_status_in(dir.path(), updates));
  EXPECT_EQ(load_email_servers_in(dir.path()).value(), std::vector<EmailServer>{b});

  // A broken file is not overwritten by a scan.
  write_text(dir / "servers.json", "[");
  // Unlike an account that is gone, a file that cannot be parsed makes the update fail.
  EXPECT_FALSE(update_email_server_status_in(dir.path(), updates));
  EXPECT_EQ(read_text(dir / "servers.json"), "[");
}

// The page saved the account with another connection while a scan or a run
// used it: what was learnt is not about the account as it is now.
TEST(EmailServerStore, StatusPatchLeavesAnAccountWhoseConnectionWasEdited) {
  struct Case {
    const char* edit;
    std::function<void(EmailServer&)> change;
    bool written;
  };
  // The name, auto_check and the interval do not affect how the server is reached, so a result
  // still applies after they change. A new address, port, user name or password makes it stale.
  const std::vector<Case> cases = {
      {"nothing", [](EmailServer&) {}, true},
      {"name and interval", [](EmailServer& s) { s.name = "新名字"; s.auto_check = true; s.check_interval = 30; }, true},
      {"address", [](EmailServer& s) { s.server_address = "imap.other.example"; }, false},
      {"port", [](EmailServer& s) { s.port = 143; }, false},
      {"user name", [](EmailServer& s) { s.username = "other@example.com"; }, false},
      {"password", [](EmailServer& s) { s.password = "new-pw"; }, false},
      {"password cleared", [](EmailServer& s) { s.password.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    TempDir dir;
    // The update carries this copy, while only the edited one is saved, so the store has to
    // compare the two to notice the change.
    const EmailServer used = account("a", "pw-a");
    EmailServer edited = used;
    c.change(edited);
    ASSERT_TRUE(save_email_servers_in(dir.path(), {edited}));
    const std::string before = read_text(dir / "servers.json");
    const std::vector<EmailServerStatus> updates = {{used, "2024-05-01T00:00:00Z", "connected"}};
    // A skipped update is reported as success, so the caller learns of no conflict.
    ASSERT_TRUE(update_email_server_status_in(dir.path(), updates));
    EmailServer expected = edited;
    if (c.written) {
      expected.last_connection_time = "2024-05-01T00:00:00Z";
      expected.connection_status = "connected";
    } else {
      EXPECT_EQ(read_text(dir / "servers.json"), before) << "the file is not written";
    }
    EXPECT_EQ(load_email_servers_in(dir.path()).value(), std::vector<EmailServer>{expected});
  }
}

TEST(EmailServerStore, ArchiveSelection) {
  std::vector<EmailServer> list(6);
  // The mixed case is deliberate: it shows which of the two selections ignores case.
  const char* types[] = {"IMAP", "Pop3", "exchange", "manual_import", "smtp", "Manual_import"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].id = std::to_string(i);
    list[i].server_type = types[i];
  }
  // The cursor starts at zero and is moved on by next_archive_source_server itself. Each call
  // continues after the last match until null ends the loop, so the ids come out in list order.
  auto pick = [&](bool manual) {
    std::string ids;
    std::size_t cursor = 0;
    while (auto* s = next_archive_source_server(list, cursor, manual)) ids += s->id;
    return ids;
  };
  // Both "IMAP" and "Pop3" match whatever their case, and "smtp" belongs to neither selection.
  EXPECT_EQ(pick(false), "012");
  // The manual type is matched exactly: "Manual_import", id 5, is not picked.
  EXPECT_EQ(pick(true), "3");
}

TEST(EmailServerCommands, SaveAndLoadThroughTheCommandTable) {
  TempDir dir;
  // Must be set before the first command runs, since the commands take no folder and find it
  // through the environment.
  test::EnvOverride xdg("XDG_DATA_HOME", dir.path().string());
  auto run = [](const std::string& name, nlohmann::json args) {
    CommandCall call{name, std::move(args), nullptr};
    return command_registry().find(name).body(call);
  };
  EXPECT_EQ(run("load_servers", nlohmann::json::object()).value().value(), nlohmann::ordered_json::array());
  const nlohmann::json good = {{"id", "a"},        {"name", "n"},          {"server_type", "imap"},
                               {"server_address", "h"}, {"port", 993},     {"username", "u"},
                               {"password", "pw"}, {"use_ssl", true},     {"auto_check", false},
                               {"check_interval", 0}, {"is_default", false}, {"unknown", 1}};
  // The same record twice: the save does not refuse a repeated id, and the unknown key is ignored.
  ASSERT_TRUE(run("save_servers", {{"servers", {good, good}}}));
  auto loaded = run("load_servers", nlohmann::json::object()).value().value();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]["password"], "pw");
  EXPECT_TRUE(loaded[0]["connection_status"].is_null());
  EXPECT_FALSE(loaded[0].contains("unknown"));

  // Taken after the good save, so the check at the end shows that no refused call touched the
  // file.
  const std::string before = read_text(dir / "com.brivok.kvr-desk" / "servers.json");
  auto bad = good;
  bad.erase("password");
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  nlohmann::json port = good;
  port["port"] = 70000;
  nlohmann::json secret = good;
  secret["password"] = 424242;
  // The rules for records are those of the file, but the message differs: an array of 14 values is
  // reported here by its length. The last case has no servers key at all.
  const std::vector<Case> cases = {
      {{{"servers", {bad}}}, "invalid args `servers` for command `save_servers`: missing field `password`"},
      {{{"servers", {port}}}, "invalid args `servers` for command `save_servers`: invalid value: integer `70000`, expected u16"},
      {{{"servers", good}}, "invalid args `servers` for command `save_servers`: invalid type: map, expected a sequence"},
      {{{"servers", {nlohmann::json::array({"a", "n", "imap", "h", 1, "u", "p", true, false, 1, false, nullptr, nullptr, 1})}}},
       "invalid args `servers` for command `save_servers`: invalid length 14, expected fewer elements in array"},
      {{{"servers", {secret}}}, "invalid args `servers` for command `save_servers`: invalid type: integer, expected a string"},
      {nlohmann::json::object(), "invalid args `servers` for command `save_servers`: command save_servers missing required key servers"},
  };
  for (const auto& c : cases) {
    auto r = run("save_servers", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    // The whole text is compared, so the wrong password value 424242 cannot slip into the message
    // unnoticed.
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_text(dir / "com.brivok.kvr-desk" / "servers.json"), before) << "a refused save changes nothing";
}

}  // namespace
}  // namespace kvr::lib
