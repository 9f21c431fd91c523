// The fixed Markdown description of the warehouse tables that prompts show
// the language model (intent routing, SQL generation).
#pragma once

#include <string_view>

namespace kvr::ai::query {

// 169 lines, each ending with a line feed; the first line is empty.
std::string_view warehouse_schema_prompt();

}  // namespace kvr::ai::query
