/*
 * Answers a question by trying fixed queries and model-written SQL in turn. The model's statements
 * are checked as text, then run on a guarded connection under the engine's limits. When their
 * aggregate holds no value, a keyword search over trip activities follows, and after that a lookup
 * of the last visit to a place. The row count steers these steps, and a result of only NULLs
 * counts as zero.
 */
#include "ai/data_retrieval/engine.h"

#include "ai/data_retrieval/question_keywords.h"
#include "ai/data_retrieval/ticket_queries.h"
#include "ai/llm_client/llm_client.h"
#include "ai/nl2sql/result_reader.h"
#include "ai/nl2sql/schema_prompt.h"
#include "ai/nl2sql/sql_safety.h"
#include "ai/plan/dw_visit.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cmath>

namespace kvr::ai::data_retrieval {

std::string_view kind_name(RetrievalKind kind) {
  switch (kind) {
    case RetrievalKind::Exact: return "Exact";
    case RetrievalKind::Aggregate: return "Aggregate";
    case RetrievalKind::Vector: return "Vector";
  }
  return "Exact";
}

namespace {

constexpr const char* kTag = "[DataRetrievalEngine] ";

void info(std::string_view m) { logger::info(std::string(kTag) + std::string(m)); }
void warn(std::string_view m) { logger::warn(std::string(kTag) + std::string(m)); }

// Starting from an explicit array makes an empty row list come out as [] and not as null.
nlohmann::json rows_array(std::vector<nlohmann::json> rows) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// An aggregate over no matching rows gives one row of NULLs (MAX(...) of
// nothing): that is no answer, so the next step is tried.
bool only_null_rows(const nlohmann::json& rows) {
  // An empty list also gives true, as there is no value to find.
  for (const auto& row : rows)
    for (const auto& [key, value] : row.items())
      if (!value.is_null()) return false;
  return true;
}

// A single value anywhere makes all rows count: [{"a":null}] gives 0, while [{"a":null},{"a":3}]
// gives 2.
std::uint64_t answer_count(const nlohmann::json& rows) { return only_null_rows(rows) ? 0 : rows.size(); }

}  // namespace

DataRetrievalEngine::DataRetrievalEngine(std::shared_ptr<const llm_client::LlmClient> client, nl2sql::GuardLimits limits)
    : client_(std::move(client)), limits_(std::move(limits)) {}

std::expected<RetrievalResult, std::string> DataRetrievalEngine::retrieve(Connection& conn, std::size_t scene,
                                                                          const RetrievalSlots& slots,
                                                                          std::string_view question) const {
  // Scenes 0 to 3 go to the per-type queries, 4 and up to the scene queries.
  auto fixed = [&] {
    return scene < kSingleTicketScenes ? retrieve_by_ticket_type(conn, slots) : retrieve_by_scene(conn, scene, slots);
  };
  if (slots.time && (slots.city || !slots.ticket_type.empty())) {
    info("条件已完整，直接使用传统检索");
    auto r = fixed();
    // Only an error leads to the next step; a successful search that found nothing is returned as
    // the answer.
    if (r) {
      info("传统检索成功");
      return r;
    }
    warn("传统检索失败，尝试NL2SQL: " + r.error());
  }
  if (client_) {
    info("尝试使用NL2SQL检索");
    auto r = retrieve_with_nl2sql(conn, question);
    if (r) {
      info("NL2SQL检索成功");
      return r;
    }
    warn("NL2SQL检索失败，回退到传统检索: " + r.error());
  }
  info("使用传统检索");
  // After a failed first step this runs the same fixed queries again, and their error is the one
  // the caller sees. Errors of the earlier steps are only logged.
  return fixed();
}

// With max_attempts of 0 or less no request is sent and the error carries an empty last reason.
std::expected<nl2sql::Nl2SqlResponse, std::string> generate_sql(const llm_client::LlmClient& client, Connection& conn,
                                                                std::string_view question, int max_attempts) {
  std::string last_error;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    const std::string schema = nl2sql::generate_schema_prompt(conn);
    const std::string system = nl2sql::build_nl2sql_system_prompt(schema, util::Clock::local_today());
    const std::string user = nl2sql::build_nl2sql_user_prompt(question);
    auto reply = client.chat_with_options(system, user, 0.3f, 1024);
    nl2sql::Nl2SqlResponse response;
    // The order of the branches matters: extract_reply_json fills response, which the text checks
    // then read. A rejected detail query discards the whole reply, even if its main statement
    // passed.
    if (!reply) {
      last_error = reply.error();
    } else if (auto bad = nl2sql::extract_reply_json(reply->content, response)) {
      last_error = *bad;
    } else if (!nl2sql::is_safe_sql(response.sql)) {
      last_error = "SQL安全检查失败：" + response.sql;
      logger::info(fmt::format("NL2SQL尝试{} SQL安全检查失败：{}", attempt, last_error));
      // Skips the general log line below, so that a failed attempt is logged once.
      continue;
    } else if (response.detail_sql && !nl2sql::is_safe_sql(*response.detail_sql)) {
      last_error = "明细SQL安全检查失败：" + *response.detail_sql;
      logger::info(fmt::format("NL2SQL尝试{} 明细SQL安全检查失败：{}", attempt, last_error));
      continue;
    } else {
      return response;
    }
    logger::info(fmt::format("NL2SQL尝试{} 失败：{}", attempt, last_error));
  }
  return std::unexpected(fmt::format("NL2SQL在{}次尝试后失败：{}", max_attempts, last_error));
}

