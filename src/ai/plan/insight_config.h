// The settings that steer one insight question: the AI configuration and the
// three insight settings of ai_config, read afresh for every question.
#pragma once

#include "ai/ai_config.h"

#include <expected>
#include <string>

namespace kvr::db {
class DatabaseManager;
}

namespace kvr::ai::plan {

struct InsightConfig {
  AiConfig ai;
  double clarify_threshold = 0.72;
  bool use_llm_plan_extract = false;
  double llm_plan_draft_weight = 0.85;  // kept within 0.1 to 1.0
};

// Runs on a blocking worker; takes the shared connection's lock itself.
std::expected<InsightConfig, std::string> load_insight_config(db::DatabaseManager& database);

}  // namespace kvr::ai::plan
