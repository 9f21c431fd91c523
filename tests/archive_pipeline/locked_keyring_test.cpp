// Accounts whose passwords the login keyring holds, with the keyring locked:
// no archive run or mail scan logs in to them (their empty password is not
// theirs), the run tells them as skipped for the lock and writes nothing of
// them; the others run; after the unlock the next run logs in. The real
// keyring daemon on the test's private session bus and the real Dovecot.
#include "archive_run_fixture.h"

#include "lib/secret_service.h"
#include "support/mail_counting_proxy.h"
#include "support/secret_service_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

const std::string kLockedSkip = "系统密钥环已锁定，无法读取该账户的密码，已跳过（解锁后再归档）";
const std::string kLockedScanSkip = "系统密钥环已锁定，无法读取该账户的密码，已跳过（解锁后再扫描）";

// The process settles once whether a Secret Service answers: the private
// bus is set before anything asks (ctest runs each test in a process of its
// own), and the bus of the other tests is put back at the end.
class ArchiveRunKeyringTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) earlier_bus_ = bus;
    if (auto svc = secret_service_info()) ::setenv("DBUS_SESSION_BUS_ADDRESS", svc->address.c_str(), 1);
    ArchiveRunTest::SetUp();
  }
  void TearDown() override {
    if (locked_) (void)unlock_login_keyring();
    ArchiveRunTest::TearDown();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", earlier_bus_.c_str(), 1);
  }
  std::string earlier_bus_;
  bool locked_ = false;
};

lib::EmailServer relayed(const DovecotInfo& d, const std::string& id, const CountingProxy& relay,
                         std::string password = "archive-pw") {
  lib::EmailServer s = archive_account(d, "archlocked");
  s.id = id;
  s.name = "邮箱 " + id;
  s.port = relay.port();
  s.password = std::move(password);
  return s;
}

// Each server's answer: id, then "ok" or its error.
std::map<std::string, std::string> outcomes(const nlohmann::json& answer) {
  std::map<std::string, std::string> out;
  if (!answer.is_array()) return {{"answer", answer.dump()}};
  for (const auto& s : answer) {
    const bool ok = s.contains("success") && s["success"].get<bool>();
    out[s["server_id"]] = ok ? "ok" : s["error_message"].is_string() ? s["error_message"].get<std::string>() : "?";
  }
  return out;
}

// servers.json's entry of `id`, as the file holds it.
nlohmann::json stored_entry(const std::filesystem::path& dir, const std::string& id) {
  for (const auto& a : nlohmann::json::parse(read_text(dir / "servers.json")))
    if (a["id"] == id) return a;
  return nullptr;
}

TEST_F(ArchiveRunKeyringTest, LockedAccountsAreNeverLoggedInAndRunAgainAfterTheUnlock) {
  KVR_NEED_DOVECOT(d);
  KVR_NEED_SECRET_SERVICE(svc);
  ASSERT_TRUE(lib::secret_service_available()) << "needs a process of its own, as ctest runs it";
  ASSERT_TRUE(fill_mailbox("archlocked",
                           {{"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt,
                             {{"餐饮发票.pdf", MailLinkFake::pdf_body("dining")}}}},
                           util::Clock::now() - 1h));
  CountingProxy relay_a(d.imaps_port), relay_b(d.imaps_port), relay_c(d.imaps_port), relay_e(d.imaps_port);
  use_servers({relayed(d, "locked-a", relay_a), relayed(d, "locked-b", relay_b)});

  ASSERT_EQ(lock_login_keyring(), "");
  locked_ = true;
  // The page adds an account with its password and one without while the
  // keyring is locked; a and b keep their references.
  auto list = lib::load_email_servers();
  ASSERT_TRUE(list) << list.error();
  list->push_back(relayed(d, "open-c", relay_c));
  list->push_back(relayed(d, "nopw-e", relay_e, ""));
  use_servers(*list);
  const auto stored_a = stored_entry(data_dir_, "locked-a");
  const auto stored_b = stored_entry(data_dir_, "locked-b");
  ASSERT_TRUE(stored_a["password"].get<std::string>().starts_with("kvr-keyring:")) << stored_a.dump();

  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip run" : "full run");
    auto o = outcomes(run(mail_options(skip)));
    EXPECT_EQ(o["locked-a"], kLockedSkip);
    EXPECT_EQ(o["locked-b"], kLockedSkip);
    EXPECT_EQ(o["open-c"], "ok");
    EXPECT_NE(o["nopw-e"].find("登录失败"), std::string::npos) << "refused as before: " << o["nopw-e"];
    EXPECT_EQ(o["nopw-e"].find("密钥环"), std::string::npos) << o["nopw-e"];
    EXPECT_EQ(text("SELECT status FROM archive_records ORDER BY rowid DESC LIMIT 1"), "partial");
  }
  auto scan = call("scan_and_classify_emails_stream", {{"options", {{"timeRange", "week"}}}});
  ASSERT_TRUE(scan) << scan.error();
  auto so = outcomes(nlohmann::json::parse(scan->dump()));
  EXPECT_EQ(so["locked-a"], kLockedScanSkip);
  EXPECT_EQ(so["open-c"], "ok");
  auto counted = call("scan_all_servers", {{"options", {{"timeRange", "week"}}}});
  ASSERT_TRUE(counted) << counted.error();
  auto co = outcomes(nlohmann::json::parse(counted->dump()));
  EXPECT_EQ(co["locked-b"], kLockedScanSkip);
  EXPECT_EQ(co["open-c"], "ok");

  EXPECT_EQ(relay_a.connections(), 0) << "no login of a reached the server";
  EXPECT_EQ(relay_b.connections(), 0) << "no login of b reached the server";
  EXPECT_GE(relay_c.connections(), 4);
  EXPECT_GE(relay_e.connections(), 4) << "the account without a password tried as before";
  // Nothing of a and b is written: their entries, rows and details.
  EXPECT_EQ(stored_entry(data_dir_, "locked-a"), stored_a);
  EXPECT_EQ(stored_entry(data_dir_, "locked-b"), stored_b);
  EXPECT_EQ(stored_entry(data_dir_, "open-c")["connection_status"], "connected");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id IN ('locked-a', 'locked-b')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_details WHERE server_name IN ('邮箱 locked-a', '邮箱 locked-b')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id = 'open-c'"), 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("已锁定"), std::string::npos) << "the load names the lock";

  // With nothing else to run, the run failed.
  auto only_locked = lib::load_email_servers();
  ASSERT_TRUE(only_locked) << only_locked.error();
  only_locked->resize(2);
  use_servers(*only_locked);
  auto o = outcomes(run(mail_options()));
  EXPECT_EQ(o["locked-a"], kLockedSkip);
  EXPECT_EQ(text("SELECT status FROM archive_records ORDER BY rowid DESC LIMIT 1"), "failed");
  EXPECT_EQ(relay_a.connections() + relay_b.connections(), 0);

  // Unlocked, the next run of the same process logs in and archives.
  ASSERT_EQ(unlock_login_keyring(), "");
  locked_ = false;
  o = outcomes(run(mail_options(true)));
  EXPECT_EQ(o["locked-a"], "ok");
  EXPECT_EQ(o["locked-b"], "ok");
  EXPECT_EQ(text("SELECT status FROM archive_records ORDER BY rowid DESC LIMIT 1"), "completed");
  EXPECT_GE(relay_a.connections(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_emails WHERE server_id = 'locked-a'"), 1);
  EXPECT_EQ(stored_entry(data_dir_, "locked-a")["password"], stored_a["password"]) << "its reference stays";
}

}  // namespace
}  // namespace kvr::test
