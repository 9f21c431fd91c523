// What a complete kvr_rebuild run leaves beside the database: nothing. The
// refresh writes enough for background checkpoint rounds to run; one still
// running when the steps end (likely when another process keeps the tool's
// processor busy) kept a connection open, and the -wal and -shm files stayed.
#include "db/connection_checkpoint.h"
#include "rebuild/rebuild_fixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvr::rebuild::test {
namespace {

// A process that spins on the first processor this one may use, with this
// process (and what it starts meanwhile) held to that processor, until it
// goes out of scope.
class BusyLoopBeside {
 public:
  BusyLoopBeside() {
    EXPECT_EQ(::sched_getaffinity(0, sizeof before_, &before_), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before_)) ++cpu;
    CPU_ZERO(&one_);
    CPU_SET(cpu, &one_);
    child_ = ::fork();
    if (child_ == 0) {
      (void)::sched_setaffinity(0, sizeof one_, &one_);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    EXPECT_GT(child_, 0);
    EXPECT_EQ(::sched_setaffinity(0, sizeof one_, &one_), 0);
  }
  ~BusyLoopBeside() {
    (void)::sched_setaffinity(0, sizeof before_, &before_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  BusyLoopBeside(const BusyLoopBeside&) = delete;
  BusyLoopBeside& operator=(const BusyLoopBeside&) = delete;

 private:
  cpu_set_t before_{};
  cpu_set_t one_{};
  pid_t child_ = -1;
};

TEST_F(RebuildTest, ACompleteRunLeavesNoLogBesideTheDatabase) {
  // A database whose refresh writes thousands of log pages, so that rounds
  // run while the tool works.
  const fs::path original = home().parent_path() / "large.db";
  {
    auto m = kvr::test::etl_seed::open_seed_database(original);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto mix = kvr::test::etl_seed::generate_ticket_mix(*g, {3000, 11});
    ASSERT_TRUE(mix) << mix.error();
    db::testing::wait_for_background_checkpoints();
  }
  ASSERT_FALSE(fs::exists(original.string() + "-wal"));
  const fs::path db = cwd() / "kvr.db";
  for (const bool busy : {false, true}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(fmt::format("{} run {}", busy ? "beside a busy loop," : "alone,", run + 1));
      fs::copy_file(original, db, fs::copy_options::overwrite_existing);
      RunResult r;
      if (busy) {
        BusyLoopBeside loop;
        r = this->run(db.string());
      } else {
        r = this->run(db.string());
      }
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(fs::exists(db.string() + "-wal"));
      EXPECT_FALSE(fs::exists(db.string() + "-shm"));
      fs::remove(db.string() + "-wal");
      fs::remove(db.string() + "-shm");
    }
  }
}

}  // namespace
}  // namespace kvr::rebuild::test
