// The settings that steer one insight question: the AI configuration and the
// three insight settings of ai_config, read afresh for every question.
#pragma once

#include "ai/ai_config.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::db {
class DatabaseManager;
}
namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::plan {

struct InsightConfig {
  AiConfig ai;
  double clarify_threshold = 0.72;
  bool use_llm_plan_extract = false;
  double llm_plan_draft_weight = 0.85;  // kept within 0.1 to 1.0
};

// Runs on a blocking worker; takes the shared connection's lock itself (a
// poisoned lock is taken over) and holds it for the whole read, without a
// transaction. Unreadable or missing settings give their defaults, so the
// error side is never produced today.
std::expected<InsightConfig, std::string> load_insight_config(db::DatabaseManager& database);

// The same read on an already locked connection.
InsightConfig read_insight_config(util::sqlite::Connection& conn);

// How the threshold and weight texts read: optional sign, then a decimal
// number (".5" and "5." included, optional exponent) or inf / infinity / nan
// in any letter case; nothing else (no blanks, no hex, no lone ".").
std::optional<double> parse_insight_setting_number(std::string_view text);

}  // namespace kvr::ai::plan
