// The AI configuration in memory: which chat and embedding endpoints, models
// and keys to use and how many items a retrieval takes. Its source is the
// cloud runtime configuration (cloud_ai_config); without one, the built-in
// defaults with empty keys. Only top_k is kept locally, in `ai_config`. Every
// holder owns its own copy; a change reaches the next flow, never a running one.
#pragma once

#include "util/setting.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai {

struct AiConfig {
  std::string llm_api_key;
  std::string llm_base_url;  // complete chat-completions URL, posted to unchanged
  std::string llm_model;
  std::string embedding_api_key;
  std::string embedding_base_url;  // complete embeddings URL, posted to unchanged
  std::string embedding_model;
  std::int32_t top_k = 20;
  bool operator==(const AiConfig&) const = default;
};

// The hosted model service's OpenAI-compatible API root ("https://.../v1/"),
// from which the default endpoints are made. Tests point it at a fake.
util::Setting<std::string>& llm_api_root_setting();

// Empty keys, <root>chat/completions, <root>embeddings,
// "Pro/deepseek-ai/DeepSeek-V3.2", "BAAI/bge-m3", top_k 20.
AiConfig default_ai_config();

// One value of `ai_config` by key: none when there is no row.
std::expected<std::optional<std::string>, std::string> get_value(util::sqlite::Connection& db, std::string_view key);

// A copy of the cached cloud configuration; none before the first fetch.
std::optional<AiConfig> ai_runtime_config_snapshot();

// The cloud configuration when one is cached (its top_k wins), otherwise the
// defaults with the stored "top_k" when that is a valid 32-bit integer text.
// Never fails.
AiConfig load_ai_config(util::sqlite::Connection& db);

// `text` with every occurrence of `key` replaced by "***": a service may echo
// the key it refused, and a key must never reach a log line or an error text.
std::string mask_key(std::string text, std::string_view key);

// The stored-top_k text rule: an optional sign, at least one ASCII digit,
// nothing else, within the signed 32-bit range.
std::optional<std::int32_t> parse_top_k(std::string_view text);

}  // namespace kvr::ai
