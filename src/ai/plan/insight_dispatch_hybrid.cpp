// Trip reviews and ticket lists: the model writes only the narrative, which
// streams to the page as it comes; the detail tables are rendered from the
// executed plan's payload and attached afterwards, so no figure in a table
// depends on the model. Without material, or when the model fails or says
// nothing, the template narrative streams line by line instead.
#include "ai/plan/insight_dispatch_stages.h"

#include "ai/insight/answer_material.h"
#include "ai/llm_client/llm_client.h"
#include "ai/plan/dispatch_helpers.h"
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/plan/structured_payload.h"
#include "ai/plan/timeline_read.h"
#include "ai/trip_cluster/home_city.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// Returns an empty list when the answer is no object, has no "clusters" or does not deserialize,
// so callers never handle an error. It is called twice for a timeline: for the detail table and
// again for finalize_trip_review.
std::vector<TimelineItem> read_trips(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("clusters");
  if (it == answer.end()) return {};
  auto trips = deserialize_timeline_items(*it);
  return trips ? std::move(*trips) : std::vector<TimelineItem>{};
}

// A tickets answer without a readable "structured" member still reaches the renderer, with a
// default payload. The total count is handed over separately from the listed rows. Types other
// than the two give an empty string, which later means that nothing is attached.
std::string detail_tables(const std::string& type, const nlohmann::json& answer) {
  if (type == "timeline") return presentation::render_trip_detail_table(read_trips(answer));
  if (type == "tickets") {
    TicketsStructured payload;
    if (answer.is_object())
      if (auto it = answer.find("structured"); it != answer.end())
        if (auto read = TicketsStructured::deserialize(*it)) payload = std::move(*read);
    return presentation::render_ticket_detail_table(payload.tickets, payload.total_count);
  }
  return {};
}

// The pointer refers into the answer itself, so it holds only until that member is changed or the
// answer is moved away. Null stands for a missing or non-string "content".
const std::string* content_text(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("content");
  return it != answer.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void send_done(const lib::AppHandlePtr& app, const nlohmann::ordered_json& answer, std::uint64_t query_time_ms) {
  if (app) app->emit(insight::kDoneEvent, insight::build_stream_done_payload(answer, query_time_ms));
}

}  // namespace

