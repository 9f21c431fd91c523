// The fixed catalogue of metric ids that plans may name: label, defining SQL
// aggregate over the warehouse, tables, conditions, dimensions, default time
// role and counting grain. Compiled in; nothing stores or changes it.
#pragma once

#include "ai/plan/plan_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

enum class MetricGrain { TicketLine, StayNight, TripUnit, Day };

struct MetricDefinition {
  std::string metric_id;
  std::string metric_label;
  std::string sql_aggregate;  // over dwd_ticket_fact (tf for the trip rows)
  std::vector<std::string> source_tables;
  std::vector<std::string> filters;
  std::vector<std::string> dimensions;
  TimeRole default_time_role = TimeRole::unspecified;
  MetricGrain grain = MetricGrain::TicketLine;
};

// The twelve rows in catalogue order, as a new list.
std::vector<MetricDefinition> metric_catalogue();
// The row whose id equals `metric_id` exactly (case-sensitive), if any.
std::optional<MetricDefinition> find_metric(std::string_view metric_id);
// True when the known metrics among the ids have two or more default time roles.
bool metric_default_time_roles(const std::vector<std::string>& metric_ids);

}  // namespace kvr::ai::plan
