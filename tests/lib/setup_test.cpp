/*
 * Drives setup_application against throwaway data folders and checks what a start leaves behind:
 * log messages, standard error, database rows, tickets.json, the attachments folder and the shown
 * window. The fixture points XDG_DATA_HOME at a temporary folder and run() performs one start, so
 * a test imitates several starts by calling reset() between them. The database manager, the logger
 * and the hold on the attachments folder are process-wide, and reset() must clear them before a
 * start that should act like a new process. The last two tests call the database and built-in row
 * helpers directly.
 */
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"
#include "attachment_downloader/attachment_naming.h"
#include "db/connection.h"
#include "lib/data_dir.h"
#include "lib/file_commands.h"
#include "lib/legacy_tickets.h"
#include "lib/setup.h"
#include "db/migrations.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/codec.h"
#include "util/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;

// Gives a test its own data folder and FakeApp. The process-wide slots are emptied before and
// after the test, so neither an earlier suite's database or logger leaks in nor this one's leaks
// out.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Imitates the end of a process: the slots are emptied while the files on disk stay, so the next
  // run() is a later start on the same folder. Without the first line that start would be refused
  // its database, because the slot can be filled only once. The hold is cleared because a start
  // can leave it on until the job meant for after the window has run.
  void reset() {
    db::testing::replace_database_manager(nullptr);
    logger::testing::replace_logger(nullptr);
    hold_attachments_folder(false);
  }
  fs::path data_dir() const { return tmp_.path() / "com.brivok.kvr-desk"; }
  // The name carries the local date at the moment of the call: on 5 March 2024 it ends in
  // kvr-desk-20240305.log. A start before midnight and a read after it would therefore look at
  // different files.
  fs::path log_file() const { return data_dir() / "logs" / ("kvr-desk-" + util::Clock::local_now("%Y%m%d") + ".log"); }
  std::string log_text() const { return test::read_text(log_file()); }

  // Runs the setup step, catching what it writes to standard error.
  SetupResult run(const SetupSteps& steps, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = setup_application(app_, steps);
    // The capture is closed even when the caller passes no err, since googletest allows only one
    // open capture of standard error at a time.
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
  }

  // The messages of the log in order, without timestamps (of the data
  // folder `data`, the fixture's by default).
  std::vector<std::string> messages(const std::optional<fs::path>& data = std::nullopt) const {
    std::vector<std::string> out;
    const std::string text =
        data ? test::read_text(*data / "logs" / ("kvr-desk-" + util::Clock::local_now("%Y%m%d") + ".log")) : log_text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl - pos);
      // For "[time] [INFO] [数据库] x", cut is the bracket that closes the time and cut + 3 the first
      // letter of the level. The next "] " closes the level, so the message "[数据库] x" keeps its
      // own brackets. A line without "] [" is left out.
      const auto cut = line.find("] [");
      if (cut != std::string::npos) out.push_back(line.substr(line.find("] ", cut + 3) + 2));
      pos = nl + 1;
    }
    return out;
  }

  test::TempDir tmp_;
  // Declared after tmp_ because its value comes from tmp_.path(). Members are destroyed in reverse
  // order, so the variable is restored before the folder goes.
  test::EnvOverride xdg_{"XDG_DATA_HOME", tmp_.path().string()};
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
};

// The program's steps, with the work after the window run at once (the
// program hands it to a worker), so a test sees its end.
SetupSteps steps_now() {
  SetupSteps s = default_setup_steps();
  s.after_window = [](std::function<void()> job) { job(); };
  return s;
}