TripActivityFallback query_trip_activity_fallback(nl2sql::GuardedConnection& guarded, std::string_view question,
                                                  const nl2sql::GuardLimits& limits) {
  TripActivityFallback out;
  const auto keywords = extract_question_keywords(question);
  // Without keywords the WHERE clause would be empty and the statement invalid.
  if (keywords.empty()) return out;
  // Every keyword is a bound LIKE pattern, never part of the text.
  std::string condition;
  std::vector<std::string> params;
  for (const auto& k : keywords) {
    // The number is taken before the push, so it matches the place the pattern gets. Two keywords
    // give ?1 three times and ?2 three times, but only two bound values.
    const int n = static_cast<int>(params.size()) + 1;
    if (!condition.empty()) condition += " OR ";
    condition += fmt::format("end_city LIKE ?{0} OR end_location LIKE ?{0} OR start_location LIKE ?{0}", n);
    params.push_back("%" + k + "%");
  }
  // The OR chain stands alone after WHERE. Another term joined with AND would need parentheses
  // around the chain, because AND binds tighter. The detail query uses the same condition and
  // parameters.
  const std::string aggregate = "SELECT MAX(activity_date) as last_visit_date FROM dwd_trip_activity WHERE " + condition;
  info("执行fallback聚合SQL: " + aggregate);
  auto agg = nl2sql::execute_generated_sql(guarded, aggregate, limits, params);
  if (!agg.success) {
    warn("fallback聚合SQL执行失败: " + util::debug_optional(agg.error));
    return out;
  }
  out.data = rows_array(std::move(*agg.data));
  // MAX without GROUP BY gives one row even when nothing matches, so the null test decides between
  // 0 and 1.
  out.count = answer_count(out.data);
  const std::string detail = "SELECT activity_date, activity_type, end_city, end_location, amount FROM "
                             "dwd_trip_activity WHERE " +
                             condition + " ORDER BY activity_date DESC LIMIT 100";
  info("执行fallback明细SQL: " + detail);
  auto rows = nl2sql::execute_generated_sql(guarded, detail, limits, params);
  if (!rows.success) {
    warn("fallback明细SQL执行失败: " + util::debug_optional(rows.error));
    // The aggregate found above is still returned; only the details stay unset.
    return out;
  }
  info(fmt::format("fallback明细查询返回 {} 条记录", rows.data->size()));
  out.details = rows_array(std::move(*rows.data));
  return out;
}

