/*
 * Turns comma-separated id text into a list and back, with absent text and an empty list standing
 * for each other, and filters a list by running a query for each id.
 */
#include "archive_record_service/id_list.h"

#include "util/text.h"

namespace kvr::archive_record_service {

std::vector<std::string> split_id_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound takes in start == size: "a," leaves start at 2, where substr gives an empty item
  // that is dropped. For "a,b" the last comma becomes 3 and start 4, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = util::text::trim(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> split_id_list(const std::optional<std::string>& text) {
  if (!text) return {};
  return split_id_list(std::string_view(*text));
}

std::optional<std::string> join_id_list(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back(',');
    out += id;
  }
  return out;
}

std::vector<std::string> keep_ids_with_row(util::sqlite::Connection& conn, const char* probe_sql,
                                           const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    // A statement of its own per id needs no reset between probes.
    auto st = conn.prepare(probe_sql);
    if (!st || !st->bind(1, id)) continue;
    auto has = st->step();
    if (has && *has) kept.push_back(id);
  }
  return kept;
}

}  // namespace kvr::archive_record_service