// Follows links, so for a linked folder it gives the target's mode. The mask keeps the set-id and
// sticky bits along with the permissions. A path that cannot be examined gives 0, which differs
// from every mode the tests expect.
unsigned mode_of_path(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Drops the logger's own opening line, so that the rest can be compared as a whole list. An empty
// list stays empty, and the comparison then fails without undefined behaviour.
std::vector<std::string> after_first_line(std::vector<std::string> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

// The first start creates everything and the second finds it in place. The difference shows in the
// log: the line about the created built-in row appears once, while the migration lines appear both
// times, even when no version is due.
TEST_F(SetupTest, FirstAndSecondStart) {
  std::string err;
  ASSERT_TRUE(run(default_setup_steps(), &err));
  EXPECT_EQ(err, "");
  const std::string db_path = (data_dir() / "kvr.db").string();
  const std::vector<std::string> first = {"应用程序启动成功",
                                          "[数据库] 数据库路径: " + db_path,
                                          "[数据库] 数据库初始化成功",
                                          "[数据库] 开始执行数据库迁移...",
                                          "[数据库] 数据库迁移完成",
                                          "[手工导入] 已创建虚拟服务器记录",
                                          "[手工导入] 虚拟服务器初始化完成"};
  EXPECT_EQ(after_first_line(messages()), first);
  EXPECT_EQ(app_->shown(), std::vector<std::string>{"main"});
  // The database holds mail passwords: it and its WAL files are private.
  for (const char* name : {"kvr.db", "kvr.db-wal", "kvr.db-shm"}) {
    // The manager is still open here. SQLite normally removes the -wal and -shm files when the
    // last connection closes, so checking after reset() could find them gone.
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  auto manager = db::database_manager();
  ASSERT_TRUE(manager);
  {
    // The statement and the connection lock end with this block, before reset() replaces the
    // manager they came from.
    auto conn = manager->connection().lock();
    auto st = conn->prepare(
        "SELECT name, server_type, server_address, port, username, password, use_ssl, auto_check, check_interval, "
        "is_default, last_connection_time IS NULL, connection_status IS NULL FROM servers WHERE id = "
        "'manual_import_server'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "手工导入");
    EXPECT_EQ(st->column_text(1), "manual_import");
    EXPECT_EQ(st->column_text(2), "local");
    EXPECT_EQ(st->column_int64(3), 0);
    EXPECT_EQ(st->column_text(4), "manual");
    EXPECT_EQ(st->column_text(5), "");
    // Columns 6 to 9 are use_ssl, auto_check, check_interval and is_default, which are 0. Columns
    // 10 and 11 are IS NULL tests that give 1, so the row starts with no connection time and no
    // status.
    for (int c = 6; c <= 11; ++c) EXPECT_EQ(st->column_int64(c), c >= 10 ? 1 : 0) << c;
  }

  // Second start of the same day: the file is continued, no version is due,
  // the row exists.
  reset();
  // The log is continued, so the count separates the two starts. The first wrote its opening line
  // and seven messages, which makes lines_before 8: index 8 is the second start's opening line,
  // and its six messages begin at index 9.
  const std::size_t lines_before = messages().size();
  ASSERT_TRUE(run(default_setup_steps()));
  auto all = messages();
  const std::vector<std::string> second(all.begin() + static_cast<long>(lines_before) + 1, all.end());
  EXPECT_EQ(all[lines_before].rfind("日志系统初始化完成，继续追加日志到: ", 0), 0u) << all[lines_before];
  const std::vector<std::string> expected = {"应用程序启动成功",          "[数据库] 数据库路径: " + db_path,
                                             "[数据库] 数据库初始化成功", "[数据库] 开始执行数据库迁移...",
                                             "[数据库] 数据库迁移完成",   "[手工导入] 虚拟服务器初始化完成"};
  EXPECT_EQ(second, expected);
}

// Tickets saved before file digests were kept get theirs beside the
// program, and only then is work handed over for it.
TEST_F(SetupTest, OlderTicketsGetTheirFileDigestsBesideTheProgram) {
  std::vector<std::function<void()>> jobs;
  SetupSteps steps = steps_now();
  // Jobs are collected instead of run, and both starts share the vector. The size of 1 after the
  // second start therefore also shows that the first one handed over nothing.
  steps.in_background = [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
  ASSERT_TRUE(run(steps));
  EXPECT_TRUE(jobs.empty()) << "no ticket to fill";
  namespace ars = archive_record_service;
  // A ticket hangs on a mail, the mail on a detail and the detail on a record, so the chain is
  // built from the top. The ticket is saved without a digest, which makes it look like one from
  // before digests were kept.
  auto record = ars::create_archive_record("manual", {}, {}, {}, {}, {});
  ASSERT_TRUE(record) << record.error();
  auto detail = ars::create_archive_detail(*record, "imap", "a@example.com");
  ASSERT_TRUE(detail) << detail.error();
  auto mail = ars::upsert_archive_email(*detail, "srv", "u1", "主题", {}, "s@example.com", "2026-12-01", {}, 1);
  ASSERT_TRUE(mail) << mail.error();
  const fs::path file = data_dir() / "attachments" / "old.pdf";
  std::ofstream(file, std::ios::binary) << "%PDF-1.4 old";
  auto ticket = ars::save_archive_ticket(mail->email_record_id, "old.pdf", "餐饮发票", file.string());
  ASSERT_TRUE(ticket && *ticket);
  // Only a start looks for tickets without a digest, so the ticket saved above needs a second one
  // to be noticed.
  reset();
  ASSERT_TRUE(run(steps));
  ASSERT_EQ(jobs.size(), 1u);
  // Runs the handed-over work after the start has returned, as a background worker would. It still
  // needs the open database manager, so there is no reset() before it.
  jobs.front()();
  auto g = db::database_manager()->connection().lock();
  auto digest = g->query_text("SELECT file_digest FROM archive_tickets WHERE ticket_record_id = ?1", **ticket);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, util::sha256_hex("%PDF-1.4 old"));
}

TEST_F(SetupTest, NotADatabaseKeepsTheProgramRunningWithoutOne) {
  fs::create_directories(data_dir());
  // 4096 bytes of "x" lack the header SQLite expects, so it refuses the file instead of treating
  // it as new, as it would an empty one.
  test::write_text(data_dir() / "kvr.db", std::string(4096, 'x'));
  std::string err;
  // A database that cannot be opened does not fail the start: run() still succeeds and the window
  // is shown.
  ASSERT_TRUE(run(default_setup_steps(), &err));
  // Every database command will answer only "数据库未初始化": the cause is
  // told on standard error too, not only in a log nobody reads.
  EXPECT_EQ(err, "[数据库] 数据库初始化失败: file is not a database\n");
  const auto m = messages();
  // Indexing needs these four lines: the logger's opening line, the start message, the database
  // path and then the failure.
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[3], "[数据库] 数据库初始化失败: file is not a database");
  EXPECT_EQ(m.size(), 4u) << "migrations and the built-in row are skipped";
  EXPECT_FALSE(db::database_manager());
  EXPECT_EQ(app_->shown(), std::vector<std::string>{"main"});
}

TEST_F(SetupTest, FailingMigrationSkipsTheBuiltInRow) {
  int calls = 0;
  // The first member of SetupSteps is the migration step. Replacing it leaves the rest at their
  // defaults and lets the test choose the error, which must reach the log word for word after the
  // prefix.
  SetupSteps steps{[&](db::DatabaseManager&) -> SetupResult {
    ++calls;
    return std::unexpected(std::string("no such table: x"));
  }};
  ASSERT_TRUE(run(steps));
  EXPECT_EQ(calls, 1);
  const auto m = messages();
  ASSERT_FALSE(m.empty());
  // Being the last message, it also shows that no line about the built-in row follows a failed
  // migration.
  EXPECT_EQ(m.back(), "[数据库] 数据库迁移失败: no such table: x");
  EXPECT_TRUE(db::database_manager()) << "the manager stays";
  EXPECT_EQ(app_->shown(), std::vector<std::string>{"main"});
}

TEST_F(SetupTest, MissingWindowAndUnopenableLogGoToStandardError) {
  app_->has_main_window = false;
  // Opening a directory for writing fails with EISDIR, so the logger cannot start, whatever rights
  // the test runs with.
  fs::create_directories(log_file());  // a folder where the day's file belongs
  std::string err;
  // The migration step reports success without creating a table, so the start goes on to the
  // built-in row and fails there on the missing servers table. Together with the log and the
  // window this gives three independent failures, printed in the order they happen, and the start
  // still succeeds.
  ASSERT_TRUE(run(SetupSteps{[](db::DatabaseManager&) -> SetupResult { return {}; }}, &err));
  EXPECT_EQ(err,
            "初始化日志文件失败: 打开日志文件失败: Is a directory (os error 21)\n"
            "[手工导入] 虚拟服务器初始化失败: no such table: servers\n"  // no log: said here instead
            "未找到主窗口\n");
  EXPECT_TRUE(db::database_manager()) << "the program runs on without a log";
}

TEST_F(SetupTest, AnOpenDatabaseFileLeftReadableIsNarrowed) {
  fs::create_directories(data_dir());
  // SQLite takes a zero-length file for a new database, so this start works normally and the mode
  // is the one thing to put right.
  test::write_text(data_dir() / "kvr.db", "");
  fs::permissions(data_dir() / "kvr.db", fs::perms(0644));
  ASSERT_TRUE(run(default_setup_steps()));
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "kvr.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, DatabaseFailureWithoutALogGoesToStandardError) {
  fs::create_directories(log_file());
  test::write_text(data_dir() / "kvr.db", std::string(4096, 'x'));
  std::string err;
  ASSERT_TRUE(run(default_setup_steps(), &err));
  // A search is used here because standard error also carries the line about the log that could
  // not be opened. The second start has a log, so there the whole text can be compared.
  EXPECT_NE(err.find("[数据库] 数据库初始化失败: file is not a database\n"), std::string::npos) << err;
  // With a log it goes to both.
  reset();
  // The folder that blocked the log must go before the second start, or the logger would fail
  // again and nothing would reach a file.
  fs::remove_all(log_file());
  ASSERT_TRUE(run(default_setup_steps(), &err));
  EXPECT_EQ(err, "[数据库] 数据库初始化失败: file is not a database\n");
  EXPECT_NE(log_text().find("[数据库] 数据库初始化失败: file is not a database\n"), std::string::npos);
}

// What another user controls is not used, and standard error says why.
TEST_F(SetupTest, ForeignDataFolderOrDatabaseIsRefusedOnStandardError) {
  fs::create_directories(data_dir());
  test::TempDir other;
  const fs::path victim = other / "victim.db";
  test::write_text(victim, "");
  // Giving a file to another user needs root, so the test stops here when it runs without that
  // right.
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  fs::create_symlink(victim, data_dir() / "kvr.db");
  std::string err;
  ASSERT_TRUE(run(default_setup_steps(), &err));
  EXPECT_EQ(err, "[数据库] 数据库初始化失败: 文件 \"" + (data_dir() / "kvr.db").string() +
                     "\" 不属于当前用户，已拒绝使用\n");
  EXPECT_FALSE(db::database_manager());
  // SQLite would write its header into an empty file once tables were created, so a size of 0
  // shows that the link was not followed for writing.
  EXPECT_EQ(fs::file_size(victim), 0u) << "nothing went into the other user's file";

  reset();
  // Removes the link and leaves its target alone. The logs folder goes as well, so that the last
  // check can show the refused start made neither a database nor a log.
  fs::remove(data_dir() / "kvr.db");
  fs::remove_all(data_dir() / "logs");
  ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
  const std::string refused = "数据目录 \"" + data_dir().string() + "\" 不属于当前用户，已拒绝使用";
  // A foreign database file only costs the program its database, but a foreign data folder ends
  // the start. The cause appears twice under different prefixes: the logger prints it on standard
  // error, and the setup step returns it as its error.
  auto r = run(default_setup_steps(), &err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "获取数据目录失败: " + refused);
  EXPECT_EQ(err, "初始化日志文件失败: " + refused + "\n");
  EXPECT_FALSE(fs::exists(data_dir() / "kvr.db"));
  EXPECT_FALSE(fs::exists(data_dir() / "logs"));
}

// A umask of 002 leaves the user's own folder writable by the group: the start
// narrows it to 0700, says so in the log and goes on, also when the folder
// was resolved before the logger existed (the shell does so).
TEST_F(SetupTest, TheUsersOwnGroupWritableDataFolderIsNarrowedAndUsed) {
  for (const bool resolved_before_the_log : {false, true}) {
    SCOPED_TRACE(resolved_before_the_log);
    reset();
    // Removes the previous round's log too, so the line positions and the count below refer to
    // this round alone.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    // 0775 is what 0777 becomes under a umask of 002. It is set explicitly so that the test does
    // not depend on the umask it runs with.
    fs::permissions(data_dir(), fs::perms(0775));
    // This call already narrows the folder while there is no logger to tell. The warning has to be
    // kept until the log opens, and it must still come right after the logger's opening line.
    if (resolved_before_the_log) ASSERT_TRUE(resolve_app_data_dir());
    std::string err;
    ASSERT_TRUE(run(default_setup_steps(), &err));
    EXPECT_EQ(err, "");
    struct stat st {};
    ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto m = messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[1], "[数据目录] 数据目录 \"" + data_dir().string() + "\" 可被其他用户写入（权限 0775），已收紧为 0700");
    EXPECT_NE(log_text().find("] [WARN] [数据目录] "), std::string::npos);
    EXPECT_EQ(m[2], "应用程序启动成功");
    // Several steps of a start need the data folder, and the early call above adds one more, yet
    // the warning must appear a single time.
    EXPECT_EQ(std::count(m.begin(), m.end(), m[1]), 1) << "told once";
    EXPECT_TRUE(db::database_manager());
    // The FakeApp lives through both rounds and collects the windows of each, so only the last
    // entry belongs to this one.
    EXPECT_EQ(app_->shown().back(), "main");
  }
}

// The data folder reached through XDG_DATA_HOME, a link to disk1/share: an
// earlier start stored its ticket and link paths under disk1. After a start, every
// path into the data folder names it by the user's link, so the tickets and
// tickets.json still open once the user moves the disk and points the link at
// disk2. Paths outside the data folder stay as they were.
TEST_F(SetupTest, StoredPathsIntoALinkedDataFolderOutliveTheLinksMove) {
  test::TempDir root;
  fs::create_directories(root / "disk1" / "share");
  const fs::path home = root / "home";
  fs::create_directory_symlink(root / "disk1" / "share", home);
  // Takes precedence over the fixture's own setting until the test ends, so the starts here use
  // the linked folder and not tmp_.
  test::EnvOverride xdg("XDG_DATA_HOME", home.string());
  const fs::path user_dir = home / "com.brivok.kvr-desk";
  // The same folder as user_dir, spelled without the link. Paths stored in this form stop working
  // once disk1 is renamed.
  const fs::path link_free = root / "disk1" / "share" / "com.brivok.kvr-desk";
  ASSERT_TRUE(run(default_setup_steps()));
  EXPECT_EQ(*resolve_app_data_dir(), user_dir);
  fs::create_directories(link_free / "attachments");
  test::write_text(link_free / "attachments" / "a.pdf", "a");
  test::write_text(link_free / "attachments" / "b.pdf", "b");
  test::write_text(link_free / "attachments" / "a-again.pdf", "a");
  // The folder name begins with the data folder's full name, so a plain text prefix test would
  // wrongly match it. The path stays unchanged only if the match ends at a path separator.
  const std::string outside = (root / "disk1" / "share" / "com.brivok.kvr-desk-other" / "c.pdf").string();
  {
    auto conn = db::database_manager()->connection().lock();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status, archive_dir_absolute) "
        "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed', ?)",
        (link_free / "attachments").string()));
    ASSERT_TRUE(conn->exec(
        "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
        "VALUES ('d', 'r', 'a', 'a@x', '2024-03-05 10:00:00')"));
    ASSERT_TRUE(conn->exec("INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) "
                           "VALUES ('m', 'd', 's', '1')"));
    for (const auto& [id, path] : {std::pair<std::string, std::string>{"a", (link_free / "attachments" / "a.pdf").string()},
                                   {"b", (link_free / "attachments" / "b.pdf").string()},
                                   {"c", outside}})
      ASSERT_TRUE(conn->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, "
                             "local_path) VALUES (?, 'm', ?, 'train', ?)",
                             id, id, path));
    ASSERT_TRUE(conn->execute("INSERT INTO archive_email_links (email_record_id, link_url, outcome, local_path) "
                              "VALUES ('m', 'http://127.0.0.1:9/a', 'saved', ?)",
                              (link_free / "attachments" / "a.pdf").string()));
    // Another mail's copy of ticket a: its file takes the ticket over when
    // mail m goes, so it must open after the move as the tickets' do. A later
    // run recorded the same file by the user's spelling too: one copy.
    ASSERT_TRUE(conn->exec("INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) "
                           "VALUES ('m2', 'd', 's', '2')"));
    // Two rows for one file in two spellings. Rewriting the first makes it equal to the second, so
    // the start has to merge them, and the count at the end expects 1.
    for (const auto& path : {link_free / "attachments" / "a-again.pdf", user_dir / "attachments" / "a-again.pdf"})
      ASSERT_TRUE(conn->execute("INSERT INTO archive_ticket_copies (email_record_id, local_path, ticket_record_id, "
                                "ticket_name) VALUES ('m2', ?, 'a', 'a-again.pdf')",
                                path.string()));
  }
  std::vector<Ticket> tickets(2);
  tickets[0].id = "t1";
  tickets[0].attachment_path = (link_free / "attachments" / "b.pdf").string();
  tickets[1].id = "t2";
  tickets[1].attachment_path = outside;
  // Written by the link-free spelling, but it is the same tickets.json that the later load through
  // user_dir reads.
  ASSERT_TRUE(save_tickets_in(link_free, tickets));

  reset();
  // This start rewrites the paths and must come before the move: once disk1 is gone, the old
  // spelling no longer leads to the data folder.
  ASSERT_TRUE(run(default_setup_steps()));
  reset();
  // The link dangles from here until it is made again for disk2, so no start may run in between.
  fs::rename(root / "disk1", root / "disk2");
  fs::remove(home);
  fs::create_directory_symlink(root / "disk2" / "share", home);
  ASSERT_TRUE(run(default_setup_steps()));

  auto conn = db::database_manager()->connection().lock();
  // The ORDER BY matters, because the loop below compares row by row with a, b and c.
  auto st = conn->prepare("SELECT ticket_record_id, local_path FROM archive_tickets ORDER BY ticket_record_id");
  ASSERT_TRUE(st);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", (user_dir / "attachments" / "a.pdf").string()},
      {"b", (user_dir / "attachments" / "b.pdf").string()},
      {"c", outside}};
  for (const auto& [id, path] : expected) {
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), id);
    EXPECT_EQ(st->column_text(1), path);
  }
  EXPECT_EQ(test::read_text(user_dir / "attachments" / "a.pdf"), "a") << "the stored path opens after the move";
  EXPECT_EQ(conn->query_text("SELECT archive_dir_absolute FROM archive_records")->value_or(""),
            (user_dir / "attachments").string());
  EXPECT_EQ(conn->query_text("SELECT local_path FROM archive_email_links")->value_or(""),
            (user_dir / "attachments" / "a.pdf").string())
      << "the link's file is named as its ticket's";
  EXPECT_EQ(conn->query_text("SELECT local_path FROM archive_ticket_copies")->value_or(""),
            (user_dir / "attachments" / "a-again.pdf").string())
      << "a copy's file is named as the tickets' are";
  // Both spellings of the copy have become one row, neither kept twice nor lost.
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM archive_ticket_copies")->value_or(0), 1);
  auto loaded = load_legacy_tickets_in(user_dir);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].attachment_path, (user_dir / "attachments" / "b.pdf").string());
  EXPECT_EQ((*loaded)[1].attachment_path, outside);
}

