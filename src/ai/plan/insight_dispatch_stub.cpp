// Placeholder body until the insight dispatch lands; deleted then.
#include "ai/plan/insight_dispatch.h"

namespace kvr::ai::plan {

std::expected<nlohmann::json, std::string> insight_dispatch(InsightDispatchRequest) {
  return std::unexpected(std::string("AI 洞察尚未可用"));
}

}  // namespace kvr::ai::plan
