// The stored tickets that a running manual import replaces. While a scope
// names them, the flight store treats their flight rows as gone: a new
// flight with the same e-ticket number takes the number over instead of
// being refused as a duplicate. Thread-safe; scopes may overlap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::ticket_store {

class ReplacedTicketsScope {
 public:
  explicit ReplacedTicketsScope(std::vector<std::string> ticket_record_ids);
  ~ReplacedTicketsScope();
  ReplacedTicketsScope(const ReplacedTicketsScope&) = delete;
  ReplacedTicketsScope& operator=(const ReplacedTicketsScope&) = delete;

 private:
  std::vector<std::string> ids_;
};

// True while a scope names the ticket.
bool is_ticket_being_replaced(std::string_view ticket_record_id);

}  // namespace kvr::ticket_store