// The user's own attachments link to a private folder on another disk, as
// the previous version kept it: every stored path opens at each start,
// also for a data folder where an earlier start had moved the link aside
// to attachments.aside-1 (the link is put back). A folder moved aside as
// unsafe is never pointed into: a read of a ticket whose file lay there
// names it, and opens nothing through it.
TEST_F(SetupTest, TheUsersOwnAttachmentsLinkKeepsEveryStoredPathOpening) {
  // One row per earlier state. The two flags decide where the link lies before the first start and
  // whether its target may be used.
  struct Case {
    const char* what;
    bool moved_aside_before;  // an earlier start moved the link aside
    bool unsafe;              // the link's target is a folder everybody may write
  };
  const std::vector<Case> cases = {
      {"the link as the previous version left it", false, false},
      {"the link moved aside by an earlier start", true, false},
      {"an unsafe link moved aside by an earlier start", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    test::TempDir home, disk;
    test::EnvOverride xdg("XDG_DATA_HOME", home.path().string());
    const fs::path data = home / "com.brivok.kvr-desk";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0700));
    const fs::path target = disk / "tickets";
    fs::create_directory(target);
    // Set with chmod because the mode given at creation is cut by the umask: under 022 a
    // wished-for 0777 would come out as 0755, and the unsafe case would not be unsafe.
    ASSERT_EQ(::chmod(target.c_str(), c.unsafe ? 0777 : 0700), 0);
    for (const char* f : {"a.pdf", "b.pdf"}) test::write_text(target / f, std::string("bytes of ") + f);
    const fs::path attachments = data / "attachments";
    const fs::path aside = data / "attachments.aside-1";
    // In the cases with the link aside, nothing exists at attachments yet, so the first start
    // makes a fresh local folder there.
    fs::create_directory_symlink(target, c.moved_aside_before ? aside : attachments);
    ASSERT_TRUE(run(steps_now()));
    // The accepted link is back at once (the fresh local folder held nothing).
    const bool returned = c.moved_aside_before && !c.unsafe;
    // What the later runs stored: two files by the folder's own path, one
    // that is in the fresh folder (saved after the move), one elsewhere.
    if (c.moved_aside_before) test::write_text(attachments / "new.pdf", "saved since");
    const std::string outside = (disk / "c.pdf").string();
    {
      auto conn = db::database_manager()->connection().lock();
      ASSERT_TRUE(conn->exec(
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status) "
          "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed');"
          "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
          "VALUES ('d', 'r', 'a', 'a@x', '2024-03-05 10:00:00');"
          "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m', 'd', 's', '1')"));
      // Covers the kinds of path a start meets: a and b lie in the link's target, c lies outside,
      // n was saved since, and x names a file that does not exist. The last must stay as stored
      // and not be redirected.
      for (const auto& [id, path] :
           {std::pair<std::string, std::string>{"a", (attachments / "a.pdf").string()},
            {"b", (attachments / "b.pdf").string()},
            {"c", outside},
            {"n", (attachments / "new.pdf").string()},
            {"x", (attachments / "gone.pdf").string()}})
        ASSERT_TRUE(conn->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                                  "ticket_type, local_path) VALUES (?, 'm', ?, 'train', ?)",
                                  id, id, path));
    }
    std::vector<Ticket> tickets(1);
    tickets[0].id = "t1";
    tickets[0].attachment_path = (attachments / "b.pdf").string();
    ASSERT_TRUE(save_tickets_in(data, tickets));
    reset();
    std::string err;
    ASSERT_TRUE(run(steps_now(), &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(fs::is_symlink(c.moved_aside_before && !returned ? aside : attachments), true)
        << "the link stays where it is, or is back where the user put it";
    EXPECT_EQ(mode_of_path(target), c.unsafe ? 0777u : 0700u) << "its target's mode is left alone";

    // In all three cases a and b end up under attachments, for different reasons. In the first two
    // the link is there, either untouched or returned. In the third the link stays aside, but its
    // target is refused, so the stored paths are not pointed into it.
    const fs::path kept = c.moved_aside_before && !returned ? aside : attachments;
    const bool followed = !c.unsafe;
    const std::map<std::string, std::string> expected = {
        {"a", ((followed ? kept : attachments) / "a.pdf").string()},
        {"b", ((followed ? kept : attachments) / "b.pdf").string()},
        {"c", outside},
        {"n", (attachments / "new.pdf").string()},
        {"x", (attachments / "gone.pdf").string()}};
    std::map<std::string, std::string> stored;
    {
      auto conn = db::database_manager()->connection().lock();
      auto st = conn->prepare("SELECT ticket_record_id, local_path FROM archive_tickets");
      ASSERT_TRUE(st);
      while (*st->step()) stored[st->column_text_or_empty(0)] = st->column_text_or_empty(1);
    }
    EXPECT_EQ(stored, expected);
    auto loaded = load_legacy_tickets_in(data);
    ASSERT_TRUE(loaded) << loaded.error();
    // The path in tickets.json must follow the same rule as the database rows.
    EXPECT_EQ((*loaded)[0].attachment_path, expected.at("b"));
    for (const char* id : {"a", "b"}) {
      auto read = read_file_as_base64(stored[id]);
      if (followed) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(util::base64_decode(read->value().get<std::string>()).value_or(""), std::string("bytes of ") + id + ".pdf");
      } else {
        // The files do exist behind the unsafe link, so a failed read shows that it was not
        // followed. The error also names the folder moved aside, so the user can find the files.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "读取文件失败: No such file or directory (os error 2)；文件夹 \"" + attachments.string() +
                                    "\" 原先的内容不是当前用户私有的文件夹，已被移到 \"" + aside.string() +
                                    "\"，未从该处读取");
      }
    }
  }
}

