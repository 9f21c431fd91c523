// SQLite's allocator, set for the whole process before SQLite starts (the C
// library's heap, as SQLite's own default works here), so that the
// allocations one thread makes while it steps a statement can be held to a
// budget. SQL from outside computes values inside single statement
// steps and keeps many of them at once (every argument of a nested call,
// every distinct constant), out of reach of the progress handler and of any
// single-value limit; SQLite's own heap limit is process-wide and would fail
// every other connection too. While no budget is active on a thread, its
// allocations cost one thread-local load more.
#pragma once

#include <cstdint>

namespace kvr::util::sqlite {

// A bound on the bytes SQLite holds for the thread the budget is active on.
// Each allocation adds its size and each free on that thread subtracts it,
// so memory freed later on another thread never touches the count, and an
// allocation of another thread or of a connection stepped while the budget
// is not active is never counted. A refusal is final until the budget is
// reset: SQLite answers the failed allocation with SQLITE_NOMEM and the
// statement ends.
struct AllocationBudget {
  enum class Refusal { none, limit, stopped };

  std::int64_t limit = 0;  // bytes
  std::int64_t used = 0;   // allocated minus freed while active
  std::int64_t peak = 0;   // the most `used` has been since the reset
  // Asked before each allocation while active; true refuses it (a deadline
  // or a cancel). It runs inside SQLite's allocator and must not call SQLite.
  bool (*must_stop)(void* context) = nullptr;
  void* context = nullptr;
  Refusal refused = Refusal::none;

  void reset(std::int64_t bytes) {
    limit = bytes;
    used = 0;
    peak = 0;
    refused = Refusal::none;
  }
};

// Makes `budget` the calling thread's active one for the scope's life, then
// restores the one before (normally none). Must end on the thread it began on.
class ActiveBudget {
 public:
  explicit ActiveBudget(AllocationBudget& budget);
  ~ActiveBudget();
  ActiveBudget(const ActiveBudget&) = delete;
  ActiveBudget& operator=(const ActiveBudget&) = delete;

 private:
  AllocationBudget* previous_;
};

// True when SQLite allocates through these methods. They are installed before
// main; false when SQLite had already started then (sqlite3_config answers
// SQLITE_MISUSE once it has), so a budget would count nothing.
bool allocation_budgets_work();

// Gives the free memory of the C library's heap back to the system, in the
// arena of every thread (malloc_trim). The C library keeps what a thread
// frees for that thread's own later allocations, so every thread that has
// run a statement up to a large budget would keep that statement's peak.
// Each arena is locked only while its own free pages are handed back.
void return_free_heap();

}  // namespace kvr::util::sqlite
