// The extremum-metric and route-frequency requests a plan carries in its
// extra filters. An unreadable request counts as no request: the answer then
// behaves as if the plan had none.
#include "ai/plan/presentation/presentation_helpers.h"

#include <nlohmann/json.hpp>

namespace kvr::ai::plan {

namespace {

const nlohmann::json* stored_request(const nlohmann::json& extra_filters, const char* key) {
  if (!extra_filters.is_object()) return nullptr;
  const auto it = extra_filters.find(key);
  return it == extra_filters.end() ? nullptr : &*it;
}

bool read_text(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Integers only: a fraction or exponent form is a float in the parsed value;
// an unsigned value above the signed range is refused.
bool read_int64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// A member by name; absent members leave `present` false.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<ExtremumMetricSpec> ExtremumMetricSpec::deserialize(const nlohmann::json& extra_filters) {
  const nlohmann::json* v = stored_request(extra_filters, "extremum_metric");
  if (!v) return std::nullopt;
  ExtremumMetricSpec request;
  if (v->is_object()) {
    const auto* entity = member(*v, "entity");
    const auto* metric = member(*v, "metric");
    const auto* agg = member(*v, "agg");
    if (!entity || !metric || !agg) return std::nullopt;
    if (!read_text(*entity, request.entity) || !read_text(*metric, request.metric) || !read_text(*agg, request.agg))
      return std::nullopt;
    if (const auto* home = member(*v, "depart_from_home")) {
      if (!home->is_boolean()) return std::nullopt;
      request.depart_from_home = home->get<bool>();
    }
    return request;
  }
  if (v->is_array()) {
    if (v->size() != 3 && v->size() != 4) return std::nullopt;
    if (!read_text((*v)[0], request.entity) || !read_text((*v)[1], request.metric) || !read_text((*v)[2], request.agg))
      return std::nullopt;
    if (v->size() == 4) {
      if (!(*v)[3].is_boolean()) return std::nullopt;
      request.depart_from_home = (*v)[3].get<bool>();
    }
    return request;
  }
  return std::nullopt;
}

namespace presentation {

std::optional<RouteFrequencySpec> RouteFrequencySpec::deserialize(const nlohmann::json& extra_filters) {
  const nlohmann::json* v = stored_request(extra_filters, "route_frequency");
  if (!v) return std::nullopt;
  RouteFrequencySpec request;
  if (v->is_object()) {
    const auto* entity = member(*v, "entity");
    const auto* min_count = member(*v, "min_count");
    if (!entity || !min_count) return std::nullopt;
    if (!read_text(*entity, request.entity) || !read_int64(*min_count, request.min_count)) return std::nullopt;
    return request;
  }
  if (v->is_array()) {
    if (v->size() != 2) return std::nullopt;
    if (!read_text((*v)[0], request.entity) || !read_int64((*v)[1], request.min_count)) return std::nullopt;
    return request;
  }
  return std::nullopt;
}

}  // namespace presentation

}  // namespace kvr::ai::plan