// A start while the disk the user's attachments link leads to is away: the
// link stays (nothing is moved aside or made in its place) and the log says
// the disk may not be mounted; the start after the disk is back says nothing.
TEST_F(SetupTest, AStartWhileTheAttachmentsDiskIsAwayLeavesTheLink) {
  test::TempDir disk_root;
  const fs::path disk = disk_root / "tickets";
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms(0700));
  const fs::path attachments = data_dir() / "attachments";
  // The target does not exist yet, so the link dangles, just as it does when a disk is not
  // mounted.
  fs::create_directory_symlink(disk, attachments);
  std::string err;
  ASSERT_TRUE(run(steps_now(), &err));
  EXPECT_EQ(err, "") << "no line about a folder moved aside";
  EXPECT_TRUE(fs::is_symlink(attachments));
  EXPECT_EQ(fs::read_symlink(attachments), disk);
  // symlink_status looks at the name itself. A plain exists() follows links and would report a
  // dangling link moved aside as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "attachments.aside-1")));
  EXPECT_FALSE(fs::exists(disk)) << "nothing is made at the target";
  const std::string away = "[数据目录] 文件夹 \"" + attachments.string() + "\" 是指向 \"" + disk.string() +
                           "\" 的链接，该处现在没有可用的文件夹，所在的磁盘可能未挂载；接上磁盘后再试";
  const auto told = messages();
  EXPECT_EQ(std::count(told.begin(), told.end(), away), 1) << log_text();

  fs::create_directory(disk);
  fs::permissions(disk, fs::perms(0700));
  reset();
  ASSERT_TRUE(run(steps_now(), &err));
  EXPECT_EQ(err, "");
  const auto again = messages();
  // The second start continues the same log file, so a count that is still 1 means it added no
  // such line.
  EXPECT_EQ(std::count(again.begin(), again.end(), away), 1) << "said only by the start while it was away";
  EXPECT_TRUE(fs::is_symlink(attachments));
}

