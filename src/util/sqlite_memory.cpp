#include "util/sqlite_memory.h"

#include <sqlite3.h>

namespace kvr::util::sqlite {

namespace {

sqlite3_mem_methods g_base{};  // SQLite's own methods, set once before main
bool g_installed = false;
constinit thread_local AllocationBudget* t_active = nullptr;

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
    return g_base.xMalloc(bytes);
  if (!admit(*budget, bytes)) return nullptr;
  void* p = g_base.xMalloc(bytes);
  if (p) budget->used += g_base.xSize(p);
  return p;
}

void budget_free(void* p) {
  if (AllocationBudget* budget = t_active; budget != nullptr && p != nullptr) [[unlikely]]
    budget->used -= g_base.xSize(p);
  g_base.xFree(p);
}

void* budget_realloc(void* p, int bytes) {
  AllocationBudget* budget = t_active;
  if (budget == nullptr) [[likely]]
    return g_base.xRealloc(p, bytes);
  const std::int64_t before = g_base.xSize(p);
  if (bytes > before && !admit(*budget, bytes - before)) return nullptr;
  void* q = g_base.xRealloc(p, bytes);
  if (q) budget->used += g_base.xSize(q) - before;
  return q;
}

int budget_size(void* p) { return g_base.xSize(p); }
int budget_roundup(int bytes) { return g_base.xRoundup(bytes); }
int budget_init(void*) { return g_base.xInit(g_base.pAppData); }
void budget_shutdown(void*) { g_base.xShutdown(g_base.pAppData); }

// Runs before every ordinary static initialiser of the program, so before
// anything can have opened a database; sqlite3_config must precede SQLite's
// start and is not safe alongside other threads.
[[gnu::constructor(101)]] void install_before_main() {
  sqlite3_mem_methods base{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK || !base.xMalloc) return;
  g_base = base;
  static const sqlite3_mem_methods wrapped{budget_malloc, budget_free,    budget_realloc, budget_size,
                                           budget_roundup, budget_init, budget_shutdown, nullptr};
  g_installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK;
}

}  // namespace

ActiveBudget::ActiveBudget(AllocationBudget& budget) : previous_(t_active) { t_active = &budget; }
ActiveBudget::~ActiveBudget() { t_active = previous_; }

bool allocation_budgets_work() { return g_installed; }

}  // namespace kvr::util::sqlite
