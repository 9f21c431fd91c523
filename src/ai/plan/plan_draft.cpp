/*
 * Turns reply text into a PlanDraft, and a PlanDraft into an extremum request. Reading settles
 * only the JSON's shape; whether the values are usable is decided later by
 * extremum_spec_from_draft. That check trims but does not change case, so tokens should go through
 * normalize_draft_token first: "MAX" is refused until it has become "max".
 */
#include "ai/plan/plan_draft.h"

#include "util/text.h"

namespace kvr::ai::plan {

nlohmann::json extremum_spec_json(const ExtremumMetricSpec& request) {
  return nlohmann::json(util::json::to_json(request));
}

std::expected<PlanDraft, std::string> read_plan_draft(std::string_view text) {
  auto r = util::json::read<PlanDraft>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::optional<std::string> normalize_draft_token(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string lowered = util::text::to_lower(util::text::trim(*value));
  std::string cut(util::text::substr_chars(lowered, 0, 32));
  // Tested after trimming, so a value of blanks alone counts as absent too.
  if (cut.empty()) return std::nullopt;
  return cut;
}

std::optional<ExtremumMetricSpec> extremum_spec_from_draft(const PlanDraft& draft) {
  if (draft.template_id != "extremum_metric" || !draft.entity || !draft.metric || !draft.agg) return std::nullopt;
  const std::string entity(util::text::trim(*draft.entity));
  const std::string metric(util::text::trim(*draft.metric));
  const std::string agg(util::text::trim(*draft.agg));
  if (entity != "train" && entity != "hotel" && entity != "flight") return std::nullopt;
  if (metric != "amount" && metric != "distance_km") return std::nullopt;
  if (agg != "max" && agg != "min") return std::nullopt;
  // A draft that does not mention depart_from_home is read as false.
  return ExtremumMetricSpec{entity, metric, agg, draft.depart_from_home.value_or(false)};
}

}  // namespace kvr::ai::plan