// A data folder where an earlier start moved the user's own attachments
// link aside (its disk was away) and made a local folder that has since
// taken new files. The start puts the link back and moves those files to the
// disk (stored paths keep opening, those into the aside go to attachments),
// but only when every local file is one a ticket or store names, the disk
// takes files, no file of the same name there differs, and exactly one
// aside is such a link; otherwise both stay as they are, said once.
TEST_F(SetupTest, AnAcceptedLinkMovedAsideGoesBackWithTheFilesSavedSince) {
  // The spoil step runs after the state is built and breaks one condition for the return. An empty
  // refusal means that the link must go back, otherwise the text must occur in the single line
  // that the start logs.
  struct Case {
    const char* what;
    bool paths_into_aside;  // the previous start pointed the old paths into the aside
    // Spoils the state (the data folder, the disk's folder); false when the
    // case cannot be made on this machine.
    std::function<bool(const fs::path& data, const fs::path& disk)> spoil;
    std::string refusal;  // empty: the link goes back
  };
  // Remembers the bind mounts made by a spoil step, so they can be undone in reverse order whether
  // or not the step succeeded.
  std::vector<fs::path> mounts;
  const std::vector<Case> cases = {
      {"as the version before left it", false, [](const fs::path&, const fs::path&) { return true; }, ""},
      {"with the old paths pointed into the aside", true, [](const fs::path&, const fs::path&) { return true; }, ""},
      {"a local file no ticket names", false,
       [](const fs::path& data, const fs::path&) {
         test::write_text(data / "attachments" / "stray.pdf", "nobody's");
         return true;
       },
       "不是任何票据所指的文件"},
      {"another file of the same name on the disk", false,
       [](const fs::path&, const fs::path& disk) {
         // The local new1.pdf holds "new 1", so copying it would overwrite different bytes on the
         // disk.
         test::write_text(disk / "new1.pdf", "another file");
         return true;
       },
       "中已有同名但内容不同的文件"},
      {"two accepted links aside", false,
       [](const fs::path& data, const fs::path& disk) {
         fs::create_directory_symlink(disk, data / "attachments.aside-2");
         return true;
       },
       "先前移开的链接有 2 个"},
      {"a disk mounted read-only", false,
       [&mounts](const fs::path&, const fs::path& disk) {
         // Binding the folder onto itself gives a mount of its own, which can be made read-only
         // without touching the file system around it. Write permission bits would not do, because
         // root passes over them.
         if (::mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         // Recorded before the remount, so that the first mount is undone even when making it
         // read-only fails.
         mounts.push_back(disk);
         return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       "无法写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    test::TempDir home, disk_root;
    test::EnvOverride xdg("XDG_DATA_HOME", home.path().string());
    const fs::path data = home / "com.brivok.kvr-desk";
    // An ordinary first start makes the data folder, the database and a real attachments folder.
    // The state an earlier version left is then built on top.
    ASSERT_TRUE(run(steps_now()));
    reset();
    const fs::path disk = disk_root / "tickets";
    fs::create_directory(disk);
    ASSERT_EQ(::chmod(disk.c_str(), 0700), 0);
    test::write_text(disk / "a.pdf", "old a");
    test::write_text(disk / "b.pdf", "old b");
    const fs::path attachments = data / "attachments";
    const fs::path aside = data / "attachments.aside-1";
    fs::create_directory_symlink(disk, aside);
    test::write_text(attachments / "new1.pdf", "new 1");
    fs::create_directory(attachments / "sub");
    test::write_text(attachments / "sub" / "new2.pdf", "new 2");
    // Decides where the old paths point: into the aside when the previous start rewrote them,
    // otherwise at attachments. The link must go back in both cases.
    const fs::path old_folder = c.paths_into_aside ? aside : attachments;
    {
      db::testing::replace_database_manager(nullptr);
      // The database is opened directly and not by a start, because a start would already act on
      // the link aside before the rows are there.
      ASSERT_TRUE(init_database(data / "kvr.db"));
      ASSERT_TRUE(db::run_migrations(*db::database_manager()));
      auto conn = db::database_manager()->connection().lock();
      ASSERT_TRUE(conn->execute(
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status, archive_dir_absolute) "
          "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed', ?)",
          old_folder.string()));
      ASSERT_TRUE(conn->exec(
          "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
          "VALUES ('d', 'r', 'a', 'a@x', '2024-03-05 10:00:00');"
          "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m', 'd', 's', '1')"));
      // The local files must be known to a store for the return to be allowed. This ticket names
      // new1.pdf, and the mail link below names sub/new2.pdf, so both the tables and the subfolder
      // are covered.
      for (const auto& [id, path] : {std::pair<std::string, std::string>{"a", (old_folder / "a.pdf").string()},
                                     {"n1", (attachments / "new1.pdf").string()}})
        ASSERT_TRUE(conn->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                                  "ticket_type, local_path) VALUES (?, 'm', ?, 'train', ?)",
                                  id, id, path));
      ASSERT_TRUE(conn->execute("INSERT INTO archive_email_links (email_record_id, link_url, outcome, local_path) "
                                "VALUES ('m', 'http://127.0.0.1:9/x', 'saved', ?)",
                                (attachments / "sub" / "new2.pdf").string()));
    }
    std::vector<Ticket> tickets(2);
    tickets[0].id = "t-b";
    tickets[0].attachment_path = (old_folder / "b.pdf").string();
    tickets[1].id = "t-n1";
    tickets[1].attachment_path = (attachments / "new1.pdf").string();
    ASSERT_TRUE(save_tickets_in(data, tickets));
    // Comes after the rows and files are in place, so a refusal can only stem from what this step
    // changed.
    const bool made = c.spoil(data, disk);
    if (!made) {
      for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
      mounts.clear();
      ADD_FAILURE() << "this machine cannot make the case (a bind mount needs root)";
      continue;
    }
    reset();

    std::string err;
    ASSERT_TRUE(run(steps_now(), &err));
    // The mount is undone before the results are examined, so a failed check below cannot leave it
    // behind. MNT_DETACH works even while something still uses the folder.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    mounts.clear();
    std::vector<std::string> told;
    // The folder is passed explicitly because the fixture's log path belongs to tmp_, and this
    // case runs in home. The prefix picks out the lines that went through the scan log.
    for (const auto& m : messages(data))
      if (m.starts_with("[扫描] [数据目录]")) told.push_back(m);

    std::map<std::string, std::string> stored;
    {
      auto conn = db::database_manager()->connection().lock();
      // One map takes the paths of three tables, keyed by ticket id, link address and archive id.
      // The keys do not overlap, so no entry hides another, and the two tickets from tickets.json
      // join them below.
      auto st = conn->prepare(
          "SELECT ticket_record_id, local_path FROM archive_tickets UNION ALL "
          "SELECT link_url, local_path FROM archive_email_links UNION ALL "
          "SELECT archive_id, archive_dir_absolute FROM archive_records");
      ASSERT_TRUE(st);
      while (*st->step()) stored[st->column_text_or_empty(0)] = st->column_text_or_empty(1);
    }
    auto loaded = load_legacy_tickets_in(data);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    stored["t-b"] = (*loaded)[0].attachment_path.value_or("");
    stored["t-n1"] = (*loaded)[1].attachment_path.value_or("");

    if (c.refusal.empty()) {
      EXPECT_TRUE(fs::is_symlink(attachments)) << "the link is back";
      EXPECT_EQ(fs::read_symlink(attachments), disk);
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << "nothing is left aside";
      EXPECT_EQ(test::read_text(disk / "new1.pdf"), "new 1") << "the files saved since are on the disk";
      EXPECT_EQ(test::read_text(disk / "sub" / "new2.pdf"), "new 2");
      EXPECT_EQ(test::read_text(disk / "a.pdf"), "old a");
      // Whatever the old spelling was, everything ends under attachments. With the old paths in
      // the aside, "a" goes from attachments.aside-1/a.pdf to attachments/a.pdf, while n1 keeps
      // its text and now opens through the link.
      const std::map<std::string, std::string> expected = {
          {"a", (attachments / "a.pdf").string()},
          {"n1", (attachments / "new1.pdf").string()},
          {"http://127.0.0.1:9/x", (attachments / "sub" / "new2.pdf").string()},
          {"r", attachments.string()},
          {"t-b", (attachments / "b.pdf").string()},
          {"t-n1", (attachments / "new1.pdf").string()}};
      EXPECT_EQ(stored, expected);
      const std::map<std::string, std::string> bytes = {
          {"a", "old a"}, {"n1", "new 1"}, {"http://127.0.0.1:9/x", "new 2"}, {"t-b", "old b"}, {"t-n1", "new 1"}};
      for (const auto& [id, want] : bytes) {
        // Reads through the program's own command, so the stored path has to be accepted by it as
        // well as exist.
        auto read = read_file_as_base64(stored[id]);
        ASSERT_TRUE(read) << id << ": " << read.error();
        EXPECT_EQ(util::base64_decode(read->value().get<std::string>()).value_or(""), want) << id;
      }
      EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                              [](const std::string& m) { return m.find("正在把附件复制到") != std::string::npos; }))
          << "the copy's progress is in the scan log";
      EXPECT_TRUE(std::any_of(told.begin(), told.end(),
                              [](const std::string& m) { return m.find("已放回") != std::string::npos; }));
      // The next start finds nothing to do.
      reset();
      ASSERT_TRUE(run(steps_now()));
      std::size_t again = 0;
      // The count covers the whole day's log, both starts included, so equality with the first
      // start's lines means the second added none.
      for (const auto& m : messages(data)) again += m.starts_with("[扫描] [数据目录]") ? 1 : 0;
      EXPECT_EQ(again, told.size()) << "nothing more is said";
    } else {
      // symlink_status does not follow links, so this holds only for a real folder. A plain
      // is_directory() would also accept the returned link.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(attachments))) << "the local folder stays";
      EXPECT_TRUE(fs::is_symlink(aside)) << "and the link aside";
      EXPECT_EQ(test::read_text(attachments / "new1.pdf"), "new 1");
      EXPECT_EQ(test::read_text(attachments / "sub" / "new2.pdf"), "new 2");
      // In most of these cases this file has no conflict of its own, so its absence on the disk
      // shows that the conditions are checked before the first copy and not file by file.
      EXPECT_FALSE(fs::exists(disk / "sub" / "new2.pdf")) << "nothing is copied";
      EXPECT_EQ(stored.at("n1"), (attachments / "new1.pdf").string());
      EXPECT_EQ(stored.at("http://127.0.0.1:9/x"), (attachments / "sub" / "new2.pdf").string());
      ASSERT_EQ(told.size(), 1u) << "said once: " << ::testing::PrintToString(told);
      EXPECT_NE(told[0].find(c.refusal), std::string::npos) << told[0];
    }
  }
}

