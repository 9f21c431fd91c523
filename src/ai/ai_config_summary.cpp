/*
 * Turns a cloud configuration into the JSON object for the page, with no API key in it.
 */
#include "ai/ai_config_summary.h"

#include "util/text.h"

namespace kvr::ai {

nlohmann::ordered_json ai_config_summary_json(const cloud_ai_config::AiRuntimeConfigResponse& config) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so these assignments must stay sorted by name.
  o["embedding_base_url"] = config.embedding_base_url;
  o["embedding_model"] = config.embedding_model;
  // A key of whitespace alone counts as not configured.
  o["llm_api_key_configured"] = !util::text::trim(config.llm_api_key).empty();
  o["llm_base_url"] = config.llm_base_url;
  o["llm_model"] = config.llm_model;
  o["top_k"] = config.top_k;
  return o;
}

}  // namespace kvr::ai