nlohmann::json insight_hybrid_present(PresentRequest r) {
  auto own = insight::InsightTiming::start("insight_hybrid_present");
  // An answer that is no object, or has no text under "type", gets an empty type and leaves at the
  // early return below with its content unchanged.
  const std::string type = [&] {
    if (!r.response.is_object()) return std::string();
    auto it = r.response.find("type");
    return it != r.response.end() && it->is_string() ? it->get<std::string>() : std::string();
  }();
  // The material and stream helpers read the ordered form of the answer.
  const nlohmann::ordered_json ordered(r.response);
  const std::string template_narrative = insight::strip_detail_sections_from_content(ordered, type);
  const std::string tables = detail_tables(type, r.response);
  // This exit sends no event at all. Past it the type is one of the two, so the response is known
  // to be an object, which the write to "content" at the end relies on.
  if (!r.emit_stream_chunks || (type != "tickets" && type != "timeline")) return std::move(r.response);

  const std::string material = type == "tickets" ? insight::build_ticket_list_material(ordered)
                                                 : insight::build_trip_overview_material(ordered);
  const llm_client::CancelCheck& cancelled = r.cancelled;

  // Material of whitespace alone counts as none. This branch ends before a model client is built,
  // and the returned "content" stays as it was.
  if (util::text::trim(material).empty()) {
    logger::info("[InsightDispatch] hybrid context empty, narrative-only stream (tables via structured cards)");
    own->phase("template_only");
    if (const std::string* content = content_text(r.response)) {
      // A template narrative that is blank once the detail sections are stripped gives way to the
      // full content, so the stream is not left without text.
      const std::string& text = util::text::trim(template_narrative).empty() ? *content : template_narrative;
      template_line_stream(r.app, text, cancelled, r.dispatch_timing.get());
      send_done(r.app, ordered, r.query_time_ms);
    } else {
      insight::emit_non_llm_answer_once(r.app, ordered, r.query_time_ms, r.dispatch_timing.get());
    }
    own->finish("template_only");
    return std::move(r.response);
  }

  const std::string_view system_prompt = hybrid_system_prompt(type);
  const std::string user_prompt =
      build_hybrid_user_prompt(trip_cluster::load_home_city_context_line(), r.question, material);
  llm_client::LlmClient client(r.ai);
  client.set_cancel_check(cancelled);
  logger::info(fmt::format("[InsightDispatch] hybrid LLM stream start ({})", type));
  own->phase("hybrid_llm_start");
  // Timing marks are set before the piece is sent. The dispatch timing may be null, while this
  // function's own timing is always there.
  const auto on_piece = [&](std::string_view piece) {
    own->first_chunk("hybrid_llm_sse");
    if (r.dispatch_timing) r.dispatch_timing->first_chunk("hybrid_llm_sse");
    insight::emit_rag_stream_chunk(r.app, piece);
  };
  auto reply = r.history.empty()
                   ? client.chat_stream(system_prompt, user_prompt, on_piece, cancelled)
                   : client.chat_with_messages_stream(build_chat_messages(system_prompt, r.history, user_prompt),
                                                      on_piece, cancelled);
  own->phase(reply ? "hybrid_llm_done" : "hybrid_llm_error");
  // Tested before the reply is looked at, so a cancel wins over both a finished answer and an
  // error. The phase above is still recorded for a cancelled run.
  if (cancelled && cancelled()) {
    // A cancelled question sends nothing more (no template narrative): its
    // done event went out with the cancel.
    own->finish("hybrid_llm_cancelled");
    return std::move(r.response);
  }

  std::string narrative;
  bool fall_back = true;
  // A reply of whitespace alone is treated like a failed call and leaves fall_back set.
  if (reply && !util::text::trim(reply->content).empty()) {
    narrative = std::string(util::text::trim(reply->content));
    fall_back = false;
  } else if (reply) {
    logger::info("[InsightDispatch] hybrid LLM returned empty, use template narrative");
  } else {
    logger::info("[InsightDispatch] hybrid LLM failed: " + redact_service_error(reply.error(), &r.ai));
  }
  if (fall_back) {
    if (!template_narrative.empty()) {
      own->phase("hybrid_narrative_seed_stream");
      template_line_stream(r.app, template_narrative, cancelled, r.dispatch_timing.get());
      narrative = template_narrative;
    } else if (const std::string* content = content_text(r.response)) {
      narrative = *content;  // not streamed: the page already has what it will get
    }
  }

  narrative = std::string(util::text::trim(narrative));
  if (type == "timeline") {
    // The finalized review goes only into the returned "content"; the pieces already streamed are
    // not sent again. The template narrative and the trips are passed along whether the model or
    // the fallback supplied the text.
    narrative = finalize_trip_review(narrative, template_narrative, read_trips(r.response));
    own->phase("hybrid_timeline_finalized");
  }
  std::string final_text = narrative;
  const std::string_view trimmed_tables = util::text::trim(tables);
  if (!trimmed_tables.empty()) {
    own->phase("hybrid_tables_attach_only");
    const std::string_view body = util::text::trim_end(narrative);
    // One blank line separates the narrative from the tables: "A" and "T" give "A", an empty line,
    // then "T". With an empty narrative the tables stand alone, without leading line breaks.
    final_text = body.empty() ? std::string(trimmed_tables) : fmt::format("{}\n\n{}", body, trimmed_tables);
  }
  // The event is built from the ordered copy taken at the start, so it carries the answer as it
  // was before "content" is replaced below.
  send_done(r.app, ordered, r.query_time_ms);
  own->finish("hybrid_ok");
  r.response["content"] = std::move(final_text);
  return std::move(r.response);
}

}  // namespace kvr::ai::plan