// Until the link is back and its files moved, nothing saves into the
// folder: the downloads' folder answers that it is busy, and is the link's
// again afterwards.
TEST_F(SetupTest, TheAttachmentsFolderIsHeldWhileTheLinkGoesBack) {
  // Creates the data folder with a real attachments folder. The link is laid aside only
  // afterwards, so the next start is the one that finds it.
  ASSERT_TRUE(run(steps_now()));
  reset();
  test::TempDir disk_root;
  const fs::path disk = disk_root / "tickets";
  fs::create_directory(disk);
  fs::permissions(disk, fs::perms(0700));
  fs::create_directory_symlink(disk, data_dir() / "attachments.aside-1");
  std::vector<std::function<void()>> later;
  SetupSteps steps = default_setup_steps();
  // Keeps the job instead of running it, which freezes the start between its return and the moment
  // the link goes back.
  steps.after_window = [&later](std::function<void()> job) { later.push_back(std::move(job)); };
  ASSERT_TRUE(run(steps));
  ASSERT_EQ(later.size(), 1u) << "the return waits for the window";
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data_dir() / "attachments"))) << "not before the start returns";
  const std::string held = "文件夹 \"" + (data_dir() / "attachments").string() +
                           "\" 正在放回先前移开的链接并移动其中的文件，请稍后再试";
  // The folder is asked for on two ways, by the command layer and by the downloader. Both must
  // refuse with the same reason, and the command layer adds its own prefix.
  auto busy = resolve_attachments_directory();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "获取下载器失败: " + held);
  auto downloads = attachment_downloader::attachments_directory();
  ASSERT_FALSE(downloads);
  EXPECT_EQ(downloads.error(), held);
  // Runs the kept job, which swaps the link in and must also release the hold. Otherwise both
  // requests below would still answer that the folder is busy.
  later.front()();
  EXPECT_TRUE(fs::is_symlink(data_dir() / "attachments"));
  auto free = resolve_attachments_directory();
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(attachment_downloader::attachments_directory());
}

