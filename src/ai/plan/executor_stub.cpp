// Placeholder bodies until the executor's branches land.
#include "ai/plan/executor.h"

namespace kvr::ai::plan {

// Validation runs first, so an invalid plan gets its validation error and a valid one the database
// error; no call succeeds.
std::expected<PlanExecutionResult, PlanExecError> PlanExecutor::execute(Connection&, const QueryPlan& plan, bool) {
  if (auto valid = validate_query_plan(plan); !valid) return std::unexpected(PlanExecError::from_validation(valid.error()));
  return std::unexpected(PlanExecError::database("plan executor not available yet"));
}

// executor_entity.cpp defines this function too, and executor_timeline.cpp the next one, so a
// program can link either this file or those two.
std::expected<TripTimelineResult, PlanExecError> execute_trip_timeline_plan(const QueryPlan&, Connection&) {
  return std::unexpected(PlanExecError::database("plan executor not available yet"));
}

std::expected<TripTimelineResult, PlanExecError> trip_timeline(const QueryPlan&, Connection&) {
  return std::unexpected(PlanExecError::database("plan executor not available yet"));
}

}  // namespace kvr::ai::plan
