// The return of the user's attachments link that an earlier start moved
// aside: what a killed copy left in the link's target, and tickets.json
// saved by the page while the return rewrites its paths. A real database
// file, real folders and links, a real concurrent save.
#include "lib/attachments_link_return.h"

#include "db/connection.h"
#include "db/migrations.h"
#include "lib/data_dir.h"
#include "lib/legacy_tickets.h"
#include "lib/setup.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;

class LinkReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::testing::replace_database_manager(nullptr);
    fs::create_directory(data_);
    fs::permissions(data_, fs::perms(0700));
    fs::create_directory(disk_);
    fs::permissions(disk_, fs::perms(0700));
    ASSERT_TRUE(init_database(data_ / "kvr.db"));
    ASSERT_TRUE(db::run_migrations(*db::database_manager()));
    auto conn = db::database_manager()->connection().lock();
    ASSERT_TRUE(conn->exec(
        "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status) "
        "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed');"
        "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
        "VALUES ('d', 'r', 'a', 'a@x', '2024-03-05 10:00:00');"
        "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m', 'd', 's', '1')"));
  }
  void TearDown() override {
    db::testing::replace_database_manager(nullptr);
    hold_attachments_folder(false);
  }
  void ticket_file(const std::string& id, const fs::path& path) {
    auto conn = db::database_manager()->connection().lock();
    ASSERT_TRUE(conn->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                              "ticket_type, local_path) VALUES (?, 'm', ?, 'train', ?)",
                              id, id, path.string()));
  }
  std::optional<std::string> ticket_path(const std::string& id) {
    auto conn = db::database_manager()->connection().lock();
    auto r = conn->query_text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = ?1", id);
    return r ? *r : std::nullopt;
  }

  test::TempDir home_, disk_root_;
  const fs::path data_ = home_ / "com.brivok.kvr-desk";
  const fs::path disk_ = disk_root_ / "tickets";
  const fs::path attachments_ = data_ / "attachments";
  const fs::path aside_ = data_ / "attachments.aside-1";
  test::EnvOverride xdg_{"XDG_DATA_HOME", home_.path().string()};
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
};

// Killed copies left "<file>.tmp-" and six characters in the link's target
// for files the return copies: those go before the copy, and every other
// name stays, however like them it looks.
TEST_F(LinkReturnTest, TheTemporariesOfAKilledCopyGoAndLookAlikesStay) {
  fs::create_directory(attachments_);
  fs::permissions(attachments_, fs::perms(0700));
  fs::create_directory(attachments_ / "sub");
  test::write_text(attachments_ / "a.pdf", "new a");
  test::write_text(attachments_ / "sub" / "n.pdf", "new n");
  test::write_text(attachments_ / "same.pdf", "on both");
  for (const char* id : {"a.pdf", "sub/n.pdf", "same.pdf"}) ticket_file(id, attachments_ / id);
  fs::create_directory_symlink(disk_, aside_);
  fs::create_directory(disk_ / "sub");
  test::write_text(disk_ / "same.pdf", "on both");
  const std::vector<std::string> leftovers = {"a.pdf.tmp-Ab12Cd", "a.pdf.tmp-zzzzzz", "sub/n.pdf.tmp-QWE123"};
  for (const auto& f : leftovers) test::write_text(disk_ / f, "cut short");
  const std::vector<std::string> stay = {
      "a.pdf.tmp-Ab12C",        // five characters
      "a.pdf.tmp-Ab12Cde",      // seven
      "xa.pdf.tmp-Ab12Cd",      // another file's name
      "same.pdf.tmp-Ab12Cd",    // a file that is not copied (already there)
      "a.pdf.tmp-Ab12Cd.pdf",   // more after the six
      "a.pdf.TMP-Ab12Cd",       // another word
      "sub.tmp-Ab12Cd",         // the folder's name
      "n.pdf.tmp-QWE123",       // the name of a file in another folder
      "notes.txt",
  };
  for (const auto& f : stay) test::write_text(disk_ / f, "not a leftover");
  fs::create_directory(disk_ / "a.pdf.tmp-Folder");
  test::write_text(disk_root_ / "elsewhere.pdf", "elsewhere");
  fs::create_symlink(disk_root_ / "elsewhere.pdf", disk_ / "a.pdf.tmp-Linked");

  hold_attachments_folder(true);
  put_attachments_link_back(app_, data_);

  ASSERT_TRUE(fs::is_symlink(attachments_)) << "the link is back";
  EXPECT_EQ(test::read_text(disk_ / "a.pdf"), "new a");
  EXPECT_EQ(test::read_text(disk_ / "sub" / "n.pdf"), "new n");
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(disk_ / f))) << f;
  for (const auto& f : stay) EXPECT_EQ(test::read_text(disk_ / f), "not a leftover") << f;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(disk_ / "a.pdf.tmp-Folder")));
  EXPECT_TRUE(fs::is_symlink(disk_ / "a.pdf.tmp-Linked"));
  EXPECT_EQ(test::read_text(disk_root_ / "elsewhere.pdf"), "elsewhere");
  // Nor is anything of the copy's own left.
  std::size_t temps = 0, alike = 2;  // the folder and the link
  for (const auto& e : fs::recursive_directory_iterator(disk_))
    temps += e.path().filename().string().find(".tmp-") != std::string::npos;
  for (const auto& f : stay) alike += f.find(".tmp-") != std::string::npos;
  EXPECT_EQ(temps, alike);
}

// A return that a kill cut short (the link back, the local copies aside):
// finishing it rewrites tickets.json's paths into the aside. The page saves
// tickets.json while that runs, right after the return has read it: the
// page's list is the file's afterwards, not undone by the return's save of
// what it read.
TEST_F(LinkReturnTest, ASaveOfTicketsJsonWhileThePathsAreRewrittenIsKept) {
  fs::create_directory(aside_);
  fs::permissions(aside_, fs::perms(0700));
  test::write_text(aside_ / "a.pdf", "a");
  test::write_text(disk_ / "a.pdf", "a");
  fs::create_directory_symlink(disk_, attachments_);
  ticket_file("a", aside_ / "a.pdf");
  // Long enough that reading it back takes the return a while.
  std::vector<Ticket> before(20000);
  for (std::size_t i = 0; i < before.size(); ++i) {
    before[i].id = "old-" + std::to_string(i);
    before[i].raw_content = std::string(200, 'x');
  }
  before[0].attachment_path = (aside_ / "a.pdf").string();
  ASSERT_TRUE(save_tickets_in(data_, before));
  std::vector<Ticket> page(1);
  page[0].id = "the page's";
  page[0].attachment_path = (attachments_ / "a.pdf").string();

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data_ / "tickets.json").c_str(), IN_CLOSE_NOWRITE), 0);
  hold_attachments_folder(true);
  std::thread back([&] { put_attachments_link_back(app_, data_); });
  // Once the return has read the file (bounded: the return reads it once).
  pollfd p{watch, POLLIN, 0};
  const bool read = ::poll(&p, 1, 60000) == 1;
  const auto saved = save_tickets_in(data_, page);
  back.join();
  ::close(watch);
  ASSERT_TRUE(read) << "the return read tickets.json";
  ASSERT_TRUE(saved) << saved.error();

  EXPECT_FALSE(fs::exists(aside_)) << "the return was finished";
  EXPECT_EQ(ticket_path("a"), (attachments_ / "a.pdf").string());
  auto loaded = load_legacy_tickets_in(data_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(*loaded == page) << loaded->size() << " tickets: the page's save was undone";
}

}  // namespace
}  // namespace kvr::lib