// A swap that a kill cut short: the link is back but the local folder is
// still aside, its files already on the disk. The next start points the
// paths into the aside at the link and removes the local copies; an aside
// folder holding a file the disk does not have stays as it is.
TEST_F(SetupTest, AnInterruptedLinkReturnIsFinishedAtTheNextStart) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "every local file is on the disk" : "one is not");
    reset();
    test::TempDir home, disk_root;
    test::EnvOverride xdg("XDG_DATA_HOME", home.path().string());
    const fs::path data = home / "com.brivok.kvr-desk";
    ASSERT_TRUE(run(steps_now()));
    const fs::path disk = disk_root / "tickets";
    fs::create_directory(disk);
    ASSERT_EQ(::chmod(disk.c_str(), 0700), 0);
    test::write_text(disk / "a.pdf", "old a");
    test::write_text(disk / "new1.pdf", "new 1");
    const fs::path attachments = data / "attachments";
    const fs::path aside = data / "attachments.aside-1";
    // The real folder made by the first start becomes the one aside, and the link below takes its
    // name. That is the state between the swap and the clean-up.
    fs::rename(attachments, aside);
    test::write_text(aside / "new1.pdf", "new 1");
    // With this file the folder aside is no longer a mere duplicate of the disk, and removing it
    // would lose the only copy.
    if (!complete) test::write_text(aside / "only-here.pdf", "only here");
    fs::create_directory_symlink(disk, attachments);
    {
      auto conn = db::database_manager()->connection().lock();
      ASSERT_TRUE(conn->exec(
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status) "
          "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed');"
          "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
          "VALUES ('d', 'r', 'a', 'a@x', '2024-03-05 10:00:00');"
          "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m', 'd', 's', '1')"));
      // The stored path leads into the aside, where a.pdf does not exist, while the disk has it.
      // Pointing the path at the link therefore makes the ticket open again.
      ASSERT_TRUE(conn->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                                "ticket_type, local_path) VALUES ('a', 'm', 'a', 'train', ?)",
                                (aside / "a.pdf").string()));
    }
    reset();
    ASSERT_TRUE(run(steps_now()));
    auto conn = db::database_manager()->connection().lock();
    auto path = conn->query_text("SELECT local_path FROM archive_tickets WHERE ticket_record_id = 'a'");
    ASSERT_TRUE(path && *path);
    EXPECT_TRUE(fs::is_symlink(attachments));
    if (complete) {
      EXPECT_EQ(**path, (attachments / "a.pdf").string());
      EXPECT_FALSE(fs::exists(aside)) << "the local copies are gone";
      EXPECT_EQ(test::read_text(disk / "new1.pdf"), "new 1");
    } else {
      // The decision covers the whole folder: one file missing on the disk also keeps the path of
      // a.pdf and the local copy of new1.pdf, although both have their counterpart there.
      EXPECT_EQ(**path, (aside / "a.pdf").string()) << "nothing changes";
      EXPECT_EQ(test::read_text(aside / "only-here.pdf"), "only here");
      EXPECT_EQ(test::read_text(aside / "new1.pdf"), "new 1");
    }
  }
}

// XDG_DATA_HOME written another way but with no link on it (a "." or an
// empty component, a ".." back to the same folder) names the same folder by
// every form: there is no link to move, so the stored paths stay as they
// were (lookups by stored path keep finding them).
TEST_F(SetupTest, StoredPathsStayWhenNoLinkIsOnTheWay) {
  test::TempDir root;
  fs::create_directories(root / "share");
  // This folder is needed only so that "other/../share" can be resolved, since the system walks
  // through it before going back.
  fs::create_directories(root / "other");
  const fs::path plain = root / "share" / "com.brivok.kvr-desk";
  const std::string stored = (plain / "attachments" / "a.pdf").string();
  // Each spelling differs as text from the plain path but leads to the same folder. A start that
  // compared text alone would take one for a link and rewrite ".../share/..." into, say,
  // ".../other/../share/...".
  for (const std::string& home : {root.path().string() + "/./share", root.path().string() + "//share",
                                  root.path().string() + "/other/../share"}) {
    SCOPED_TRACE(home);
    reset();
    fs::remove_all(plain);
    {
      // The plain spelling applies only inside this block, so the paths are stored under it. The
      // next start then sees the other spelling.
      test::EnvOverride xdg("XDG_DATA_HOME", (root / "share").string());
      ASSERT_TRUE(run(default_setup_steps()));
      auto conn = db::database_manager()->connection().lock();
      ASSERT_TRUE(conn->execute(
          "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status, archive_dir_absolute) "
          "VALUES ('r', 'manual', '2024-03-05 10:00:00', 'completed', ?)",
          stored));
      std::vector<Ticket> tickets(1);
      tickets[0].id = "t1";
      tickets[0].attachment_path = stored;
      ASSERT_TRUE(save_tickets_in(plain, tickets));
    }
    reset();
    test::EnvOverride xdg("XDG_DATA_HOME", home);
    ASSERT_TRUE(run(default_setup_steps()));
    auto conn = db::database_manager()->connection().lock();
    EXPECT_EQ(conn->query_text("SELECT archive_dir_absolute FROM archive_records")->value_or(""), stored);
    auto loaded = load_legacy_tickets_in(plain);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].attachment_path, stored);
  }
}

