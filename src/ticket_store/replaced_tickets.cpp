/*
 * Counts for each ticket id how often current scopes name it, in one process-wide map.
 * Constructor, destructor and query all take the same mutex.
 */
#include "ticket_store/replaced_tickets.h"

#include <map>
#include <mutex>

namespace kvr::ticket_store {

namespace {

std::mutex g_mutex;
// An entry exists only while its count is above zero, so presence alone answers the query.
std::map<std::string, int, std::less<>> g_replaced;  // id -> number of scopes naming it

}  // namespace

ReplacedTicketsScope::ReplacedTicketsScope(std::vector<std::string> ticket_record_ids)
    : ids_(std::move(ticket_record_ids)) {
  std::lock_guard<std::mutex> g(g_mutex);
  for (const auto& id : ids_) ++g_replaced[id];
}

ReplacedTicketsScope::~ReplacedTicketsScope() {
  std::lock_guard<std::mutex> g(g_mutex);
  // With two overlapping scopes the count goes 2, 1, then the entry is erased. An id listed twice
  // in one scope is also counted and released twice.
  for (const auto& id : ids_)
    if (auto it = g_replaced.find(id); it != g_replaced.end() && --it->second == 0) g_replaced.erase(it);
}

bool is_ticket_being_replaced(std::string_view ticket_record_id) {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_replaced.find(ticket_record_id) != g_replaced.end();
}

}  // namespace kvr::ticket_store
