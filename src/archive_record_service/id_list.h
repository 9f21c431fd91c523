// Member id lists of hotel stays and ride-hailing trips: comma-separated id
// text. Read: split at every ",", trim Unicode White_Space, drop empty items
// (NULL is an empty list). Written: joined with "," and no blanks, NULL when
// no item is left.
#pragma once

#include "util/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_record_service {

std::vector<std::string> split_id_list(const std::optional<std::string>& text);
std::vector<std::string> split_id_list(std::string_view text);
// The list of a stay's related ids (the same reading rule).
inline std::vector<std::string> parse_related_ids(std::string_view text) { return split_id_list(text); }
std::optional<std::string> join_id_list(const std::vector<std::string>& ids);

// The ids for which `probe_sql` (one parameter, ?1 = the id) returns a row, in
// order, repetitions kept; a failing probe counts as no row.
std::vector<std::string> keep_ids_with_row(util::sqlite::Connection& conn, const char* probe_sql,
                                           const std::vector<std::string>& ids);

}  // namespace kvr::archive_record_service
