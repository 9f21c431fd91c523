// The check a plan passes before it runs. It reads the plan only.
#include "ai/plan/executor.h"
#include "ai/plan/metric_catalogue.h"

#include <array>

namespace kvr::ai::plan {
namespace {

// Executed by the aggregate branch itself; it has no catalogue row.
constexpr std::string_view kCompositeMetric = "shanghai_trip_spend";
constexpr std::array<std::string_view, 4> kSupportedDimensions = {"city", "provider", "ticket_type",
                                                                  "ticket_type_group"};

// Intents for which an empty metric list is an error. The others may pass with none, though
// metrics they do name are still looked up.
bool needs_metrics(QueryIntent intent) {
  return intent == QueryIntent::aggregate || intent == QueryIntent::compare || intent == QueryIntent::explain_metric;
}

bool known_metric(std::string_view id) { return id == kCompositeMetric || find_metric(id).has_value(); }

PlanValidationError error(PlanValidationError::Kind kind, std::string text = {}) {
  return PlanValidationError{kind, std::move(text)};
}

}  // namespace

std::expected<void, PlanValidationError> validate_query_plan(const QueryPlan& plan) {
  using K = PlanValidationError::Kind;
  // The checks run in order and stop at the first failure, so a plan with several faults reports
  // one.
  if (needs_metrics(plan.intent) && plan.metrics.empty()) return std::unexpected(error(K::EmptyMetrics));
  for (const auto& id : plan.metrics)
    if (!known_metric(id)) return std::unexpected(error(K::UnknownMetric, id));
  // The match is exact: {"city", "month"} fails with UnknownDimension carrying "month".
  for (const auto& d : plan.dimensions) {
    bool supported = false;
    for (auto s : kSupportedDimensions) supported = supported || d == s;
    if (!supported) return std::unexpected(error(K::UnknownDimension, d));
  }
  // An explicit role, or fewer than two metrics, skips the conflict test.
  if (plan.time.role == TimeRole::unspecified && plan.metrics.size() >= 2 && metric_default_time_roles(plan.metrics))
    return std::unexpected(error(K::ConflictingTimeRoles));
  if (plan.intent == QueryIntent::compare) {
    if (!plan.comparison) return std::unexpected(error(K::CompareMissingComparison));
    // Relies on the test above, which keeps an empty comparison from being dereferenced. A compare
    // plan passes only when both periods have an absolute range.
    if (!plan.comparison->period_b.absolute_range || !plan.comparison->period_a.absolute_range)
      return std::unexpected(error(K::CompareMissingPeriod));
  }
  return {};
}

}  // namespace kvr::ai::plan
