// What the page may know of the AI runtime configuration: no key, only
// whether the chat key is set, the services' URLs and models and top k.
#pragma once

#include "cloud_ai_config/cloud_ai_config.h"

#include <nlohmann/json.hpp>

namespace kvr::ai {

// {embedding_base_url, embedding_model, llm_api_key_configured, llm_base_url,
// llm_model, top_k}: keys in ascending byte order.
nlohmann::ordered_json ai_config_summary_json(const cloud_ai_config::AiRuntimeConfigResponse& config);

}  // namespace kvr::ai
