/*
 * Checks a name byte by byte against fixed ASCII ranges, so the locale has no influence and
 * non-ASCII letters are refused.
 */
#include "ai/plan/dispatch_helpers.h"

namespace kvr::ai::plan {

bool is_valid_sql_identifier(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace kvr::ai::plan
