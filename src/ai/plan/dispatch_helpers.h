// Small checks shared by the insight dispatch and the database layer.
#pragma once

#include <string_view>

namespace kvr::ai::plan {

// True when `name` is a plain SQL identifier: an ASCII letter or '_' first,
// then ASCII letters, digits or '_'. Empty text is not one. Callers rely on it
// before writing a name into statement text.
bool is_valid_sql_identifier(std::string_view name);

}  // namespace kvr::ai::plan
