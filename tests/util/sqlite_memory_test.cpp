// The allocation budget of one thread: it refuses SQLite's allocations past
// its limit or once its stop check says so, subtracts what the thread frees,
// and counts nothing of other threads, nor of the thread's own work once it
// is no longer active.
#include "util/sqlite.h"
#include "util/sqlite_memory.h"

#include <gtest/gtest.h>

#include <thread>

namespace sq = kvr::util::sqlite;

namespace {

// Twelve megabytes and more at once (under 20): a 4,000,000-byte blob and its
// hex text.
constexpr const char* kTwelveMegabytes = "SELECT length(hex(zeroblob(4000000)))";
constexpr std::int64_t kMiB = 1024 * 1024;

TEST(SqliteMemory, ABudgetHoldsOnlyTheThreadItIsActiveOn) {
  ASSERT_TRUE(sq::allocation_budgets_work());
  auto mine = sq::Connection::open_memory();
  auto theirs = sq::Connection::open_memory();
  ASSERT_TRUE(mine && theirs);

  sq::AllocationBudget budget;
  budget.reset(2 * kMiB);
  {
    sq::ActiveBudget active(budget);
    // Another thread's statement while the budget is active here.
    sq::Result<std::optional<std::int64_t>> other = std::unexpected(std::string("not run"));
    std::thread([&] { other = theirs->query_int64(kTwelveMegabytes); }).join();
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->value_or(0), 8000000);
    EXPECT_EQ(budget.used, 0);
    EXPECT_EQ(budget.refused, sq::AllocationBudget::Refusal::none);

    auto refused = mine->query_int64(kTwelveMegabytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "out of memory");
    EXPECT_EQ(budget.refused, sq::AllocationBudget::Refusal::limit);
  }
  auto after = mine->query_int64(kTwelveMegabytes);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->value_or(0), 8000000);

  // What the thread frees comes off the count: five such statements in a row
  // fit a budget that two of them would pass.
  sq::AllocationBudget steady;
  steady.reset(24 * kMiB);
  {
    sq::ActiveBudget active(steady);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(mine->query_int64(kTwelveMegabytes)) << i;
  }
  EXPECT_EQ(steady.refused, sq::AllocationBudget::Refusal::none);
  EXPECT_LT(steady.used, kMiB);

  // The stop check is asked before each allocation.
  sq::AllocationBudget stopping;
  stopping.reset(1024 * kMiB);
  stopping.must_stop = [](void*) { return true; };
  {
    sq::ActiveBudget active(stopping);
    EXPECT_FALSE(mine->query_int64(kTwelveMegabytes));
  }
  EXPECT_EQ(stopping.refused, sq::AllocationBudget::Refusal::stopped);
}

}  // namespace
