// Chinese descriptions of the tables and warehouse columns that the SQL
// generation shows the language model, and the per-thread cache of the
// schema text it renders from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::db {

// Description of one column of one warehouse table (the dwd_/dws_ tables);
// nothing when the table or the column has no entry. Names compare exactly.
std::optional<std::string> build_column_descriptions(std::string_view table, std::string_view column);

// Description of one table; nothing when the name has no entry. Names compare
// exactly (case-sensitive, no trimming).
std::optional<std::string> build_table_descriptions(std::string_view table);

// The schema text rendered on the calling thread; empty means "not built".
const std::string& schema_description_cache();
// Stores the text rendered on the calling thread.
void store_schema_description_cache(std::string text);
// Empties the calling thread's cache; the migration runner calls it so that
// the next rendering on its thread reflects the migrated schema.
void clear_schema_description_cache();

}  // namespace kvr::db
