/*
 * Renders an aligned question as JSON text, shortens a plan to a fingerprint and logs a plan that
 * has run. The logging step ties the others together: it takes an excerpt from the answer,
 * serialises envelope and plan, inserts one row, then stores trip references under that row's id.
 * An error returned by either write becomes a warning, and the answer still goes back to the
 * caller.
 */
#include "ai/plan/envelope.h"

#include "db/trip_references.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace json = kvr::util::json;

namespace {

constexpr std::size_t kFingerprintBytes = 96;
constexpr std::size_t kExcerptChars = 200;

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  // `i` is a byte offset that decode moves past one code point per call, while `k` counts
  // characters, so the cut never lands inside a character.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) util::utf8::decode(text, i);
  return std::string(text.substr(0, i));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A start in the future counts as 0, which also keeps the unsigned cast in
  // record_intent_query_log from wrapping.
  if (start > now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

}  // namespace

std::string envelope_json_text(const PlanEnvelope& envelope) { return json::compact(json::to_json(envelope)); }

std::string plan_fingerprint(const QueryPlan& plan) {
  const std::string text = plan_json_text(plan);
  if (text.size() <= kFingerprintBytes) return text;
  // Never cut a character in two: back up to the start of the one at the cut.
  std::size_t cut = kFingerprintBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // With 250 bytes and a three-byte character at 94 to 96, the cut moves from 96 to 94 and the
  // text ends in "…(250b)".
  return fmt::format("{}…({}b)", std::string_view(text).substr(0, cut), text.size());
}

nlohmann::json record_intent_query_log(util::sqlite::Connection& conn, nlohmann::json answer,
                                       std::string_view question, const PlanEnvelope& envelope,
                                       const QueryPlan& plan, std::chrono::steady_clock::time_point start) {
  std::string excerpt;
  if (answer.is_object()) {
    auto it = answer.find("content");
    if (it != answer.end() && it->is_string()) excerpt = first_chars(it->get_ref<const std::string&>(), kExcerptChars);
  }
  // Taken before the insert, so the logged time leaves out the writes; the answer's own figure is
  // measured again afterwards and can be larger.
  const std::int64_t took = elapsed_ms(start);
  const std::string query_id = util::uuid_v4();
  // A missing confidence is stored as 0.0, the same as a real zero.
  const double confidence = envelope.confidence.value_or(0.0);
  const std::string envelope_text = envelope_json_text(envelope);
  const std::string fingerprint = plan_fingerprint(plan);
  const std::string metrics = string_list_json_text(plan.metrics);
  const std::string range = date_range_json_text(plan.time.absolute_range);

  auto inserted = conn.execute(
      "INSERT INTO intent_query_log (query_id, query_text, scene_tag, confidence, slots_json, response_text, "
      "query_time_ms, plan_fingerprint, metric_ids_json, effective_time_range_json) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10)",
      query_id, question, std::string_view("insight_plan"), confidence, envelope_text, excerpt, took, fingerprint,
      metrics, range);
  if (!inserted) logger::warn(fmt::format("[InsightPlan] intent_query_log 写入失败: {}", inserted.error()));
  // The trips the logged plan names stay stored while the entry is kept.
  if (inserted)
    if (auto r = db::record_trip_references(conn, db::trip_reference_holder("intent_query_log", query_id),
                                            {envelope_text, fingerprint, excerpt});
        !r)
      logger::warn(fmt::format("[InsightPlan] 行程引用写入失败: {}", r.error()));

  if (answer.is_object()) {
    answer["query_time_ms"] = static_cast<std::uint64_t>(elapsed_ms(start));
    answer["query_plan"] = plan_json_value(plan);
  }
  return answer;
}

}  // namespace kvr::ai::plan
