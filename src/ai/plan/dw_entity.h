// Entity-branch reads of the warehouse: the most travelled routes.
#pragma once

#include "ai/plan/dw_support.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct RouteFrequencyRow {
  std::string origin;
  std::string destination;
  std::int64_t trip_count = 0;
  double amount = 0;
};

// Up to 50 routes of `entity` ("train" or "flight") with at least
// `min_count` legs in [start, end], most legs first, then origin and
// destination. The error is "unsupported route_frequency entity: ..." or the
// database's message.
std::expected<std::vector<RouteFrequencyRow>, std::string> route_frequency(Connection& conn, std::string_view entity,
                                                                           std::int64_t min_count,
                                                                           std::string_view start,
                                                                           std::string_view end);

}  // namespace kvr::ai::plan
