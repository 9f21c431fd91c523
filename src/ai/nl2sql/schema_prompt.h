// The warehouse schema text that the SQL-writing prompt shows the language
// model: the dwd_/dws_ tables of the live database with their columns and
// Chinese descriptions, then how the tables relate. Built once per thread.
#pragma once

#include "util/sqlite.h"

#include <string>

namespace kvr::ai::nl2sql {

// The schema text; never fails. A catalogue that cannot be read gives the
// fixed text of the warehouse the migrations create (not cached, so the next
// call tries again). A table added after the first build on a thread is not seen there.
std::string generate_schema_prompt(util::sqlite::Connection& conn);

// The fixed text used when the catalogue cannot be read.
const std::string& fallback_schema_prompt();

}  // namespace kvr::ai::nl2sql
