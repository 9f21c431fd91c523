// Pieces shared by the planner's warehouse reads: the error alias, bound
// SQL conditions, the stay-to-ticket match and small row readers.
#pragma once

#include "ai/plan/dw_query.h"
#include "ai/plan/structured_payload.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

using DwQueryError = WarehouseQueryError;

// SQL condition: the warehouse stay `st` lists the fact row `tf`. The refresh
// stores the stay's invoice ids (a fact row's source_id) and folio ids as
// JSON string arrays, so an id is matched as a whole quoted element.
std::string stay_lists_fact_sql(std::string_view st, std::string_view tf);

// None / Some("北京"), the way log lines show an optional text.
std::string debug_text(const std::optional<std::string>& s);

DwQueryError dw_database_error(std::string detail);
void dw_info(const std::string& message);
bool dw_table_exists(Connection& conn, std::string_view name);

// "?,?,…,?": `n` bare placeholders for an IN list whose values are bound.
std::string placeholders(std::size_t n);
// Binds `params` from index `first`; false with the error text on failure.
util::sqlite::Result<void> bind_texts(util::sqlite::Statement& st, int first, const std::vector<std::string>& params);

// Column readers by storage class: required TEXT; optional TEXT (NULL absent);
// optional number (INTEGER or REAL); optional 32-bit INTEGER. False: unreadable.
bool read_required_text(const util::sqlite::Statement& st, int col, std::string& out);
bool read_optional_text(const util::sqlite::Statement& st, int col, std::optional<std::string>& out);
bool read_optional_number(const util::sqlite::Statement& st, int col, std::optional<double>& out);
bool read_optional_i32(const util::sqlite::Statement& st, int col, std::optional<std::int32_t>& out);

std::vector<CityCount> to_city_counts(CityCounts pairs);
CityCounts to_pairs(const std::vector<CityCount>& counts);

}  // namespace kvr::ai::plan
