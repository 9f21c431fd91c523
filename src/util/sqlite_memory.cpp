#include "util/sqlite_memory.h"

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace kvr::util::sqlite {

namespace {

bool g_installed = false;
constinit thread_local AllocationBudget* t_active = nullptr;

// The methods themselves, as SQLite's default ones on this system work: the
// C library's heap with the size in 8 bytes before the block, which keeps
// SQLite's 8-byte alignment; SQLite rounds every request to 8 first.
std::int64_t* head_of(void* p) { return static_cast<std::int64_t*>(p) - 1; }
std::int64_t size_of(void* p) { return *head_of(p); }

void* plain_malloc(std::int64_t bytes) {
  auto* head = static_cast<std::int64_t*>(std::malloc(static_cast<std::size_t>(bytes) + sizeof(std::int64_t)));
  if (!head) return nullptr;
  *head = bytes;
  return head + 1;
}

void* plain_realloc(void* p, std::int64_t bytes) {
  auto* head =
      static_cast<std::int64_t*>(std::realloc(head_of(p), static_cast<std::size_t>(bytes) + sizeof(std::int64_t)));
  if (!head) return nullptr;
  *head = bytes;
  return head + 1;
}

// Whether `budget` lets `bytes` more be allocated; a refusal stays.
bool admit(AllocationBudget& budget, std::int64_t bytes) {
  if (budget.refused != AllocationBudget::Refusal::none) return false;
  if (budget.used + bytes > budget.limit) {
    budget.refused = AllocationBudget::Refusal::limit;
    return false;
  }
  if (budget.must_stop && budget.must_stop(budget.context)) {
    budget.refused = AllocationBudget::Refusal::stopped;
    return false;
  }
  return true;
}

void* budget_malloc(int bytes) {
  AllocationBudget* budget = t_active;
  if (budget == nullptr) [[likely]]
    return plain_malloc(bytes);
  if (!admit(*budget, bytes)) return nullptr;
  void* p = plain_malloc(bytes);
  if (p) {
    budget->used += bytes;
    budget->peak = std::max(budget->peak, budget->used);
  }
  return p;
}

void budget_free(void* p) {
  if (p == nullptr) return;
  if (AllocationBudget* budget = t_active; budget != nullptr) [[unlikely]]
    budget->used -= size_of(p);
  std::free(head_of(p));
}

void* budget_realloc(void* p, int bytes) {
  AllocationBudget* budget = t_active;
  if (budget == nullptr) [[likely]]
    return plain_realloc(p, bytes);
  const std::int64_t before = size_of(p);
  if (bytes > before && !admit(*budget, bytes - before)) return nullptr;
  void* q = plain_realloc(p, bytes);
  if (q) {
    budget->used += bytes - before;
    budget->peak = std::max(budget->peak, budget->used);
  }
  return q;
}

int budget_size(void* p) { return p ? static_cast<int>(size_of(p)) : 0; }
int budget_roundup(int bytes) { return (bytes + 7) & ~7; }
int budget_init(void*) { return SQLITE_OK; }
void budget_shutdown(void*) {}

// Runs before every ordinary static initialiser of the program, so before
// anything can have opened a database; sqlite3_config must precede SQLite's
// start and is not safe alongside other threads.
[[gnu::constructor(101)]] void install_before_main() {
  static const sqlite3_mem_methods methods{budget_malloc, budget_free,    budget_realloc, budget_size,
                                           budget_roundup, budget_init, budget_shutdown, nullptr};
  g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace

ActiveBudget::ActiveBudget(AllocationBudget& budget) : previous_(t_active) { t_active = &budget; }
ActiveBudget::~ActiveBudget() { t_active = previous_; }

bool allocation_budgets_work() { return g_installed; }

void return_free_heap() { ::malloc_trim(0); }

}  // namespace kvr::util::sqlite
