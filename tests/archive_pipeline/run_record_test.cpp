// A run's record is closed with the run's outcome even when the database
// could not write that close at the run's end: a later run's start closes
// it, as the program's start closes a record left by a process that is gone.
#include "archive_run_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

// The trigger stands for a disk that is full while a record is closed.
TEST_F(ArchiveRunTest, ARunRecordThatCouldNotBeClosedIsClosedByALaterRunsStart) {
  KVR_NEED_DOVECOT(d);
  ASSERT_TRUE(fill_mailbox("archclose",
                           {{"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                             {{"火车票.pdf", MailLinkFake::pdf_body("train-close")}}}},
                           util::Clock::now() - 1h));
  use_servers({archive_account(d, "archclose")});
  exec("CREATE TRIGGER full_close BEFORE UPDATE OF status ON archive_records WHEN NEW.status <> 'running' BEGIN "
       "SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto statuses = [&] {
    return text("SELECT group_concat(status) FROM (SELECT status FROM archive_records ORDER BY rowid)").value_or("");
  };
  struct Pass {
    const char* what;
    bool disk_full;
    const char* statuses;  // of every record after the run, oldest first
  } passes[] = {
      {"the close cannot be written", true, "running"},
      {"nor at the next run's start", true, "running,running"},
      {"room again", false, "completed,completed,completed"},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.what);
    if (!pass.disk_full) exec("DROP TRIGGER full_close");
    auto answer = run(mail_options(true));
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(statuses(), pass.statuses);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records WHERE task_end_time IS NULL"), 0);
}

}  // namespace
}  // namespace kvr::test
