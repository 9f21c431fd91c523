/*
 * Writes the log rows of finished answers, each as one INSERT with bound values and a fresh UUID
 * as its query_id. The intent writer first passes its slots through slots_json, so the six values
 * land in one text column. A failed INSERT ends in a warning, and the caller carries on with its
 * answer.
 */
#include "ai/rag_engine/query_log.h"

#include "logger/logger.h"
#include "util/crypto.h"
#include "util/json_reader.h"
#include "util/sqlite.h"

namespace kvr::ai::rag_engine {

// Names and values are paired by index alone, so kNames must keep the order in which
// intent_log_entry fills the array. With only the third slot set to X the text holds "city":"X"
// and null for the other five keys.
std::string slots_json(const std::array<std::optional<std::string>, 6>& slots) {
  static constexpr std::array<std::string_view, 6> kNames = {"time", "ticket_type", "city",
                                                              "amount", "status", "dimension"};
  std::string out = "{";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) out += ',';
    util::json::write_string(out, kNames[i]);
    out += ':';
    if (slots[i]) util::json::write_string(out, *slots[i]);
    else out += "null";
  }
  out += '}';
  return out;
}

void record_rag_intent_log(util::sqlite::Connection& db, std::string_view query_text, const IntentLogEntry& intent,
                           std::string_view response_text, std::uint64_t query_time_ms) {
  auto r = db.execute(
      "INSERT INTO intent_query_log (query_id, query_text, scene_tag, confidence, slots_json, response_text, "
      "query_time_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      util::uuid_v4(), query_text, intent.scene_tag, static_cast<double>(intent.confidence), slots_json(intent.slots),
      response_text, static_cast<std::int64_t>(query_time_ms));
  if (!r) logger::warn("[RAG] 意图日志记录失败: " + r.error());
}

void record_rag_query_log(util::sqlite::Connection& db, std::string_view query_text, std::string_view response_text,
                          std::uint64_t query_time_ms) {
  auto r = db.execute(
      "INSERT INTO rag_query_log (query_id, query_text, response_text, sources_json, query_time_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      util::uuid_v4(), query_text, response_text, "[]", static_cast<std::int64_t>(query_time_ms));
  if (!r) logger::warn("[RAG] 日志记录失败: " + r.error());
}

}  // namespace kvr::ai::rag_engine