std::expected<RetrievalResult, std::string> DataRetrievalEngine::retrieve_with_nl2sql(Connection& conn,
                                                                                      std::string_view question) const {
  info("使用NL2SQL处理查询: " + std::string(question));
  if (!client_) return std::unexpected(std::string("NL2SQL引擎未初始化"));
  auto response = generate_sql(*client_, conn, question, 3);
  if (!response) return std::unexpected(response.error());
  info("生成的聚合SQL: " + response->sql);
  if (response->detail_sql) info("生成的明细SQL: " + *response->detail_sql);

  auto guarded = nl2sql::GuardedConnection::open_beside(conn);
  if (!guarded) return std::unexpected("SQL执行失败: " + util::debug_optional(guarded.error()));
  auto main = nl2sql::execute_generated_sql(*guarded, response->sql, limits_);
  if (!main.success) return std::unexpected("SQL执行失败: " + util::debug_optional(main.error));

  RetrievalResult result;
  result.kind = RetrievalKind::Aggregate;
  // Stays 1 however many attempts generate_sql needed.
  result.llm_sql_calls = 1;
  result.data = rows_array(std::move(*main.data));
  result.count = answer_count(result.data);
  // The detail query runs only when the aggregate found something, and its failure costs just the
  // details.
  if (result.count != 0) {
    if (response->detail_sql) {
      auto detail = nl2sql::execute_generated_sql(*guarded, *response->detail_sql, limits_);
      if (detail.success) {
        info(fmt::format("明细查询返回 {} 条记录", detail.data->size()));
        result.details = rows_array(std::move(*detail.data));
      } else {
        warn("明细SQL执行失败: " + util::debug_optional(detail.error));
      }
    }
  } else {
    info("NL2SQL返回空结果，尝试查询dwd_trip_activity表");
    auto fallback = query_trip_activity_fallback(*guarded, question, limits_);
    // Replaces the model's rows even when the fallback found nothing either.
    result.data = std::move(fallback.data);
    result.details = std::move(fallback.details);
    result.count = fallback.count;
  }

  // Tested anew instead of in the branch above, because the fallback may have raised the count.
  // The place named as destination goes before the first keyword.
  if (result.count == 0) {
    std::string keyword;
    if (auto place = destination_place(question)) {
      keyword = *place;
    } else if (auto words = extract_question_keywords(question); !words.empty()) {
      keyword = words.front();
    }
    keyword = std::string(util::text::trim(keyword));
    // With no usable keyword the empty result is still a success, so retrieve() does not go on to
    // the fixed queries.
    if (!keyword.empty()) {
      auto visit = plan::resolve_last_visit(conn, keyword, false);
      // A failed lookup, unlike a lookup without a visit, fails the whole call and so lets
      // retrieve() fall back to the fixed queries.
      if (!visit) return std::unexpected(visit.error().text());
      if (visit->visit) {
        const auto& v = *visit->visit;
        nlohmann::json detail = nlohmann::json::object();
        detail["activity_date"] = v.activity_date;
        detail["activity_type"] = v.activity_type;
        detail["end_city"] = v.end_city ? nlohmann::json(*v.end_city) : nullptr;
        detail["end_location"] = v.end_location ? nlohmann::json(*v.end_location) : nullptr;
        // JSON has no NaN or infinity, so such an amount becomes null like a missing one.
        detail["amount"] = v.amount && std::isfinite(*v.amount) ? nlohmann::json(*v.amount) : nullptr;
        // Same shape as the aggregate of the trip-activity fallback: one row with last_visit_date.
        result.data = nlohmann::json::array({nlohmann::json{{"last_visit_date", v.activity_date}}});
        result.details = nlohmann::json::array({std::move(detail)});
        result.count = 1;
        result.entity_followup_used = visit->entity_followup_used;
      }
    }
  }
  info(fmt::format("NL2SQL检索完成，返回 {} 条聚合记录", result.count));
  return result;
}

}  // namespace kvr::ai::data_retrieval
