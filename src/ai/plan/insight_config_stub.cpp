// Placeholder body until the insight settings reader lands; deleted then.
#include "ai/plan/insight_config.h"

namespace kvr::ai::plan {

std::expected<InsightConfig, std::string> load_insight_config(db::DatabaseManager&) { return InsightConfig{}; }

}  // namespace kvr::ai::plan
