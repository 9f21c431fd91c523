// Placeholder bodies until the retrieval question core lands; deleted then.
#include "lib/rag_query.h"

namespace kvr::lib {

std::expected<ai::query::RagQueryResponse, std::string> rag_query_inner(const AppHandlePtr&,
                                                                        const std::optional<ai::insight::InsightPhaseEmitter>&,
                                                                        RagQueryRequest, ai::insight::InsightTimingPtr, bool) {
  return std::unexpected(std::string("AI 服务暂不可用"));
}

nlohmann::json build_rag_sources_json(const std::vector<ai::query::RagSource>& sources) {
  // Starting from an explicit array makes an empty `sources` yield [], where a default-constructed
  // json would serialize as null.
  nlohmann::json out = nlohmann::json::array();
  // Every inner pair starts with a string key, so the braces become one object per source rather
  // than a nested array.
  for (const auto& s : sources)
    out.push_back({{"ticket_record_id", s.ticket_record_id}, {"ticket_type", s.ticket_type}, {"summary", s.summary}});
  return out;
}

}  // namespace kvr::lib
