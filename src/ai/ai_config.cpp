/*
 * Gives each AI flow its own copy of the configuration and reads the one setting kept in the local
 * table. load_ai_config starts from the cached cloud configuration or, without one, from defaults
 * built on the current API root. Only in the second case does it look up the stored top_k, through
 * get_value and then parse_top_k. Failures on that path are dropped, so the default stands.
 */
#include "ai/ai_config.h"

#include "logger/redact.h"

#include "cloud_ai_config/cloud_ai_config.h"
#include "util/sqlite.h"

#include <charconv>
#include <limits>

namespace kvr::ai {

util::Setting<std::string>& llm_api_root_setting() {
  static util::Setting<std::string> root{std::string("https://api.siliconflow.cn/v1/")};
  return root;
}

AiConfig default_ai_config() {
  // The paths are appended directly, so the root must end with a slash.
  const std::string root = llm_api_root_setting().get();
  AiConfig c;
  c.llm_base_url = root + "chat/completions";
  c.llm_model = "Pro/deepseek-ai/DeepSeek-V3.2";
  c.embedding_base_url = root + "embeddings";
  c.embedding_model = "BAAI/bge-m3";
  c.top_k = 20;
  return c;
}

std::expected<std::optional<std::string>, std::string> get_value(util::sqlite::Connection& db, std::string_view key) {
  auto st = db.prepare("SELECT config_value FROM ai_config WHERE config_key = ?1");
  if (!st) return std::unexpected("Failed to prepare get_value query: " + st.error());
  const auto fail = [&](const std::string& cause) {
    return std::unexpected("Failed to get config value for '" + std::string(key) + "': " + cause);
  };
  if (auto b = st->bind(1, key); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  // A row that holds NULL is an error, whereas a missing row is a successful empty result.
  if (st->is_null(0)) return fail("Invalid column type Null at index: 0, name: config_value");
  return st->column_text(0);
}

std::optional<AiConfig> ai_runtime_config_snapshot() { return cloud_ai_config::ai_runtime_config_snapshot(); }

std::optional<std::int32_t> parse_top_k(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign, like an empty text, leaves no digits and gives none.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read with the sign so that the lowest value (-2147483648) fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int32_t value = 0;
  // from_chars takes a minus but no plus, so only the minus was put back: "+20" is read as "20".
  // "2147483648" is one past the range and gives none.
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::string mask_key(std::string text, std::string_view key) { return logger::mask_known_secrets(std::move(text), {key}); }

AiConfig load_ai_config(util::sqlite::Connection& db) {
  auto cached = ai_runtime_config_snapshot();
  AiConfig config = cached ? *cached : default_ai_config();
  // The cache is consulted again: while a cloud configuration is cached, its
  // top_k wins over the stored preference.
  if (ai_runtime_config_snapshot()) return config;
  // No row, a failed query or a text such as "20.5" all leave the default of 20.
  if (auto stored = get_value(db, "top_k"); stored && *stored) {
    if (auto k = parse_top_k(**stored)) config.top_k = *k;
  }
  return config;
}

}  // namespace kvr::ai
