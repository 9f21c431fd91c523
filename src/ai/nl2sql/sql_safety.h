// The text check every statement the language model writes passes before it
// reaches the guarded connection: it must read as a query and name none of
// the words of writing, schema change, permission or command statements.
#pragma once

#include <string_view>

namespace kvr::ai::nl2sql {

// True when the text may be run. Never fails; logs the reason of a refusal.
// It looks at plain characters only (no parsing): the guarded connection is
// what actually keeps generated SQL from writing.
bool is_safe_sql(std::string_view sql);

}  // namespace kvr::ai::nl2sql