TEST_F(SetupTest, UnresolvableDataDirectoryEndsTheStart) {
  // Without XDG_DATA_HOME the folder is derived from HOME, so both must be absent for the lookup
  // to fail.
  test::EnvOverride x("XDG_DATA_HOME", std::nullopt);
  test::EnvOverride h("HOME", std::nullopt);
  std::string err;
  auto r = run(default_setup_steps(), &err);
  ASSERT_FALSE(r);
  // The logger and the setup step look the folder up separately, so the same cause appears under
  // two prefixes. This failure ends the start before a window is shown.
  EXPECT_EQ(r.error().rfind("获取数据目录失败: 获取应用数据目录失败: ", 0), 0u) << r.error();
  EXPECT_EQ(err.rfind("初始化日志文件失败: 获取应用数据目录失败: ", 0), 0u) << err;
  EXPECT_TRUE(app_->shown().empty());
}

// A run killed mid-way leaves its rows "running"; the next start closes
// them as interrupted and leaves finished runs as they were.
TEST_F(SetupTest, RunsLeftRunningByAKilledProcessAreClosedAtStart) {
  ASSERT_TRUE(run(default_setup_steps()));
  {
    auto conn = db::database_manager()->connection().lock();
    // The killed run has one finished server and one still running, and the done run has an end
    // time of its own. This tells a repair limited to running rows from one that rewrites the
    // whole run.
    for (const char* sql : {
             "INSERT INTO archive_records (archive_id, run_mode, task_start_time, status) VALUES "
             "('killed', 'manual', '2024-03-05 10:00:00', 'running'), "
             "('done', 'manual', '2024-03-04 10:00:00', 'completed')",
             "UPDATE archive_records SET task_end_time = '2024-03-04 10:05:00' WHERE archive_id = 'done'",
             "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time, "
             "server_status) VALUES ('d1', 'killed', 'a', 'a@x', '2024-03-05 10:00:00', 'completed'), "
             "('d2', 'killed', 'b', 'b@x', '2024-03-05 10:01:00', 'running'), "
             "('d3', 'done', 'a', 'a@x', '2024-03-04 10:00:00', 'completed')",
         })
      ASSERT_TRUE(conn->exec(sql)) << sql;
  }
  reset();
  ASSERT_TRUE(run(default_setup_steps()));
  const auto m = messages();
  // The count is of runs, not of their servers: one run was open, though two details belong to it.
  EXPECT_NE(std::find(m.begin(), m.end(), "[归档任务] 1 个归档任务在上次运行中被中断，已标记为失败"), m.end());
  auto conn = db::database_manager()->connection().lock();
  auto st = conn->prepare(
      "SELECT archive_id, status, error_message, task_end_time FROM archive_records ORDER BY archive_id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "done");
  EXPECT_EQ(st->column_text(1), "completed");
  // The finished run keeps its own end time, while the interrupted one below is given one.
  EXPECT_EQ(st->column_text(3), "2024-03-04 10:05:00");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "killed");
  EXPECT_EQ(st->column_text(1), "failed");
  EXPECT_EQ(st->column_text(2), archive_record_service::kInterruptedRunText);
  EXPECT_TRUE(st->column_text(3).has_value());
  auto details = conn->prepare("SELECT detail_id, server_status FROM archive_details ORDER BY detail_id");
  ASSERT_TRUE(details);
  // d1 belongs to the killed run but had finished, so it keeps "completed". Only d2, which was
  // still running, becomes "failed".
  for (const auto& [id, status] : {std::pair{"d1", "completed"}, {"d2", "failed"}, {"d3", "completed"}}) {
    ASSERT_TRUE(*details->step());
    EXPECT_EQ(details->column_text(0), id);
    EXPECT_EQ(details->column_text(1), status);
  }
}

// A kill while unpacking leaves its private folder in the attachments
// folder; the next start removes it, and the attachments themselves stay.
TEST_F(SetupTest, UnpackingFoldersLeftByAKilledRunAreRemovedAtStart) {
  const fs::path attachments = data_dir() / "attachments";
  // The nested folder makes the removal prove itself recursive, as a plain remove fails on a
  // folder that is not empty.
  fs::create_directories(attachments / ".unpack-Ab12Cd" / "docs");
  { std::ofstream(attachments / ".unpack-Ab12Cd" / "docs" / "a.pdf") << "half"; }
  { std::ofstream(attachments / "20240305-火车票-7-1.pdf") << "kept"; }
  ASSERT_TRUE(run(default_setup_steps()));
  EXPECT_FALSE(fs::exists(attachments / ".unpack-Ab12Cd"));
  EXPECT_TRUE(fs::exists(attachments / "20240305-火车票-7-1.pdf"));
  const auto m = messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "[解压] 已删除残留的解压目录: " + (attachments / ".unpack-Ab12Cd").string()),
            m.end());
}

// A refused second call must leave the first manager in place, so the path is checked as well as
// the error. This is also why reset() empties the slot between starts.
TEST_F(SetupTest, DatabaseSlotIsFilledOnce) {
  ASSERT_TRUE(init_database(tmp_.path() / "a.db"));
  auto second = init_database(tmp_.path() / "b.db");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Invalid parameter name: Database already initialized");
  EXPECT_EQ(db::database_manager()->path(), tmp_.path() / "a.db");
}

TEST(ManualImportServer, ExistingRowIsLeftUntouched) {
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  // The columns are declared without NOT NULL, so the test can insert a row with just an id and a
  // name. The created_at default is the part the last check relies on.
  ASSERT_TRUE(conn->exec(
      "CREATE TABLE servers (id TEXT PRIMARY KEY, name TEXT, server_type TEXT, server_address TEXT, port INTEGER, "
      "username TEXT, password TEXT, use_ssl INTEGER, auto_check INTEGER, check_interval INTEGER, is_default "
      "INTEGER, last_connection_time TEXT, connection_status TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)"));
  ASSERT_TRUE(conn->exec("INSERT INTO servers (id, name) VALUES ('manual_import_server', '别的名字')"));
  // The row is recognised by its id, so a name the user has changed is neither overwritten nor
  // joined by a second row.
  ASSERT_TRUE(ensure_manual_import_server(*conn));
  EXPECT_EQ(*conn->query_text("SELECT name FROM servers"), "别的名字");
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM servers"), 1);

  ASSERT_TRUE(conn->exec("DELETE FROM servers"));
  ASSERT_TRUE(ensure_manual_import_server(*conn));
  EXPECT_EQ(*conn->query_text("SELECT name FROM servers"), "手工导入");
  // A column default applies only when the INSERT leaves the column out. An explicit NULL would be
  // stored as NULL, and this would give 0.
  EXPECT_EQ(*conn->query_int64("SELECT created_at IS NOT NULL FROM servers"), 1) << "the column default applies";
}

}  // namespace
}  // namespace kvr::lib
