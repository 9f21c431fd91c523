// The generating stage of an insight question: the executed plan's answer
// reaches the page as the template text in one piece, as a hybrid narrative
// with template tables, or as a model answer streamed piece by piece. Every
// failure of the model ends in the template text, so the page always gets an
// answer and exactly one "rag-stream-done".
#include "ai/plan/insight_dispatch_stages.h"

#include "ai/llm_client/llm_client.h"
#include "ai/plan/dispatch_helpers.h"
#include "ai/query/word_tests.h"
#include "ai/trip_cluster/home_city.h"
#include "cloud_session/cloud_session.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

const std::string* string_member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void send_done(const lib::AppHandlePtr& app, const nlohmann::json& response, std::uint64_t query_time_ms) {
  if (app) app->emit(insight::kDoneEvent, insight::build_stream_done_payload(nlohmann::ordered_json(response), query_time_ms));
}

// The answer without the model: with streaming, its text in one piece and the
// closing event; without, nothing.
nlohmann::json non_model_end(PresentRequest& r, insight::InsightTiming& own) {
  if (r.emit_stream_chunks) {
    own.phase("present_non_llm");
    insight::emit_non_llm_answer_once(r.app, nlohmann::ordered_json(r.response), r.query_time_ms,
                                      r.dispatch_timing.get());
    own.finish("present_non_llm");
  } else {
    own.finish("present_no_stream");
  }
  return std::move(r.response);
}

bool is_hotel_compliance_answer(const nlohmann::json& response) {
  auto structured = response.find("structured");
  if (structured == response.end()) return false;
  const std::string* check = string_member(*structured, "compliance_check");
  return check && (*check == "hotel_no_folio" || *check == "hotel_no_invoice");
}

nlohmann::json model_route(PresentRequest& r, const std::string& type, insight::InsightTiming& own) {
  llm_client::LlmClient client(r.ai);
  client.set_cancel_check(r.cancelled);
  const std::string context_info = build_context_info(type, r.response);
  const std::string_view system_prompt = select_system_prompt(type);
  logger::info(fmt::format("[InsightDispatch] context_info length={}", context_info.size()));
  if (util::text::trim(context_info).empty()) {
    logger::info("[InsightDispatch] context is empty, skip LLM");
    return non_model_end(r, own);
  }
  const std::string user_message =
      build_user_message(type, trip_cluster::load_home_city_context_line(), r.question, context_info);
  logger::info(fmt::format("[InsightDispatch] emit_stream_chunks={}", r.emit_stream_chunks ? "true" : "false"));
  if (!r.emit_stream_chunks) return non_model_end(r, own);

  logger::info("[InsightDispatch] 开始调用 LLM 生成自然语言回答");
  own.phase("present_llm_start");
  const auto on_piece = [&](std::string_view piece) {
    if (piece.empty()) return;
    own.first_chunk("present_llm_sse");
    if (r.dispatch_timing) r.dispatch_timing->first_chunk("present_llm_sse");
    insight::emit_rag_stream_chunk(r.app, piece);
  };
  auto reply = r.history.empty()
                   ? client.chat_stream(system_prompt, user_message, on_piece)
                   : client.chat_with_messages_stream(build_chat_messages(system_prompt, r.history, user_message),
                                                      on_piece);
  // A cancelled question sends nothing more (no fallback text): its done
  // event went out with the cancel.
  const bool cancelled = r.cancelled && r.cancelled();
  if (cancelled) {
    own.finish("present_llm_cancelled");
  } else if (reply) {
    own.phase("present_llm_done");
    logger::info("[InsightDispatch] LLM 调用成功");
  } else {
    own.phase("present_llm_error");
    logger::info("[InsightDispatch] LLM 调用失败: " + redact_service_error(reply.error(), &r.ai));
    if (const std::string* content = string_member(r.response, "content")) {
      own.first_chunk("present_fallback_content");
      if (r.dispatch_timing) r.dispatch_timing->first_chunk("present_fallback_content");
      insight::emit_rag_stream_chunk(r.app, *content);
    }
  }
  if (!cancelled) {
    send_done(r.app, r.response, r.query_time_ms);
    own.finish("present_llm_stream");
  }
  // The model's text reached the page as pieces; the answer keeps none of it.
  nlohmann::json out = std::move(r.response);
  if (out.is_object()) out["content"] = "";
  return out;
}

}  // namespace

std::string redact_service_error(std::string_view text, const AiConfig* ai) {
  std::string out(text);
  if (ai) {
    out = mask_key(std::move(out), ai->llm_api_key);
    out = mask_key(std::move(out), ai->embedding_api_key);
  }
  if (auto cloud = cloud_session::cloud_session_api_credentials(); cloud)
    out = mask_key(std::move(out), cloud->access_token);
  out = logger::redact_secrets(out);
  // Bare keys echoed by a service in its error body ("sk-...").
  static const util::Regex kKeyLike("模型服务密钥", R"(\b(?:sk|ak|pk|rk)-[A-Za-z0-9_\-]{8,})");
  return kKeyLike.replace_all(out, "***");
}

std::expected<nlohmann::json, std::string> insight_present(PresentRequest r) {
  auto own = insight::InsightTiming::start("insight_present");
  const std::string* type_text = string_member(r.response, "type");
  if (!type_text) {
    logger::info("[InsightDispatch] type is None, skip LLM");
    return non_model_end(r, *own);
  }
  const std::string type = *type_text;
  logger::info("[InsightDispatch] response_type=" + type);
  if (type == "tickets" || type == "timeline") {
    const auto condition = query::detect_folio_invoice_condition(r.question);
    if (condition.has_value() || is_hotel_compliance_answer(r.response)) {
      logger::info(fmt::format("[InsightDispatch] tickets 合规模板（跳过 LLM 混合流式） query_len={}",
                               r.question.size()));
      own->phase("template_only");
      insight::emit_non_llm_answer_once(r.app, nlohmann::ordered_json(r.response), r.query_time_ms,
                                        r.dispatch_timing.get());
      own->finish("template_only");
      return std::move(r.response);
    }
    logger::info(fmt::format("[InsightDispatch] {} 混合流式（LLM 叙述 + 模板表格）", type));
    own->phase("route_hybrid");
    return insight_hybrid_present(std::move(r));
  }
  if (type == "clarification" || type == "explain_metric") {
    logger::info(fmt::format("[InsightDispatch] response_type is {}, skip LLM", type));
    return non_model_end(r, *own);
  }
  return model_route(r, type, *own);
}

}  // namespace kvr::ai::plan
