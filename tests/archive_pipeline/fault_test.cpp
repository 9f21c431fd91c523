// A run killed in its middle (SIGKILL): the database stays sound, no ticket
// row points at a missing file, and the next run archives the rest once.
// The run to be killed is this program itself, started again with a filter
// that selects the child case below.
#include "archive_run_fixture.h"

#include "archive_pipeline/archive_run.h"
#include "archive_record_service/archive_records.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDb = "KVR_ARCHIVE_FAULT_DB";
constexpr const char* kChildOcr = "KVR_ARCHIVE_FAULT_OCR";

std::vector<TestMail> dining_mails() {
  std::vector<TestMail> mails;
  for (int i = 0; i < 12; ++i)
    mails.push_back({fmt::format("餐饮发票 {}", i), "餐厅 <fp@restaurant.example>", std::nullopt,
                     {{fmt::format("餐饮发票{}.pdf", i), MailLinkFake::pdf_body(std::to_string(i))}}});
  return mails;
}

// The run that the parent kills: paced as in real use, so that it is still
// working when the parent has seen its first tickets.
TEST(ArchiveFaultChild, RunUntilKilled) {
  const char* db_path = std::getenv(kChildDb);
  if (!db_path) GTEST_SKIP() << "started only by the fault test";
  auto m = db::testing::open_migrated(db_path);
  ASSERT_TRUE(m) << m.error();
  db::testing::replace_database_manager(*m);
  KVR_NEED_DOVECOT(d);
  baidu_ocr::BaiduOcrSettings s;
  s.base_url = std::getenv(kChildOcr);
  baidu_ocr::set_default_ocr_settings(s);
  archive_pipeline::PipelineTimings t;
  t.pacing_scale = 1;
  archive_pipeline::set_pipeline_timings(t);
  lib::ArchiveTaskOptions options;
  options.time_range = "week";
  options.download_attachments = true;
  archive_pipeline::run_archive_task(std::make_shared<FakeApp>(), options);
}

TEST_F(ArchiveRunTest, KilledRunLeavesASoundDatabaseAndTheNextRunFinishes) {
  KVR_NEED_DOVECOT(d);
  ASSERT_TRUE(fill_mailbox("archive5", dining_mails(), util::Clock::now() - 1h));
  use_servers({archive_account(d, "archive5")});
  const std::string db_path = (tmp_.path() / "kvr.db").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDb) + "=" + db_path);
  env_text.push_back(std::string(kChildOcr) + "=" + ocr_.base_url());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ArchiveFaultChild.RunUntilKilled";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const bool busy = eventually([&] { return count("SELECT COUNT(*) FROM archive_tickets") >= 3; }, 60s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(busy) << "the child never reached its tickets";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
  const auto killed_at = count("SELECT COUNT(*) FROM archive_tickets");
  EXPECT_LT(killed_at, 12);

  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  {
    auto g = manager_->connection().lock();
    auto st = g->prepare("SELECT local_path FROM archive_tickets WHERE deleted_at IS NULL");
    ASSERT_TRUE(st);
    while (*st->step()) {
      auto path = st->column_text(0).value_or("");
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
  }
  EXPECT_EQ(text("SELECT status FROM archive_records"), "running") << "the killed run never completed";
  // The next start closes it as interrupted.
  {
    auto g = manager_->connection().lock();
    auto closed = archive_record_service::close_interrupted_archive_runs(*g);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, 1);
  }
  EXPECT_EQ(text("SELECT status || ': ' || error_message FROM archive_records"),
            "failed: " + std::string(archive_record_service::kInterruptedRunText));

  // Every mail had its row before the kill; none had finished, so even the
  // run that skips archived mails does them all.
  auto answer = run(mail_options(true));
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(live("archive_tickets"), 12);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT local_path) FROM archive_tickets WHERE deleted_at IS NULL"), 12);
  EXPECT_EQ(live("archive_emails"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_tickets WHERE ocr_status = 'success' AND deleted_at IS NULL"), 12);
}

}  // namespace
}  // namespace kvr::test
