// The language model's intent draft of a question and the extremum request.
#pragma once

#include "util/json_reader.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct PlanDraft {
  std::string template_id;  // "none", "last_visit_place" or "extremum_metric"
  double confidence = 0.72;
  std::optional<std::string> place_raw;
  std::optional<std::string> entity;  // "flight", "train", "hotel"
  std::optional<std::string> metric;  // "distance_km", "amount"
  std::optional<std::string> agg;     // "max", "min"
  std::optional<bool> depart_from_home;
  std::optional<std::string> time_raw;
  std::vector<std::string> notes_for_human;
  bool operator==(const PlanDraft&) const = default;
};

constexpr auto json_record(std::type_identity<PlanDraft>) {
  using namespace kvr::util::json;
  using T = PlanDraft;
  return record<T>("PlanDraft", field_or_default("template_id", &T::template_id),
                   field_or_default("confidence", &T::confidence), field_or_default("place_raw", &T::place_raw),
                   field_or_default("entity", &T::entity), field_or_default("metric", &T::metric),
                   field_or_default("agg", &T::agg), field_or_default("depart_from_home", &T::depart_from_home),
                   field_or_default("time_raw", &T::time_raw),
                   field_or_default("notes_for_human", &T::notes_for_human));
}

// Which extreme to find: entity "flight"/"train"/"hotel", metric
// "distance_km"/"amount", agg "max"/"min".
struct ExtremumMetricSpec {
  std::string entity;
  std::string metric;
  std::string agg;
  bool depart_from_home = false;
  bool operator==(const ExtremumMetricSpec&) const = default;

  // Reads the request a plan carries under "extremum_metric" in its extra
  // filters (object, or the array form; depart_from_home may be missing);
  // none when it is absent or unreadable. Never changes the map.
  static std::optional<ExtremumMetricSpec> deserialize(const nlohmann::json& extra_filters);
};

constexpr auto json_record(std::type_identity<ExtremumMetricSpec>) {
  using namespace kvr::util::json;
  using T = ExtremumMetricSpec;
  return record<T>("ExtremumMetricSpec", field("entity", &T::entity), field("metric", &T::metric),
                   field("agg", &T::agg), field("depart_from_home", &T::depart_from_home));
}

// The request as its JSON object {"agg", "depart_from_home", "entity", "metric"}.
nlohmann::json extremum_spec_json(const ExtremumMetricSpec& request);

// Reads the model's reply (a JSON text): an object whose keys may all be
// missing, or the array form; duplicates and wrong types fail with the
// reader's message.
std::expected<PlanDraft, std::string> read_plan_draft(std::string_view text);

// Trimmed, lower-cased and cut to 32 characters; empty gives absent.
std::optional<std::string> normalize_draft_token(const std::optional<std::string>& value);

// The extremum request of an "extremum_metric" draft whose entity, metric
// and agg are known values; absent otherwise.
std::optional<ExtremumMetricSpec> extremum_spec_from_draft(const PlanDraft& draft);

}  // namespace kvr::ai::plan
