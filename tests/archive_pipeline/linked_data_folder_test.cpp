// A data folder the user reaches through a link (moved to a second disk):
// links archived there, the data as the previous version left it, then the
// upgrade's start. The links that gave their files are not asked again and
// no stored path keeps the old spelling. Real Dovecot, the link fake on
// loopback, the program's own start (migrations and path re-spelling).
#include "archive_run_fixture.h"

#include "cloud_ai_config/cloud_ai_config.h"
#include "lib/legacy_tickets.h"
#include "lib/setup.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TestMail link_mail(const std::string& url) {
  return {"您的电子发票已开具", "开票平台 <noreply@fapiao.example>", "<p><a href=\"" + url + "\">下载发票</a></p>", {}};
}

class LinkedDataFolderTest : public ArchiveRunTest {
 protected:
  void SetUp() override {
    ArchiveRunTest::SetUp();
    util::Clock::set(util::Clock::now());
    // No AI configuration: the job after each run, which works on the data
    // folder's database (this test's, here), does not start.
    cloud_.set_reply("/api/client/ai/runtime-config", CloudFake::json(404, "{}"));
    cloud_ai_config::testing::reset_store();
  }
  void TearDown() override {
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    ArchiveRunTest::TearDown();
  }
  // The program's start on the data folder as XDG_DATA_HOME now gives it:
  // its database opened and migrated there, stored paths re-spelt.
  void start() {
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    lib::SetupSteps steps = lib::default_setup_steps();
    steps.after_window = [](std::function<void()> job) { job(); };
    ASSERT_TRUE(lib::setup_application(app_, steps));
    manager_ = db::database_manager();
    ASSERT_TRUE(manager_);
    auto dir = lib::resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    data_dir_ = *dir;
    std::ofstream(data_dir_ / "cloud-session.json") << cloud_session_json(cloud_.base_url(), "tok");
  }
  nlohmann::json ok_run(bool skip) {
    auto answer = run({{"timeRange", "month"}, {"downloadAttachments", true}, {"skipArchived", skip}});
    EXPECT_TRUE(answer.is_array() && answer[0]["success"].get<bool>()) << answer.dump();
    return answer;
  }
  // Every path the database and tickets.json store.
  std::vector<std::string> stored_paths() {
    std::vector<std::string> out;
    {
      auto g = manager_->connection().lock();
      auto st = g->prepare(
          "SELECT local_path FROM archive_tickets WHERE local_path IS NOT NULL UNION ALL "
          "SELECT local_path FROM archive_email_links WHERE local_path IS NOT NULL UNION ALL "
          "SELECT archive_dir_absolute FROM archive_records WHERE archive_dir_absolute IS NOT NULL");
      EXPECT_TRUE(st);
      if (!st) return out;
      while (*st->step()) out.push_back(st->column_text_or_empty(0));
    }
    auto tickets = lib::load_legacy_tickets_in(data_dir_);
    EXPECT_TRUE(tickets) << tickets.error();
    if (tickets)
      for (const auto& t : *tickets)
        if (t.attachment_path) out.push_back(*t.attachment_path);
    return out;
  }
};

// The previous version re-spelt the tickets' paths by the user's link at
// each start but left the links' outcomes naming the folder's link-free
// path. Two mails, each with one link whose page renders its document anew
// per request (no invoice number: told apart by bytes only); the user
// deleted one ticket. After the upgrade, with the disk where it was or moved
// to another one (the link pointed there), the first skip and full runs
// request no link, add no ticket and bring none back, and every stored path
// names the folder by the user's link.
TEST_F(LinkedDataFolderTest, AnUpgradeKeepsTheLinksOfAFolderReachedThroughALink) {
  KVR_NEED_DOVECOT(d);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the disk moved before the upgrade" : "the disk where it was");
    TempDir root;
    fs::create_directories(root / "disk1" / "share");
    const fs::path home = root / "home";
    fs::create_directory_symlink(root / "disk1" / "share", home);
    EnvOverride xdg("XDG_DATA_HOME", home.string());
    start();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path user_dir = home / "com.brivok.kvr-desk";
    const std::string link_free = (root / "disk1" / "share" / "com.brivok.kvr-desk").string();
    ASSERT_EQ(data_dir_, user_dir);

    MailLinkFake links;
    const std::string user = moved ? "linkedmoved" : "linkedstay";
    ASSERT_TRUE(fill_mailbox(user, {link_mail(links.base() + "/varying/doc-kept.pdf"),
                                    link_mail(links.base() + "/varying/doc-deleted.pdf")},
                             util::Clock::now() - 1h));
    use_servers({archive_account(d, user)});
    ok_run(false);
    ASSERT_EQ(links.paths().size(), 2u);
    ASSERT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved'"), 2);
    auto deleted = text("SELECT t.ticket_record_id FROM archive_tickets t JOIN archive_email_links l "
                        "ON l.email_record_id = t.email_record_id WHERE l.link_url LIKE '%doc-deleted%'");
    ASSERT_TRUE(deleted && !deleted->empty());
    ASSERT_EQ(call_text("db_delete_ticket", {{"ticketRecordId", *deleted}}), "null");
    ASSERT_EQ(live("archive_tickets"), 1);
    ASSERT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);

    // What the previous version left: the links' files by the link-free
    // path, the rest by the user's; its schema ended before this version's
    // data steps.
    exec("UPDATE archive_email_links SET local_path = '" + link_free + "' || substr(local_path, " +
         std::to_string(user_dir.string().size() + 1) + ")");
    exec("DELETE FROM data_migrations WHERE version >= 57");
    if (moved) {
      fs::rename(root / "disk1", root / "disk2");
      fs::remove(home);
      fs::create_directory_symlink(root / "disk2" / "share", home);
    }
    start();
    ASSERT_FALSE(HasFatalFailure());

    for (const bool skip : {true, false}) {
      SCOPED_TRACE(skip ? "skip run" : "full run");
      util::Clock::advance(1h);
      ok_run(skip);
      EXPECT_EQ(links.paths().size(), 2u) << "no link is requested again";
      EXPECT_EQ(live("archive_tickets"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets"), 2);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM archive_email_links WHERE outcome = 'saved'"), 2);
    const auto paths = stored_paths();
    EXPECT_FALSE(paths.empty());
    for (const auto& p : paths) {
      EXPECT_TRUE(p.starts_with(user_dir.string() + "/")) << p;
      EXPECT_FALSE(p.starts_with((root / "disk1").string()) || p.starts_with((root / "disk2").string())) << p;
    }
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
  }
}

}  // namespace
}  // namespace kvr::test
