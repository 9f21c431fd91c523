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

// A condition that begins with "AND" and the texts bound to its numbered
// parameters, which start at the index given to its builder.
struct BoundCondition {
  std::string sql;
  std::vector<std::string> params;
};

// Trip clusters (ct joined to tf) whose city or some ticket of the same
// cluster names one of the city's name forms.
BoundCondition cluster_city_condition(std::string_view city, int first_param);
// Rows of `table` whose dest_city, origin_city or hotel_name names one of the city's forms.
BoundCondition fact_city_condition(std::string_view city, std::string_view table, int first_param);

// SQL condition: the warehouse stay `st` lists the fact row `tf`. The refresh
// stores the stay's invoice ids (a fact row's source_id) and folio ids as
// JSON string arrays, so an id is matched as a whole quoted element.
std::string stay_lists_fact_sql(std::string_view st, std::string_view tf);

// None / Some("北京"), the way log lines show an optional text.
std::string debug_text(const std::optional<std::string>& s);

DwQueryError dw_database_error(std::string detail);
void dw_info(const std::string& message);
bool dw_table_exists(Connection& conn, std::string_view name);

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
