/*
 * Lists the most travelled routes of one transport type by grouping transport legs in the
 * database. The entity name is checked before any query runs, then a helper pulls one usable row
 * at a time until the statement ends. A database failure at any step discards the rows gathered so
 * far and returns the error.
 */
#include "ai/plan/dw_entity.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// The next readable row of the statement (unreadable rows skipped); none at
// the end. A failed step is an error: a cut list must not pass for the answer.
std::expected<std::optional<RouteFrequencyRow>, std::string> read_route_frequency_row(util::sqlite::Statement& st) {
  for (;;) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::nullopt;
    RouteFrequencyRow r;
    const int amount_type = st.column_type(3);
    // COUNT must be an integer, while the amount sum may be an integer or a float; `continue`
    // moves on to the next step of the statement.
    if (!read_required_text(st, 0, r.origin) || !read_required_text(st, 1, r.destination) ||
        st.column_type(2) != SQLITE_INTEGER || (amount_type != SQLITE_INTEGER && amount_type != SQLITE_FLOAT))
      continue;
    r.trip_count = st.column_int64(2).value_or(0);
    r.amount = st.column_double(3).value_or(0);
    return r;
  }
}

}  // namespace

std::expected<std::vector<RouteFrequencyRow>, std::string> route_frequency(Connection& conn, std::string_view entity,
                                                                           std::int64_t min_count,
                                                                           std::string_view start,
                                                                           std::string_view end) {
  if (entity != "train" && entity != "flight")
    return std::unexpected(fmt::format("unsupported route_frequency entity: {}", entity));
  dw_info(fmt::format("[DW Query] route_frequency: entity={}, min_count={}, start={}, end={}", entity, min_count, start,
                      end));
  // Direction matters: A to B and B to A are separate routes with their own counts. Ordering ties
  // by origin and destination makes the cut at 50 repeatable.
  auto st = conn.prepare(
      "SELECT origin, destination, COUNT(*) AS trip_count, COALESCE(SUM(amount), 0) FROM dwd_transport_leg WHERE "
      "leg_type = ?1 AND depart_date >= ?2 AND depart_date <= ?3 AND origin IS NOT NULL AND TRIM(origin) != '' AND "
      "destination IS NOT NULL AND TRIM(destination) != '' AND origin != destination GROUP BY origin, destination "
      "HAVING COUNT(*) >= ?4 ORDER BY COUNT(*) DESC, origin, destination LIMIT 50");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(entity, start, end, min_count); !b) return std::unexpected(b.error());
  std::vector<RouteFrequencyRow> rows;
  for (;;) {
    auto r = read_route_frequency_row(*st);
    if (!r) return std::unexpected(r.error());
    // The outer value tells failure from success and the inner one tells a row from the end, so an
    // empty inner value means the list is complete.
    if (!*r) return rows;
    rows.push_back(std::move(**r));
  }
}

}  // namespace kvr::ai::plan
