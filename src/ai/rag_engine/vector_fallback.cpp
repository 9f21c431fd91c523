/*
 * Answers a question from stored ticket embeddings, in a one-reply and a streamed form that share
 * prepare(). That step yields either a FixedOutcome, whose text is the answer, or a ModelPrompt
 * that still needs the language model. The forms differ after it: when the model fails, the first
 * lists the matched tickets from the database, while the second returns the error. Elapsed time is
 * taken before the log row is written, so the row and the reply carry the same figure.
 */
#include "ai/rag_engine/vector_fallback.h"

#include "ai/embedding/vector_store.h"
#include "ai/query/hotel_history.h"
#include "ai/query/scene_prompts.h"
#include "ai/rag_engine/context_text.h"
#include "ai/rag_engine/query_log.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

namespace kvr::ai::rag_engine {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

constexpr std::string_view kEmbeddingUnavailable =
    "抱歉，AI服务暂时不可用，无法处理您的查询。请稍后再试，或尝试重新配置AI服务。";
constexpr std::string_view kSearchUnavailable = "抱歉，AI服务暂时不可用，无法处理您的查询。请稍后再试。";
constexpr std::string_view kNoMatch = "基于现有票据，没有找到与您的查询相关的记录。";
constexpr std::string_view kListingHeader = "⚠️ 由于服务暂时不可用，以下是基于票据数据的检索结果：\n\n";
constexpr std::string_view kListingTitle = "**相关票据列表：**\n\n";
constexpr std::string_view kListingTip =
    "\n💡 提示：当前AI服务暂时不可用，以上为票据数据的直接展示。请稍后再试以获取AI分析结果。";
constexpr std::string_view kListingEmpty = "未找到相关票据信息。";

// The general analysis assistant's prompt.
constexpr int kGeneralPromptKind = 4;

// An answer fixed before the model is asked, with its stream labels.
struct FixedOutcome {
  std::string text;
  // Both labels are views and outlive prepare(), so they must point at string literals, not at
  // text built there.
  std::string_view first_chunk_source;
  std::string_view finish_outcome;
  // Set only for the no-match text; the embedding and search failures and the hotel answer leave
  // no row.
  bool logged = false;  // writes a rag_query_log row
};

// The prompts made from the kept hits.
struct ModelPrompt {
  std::vector<std::string> ticket_ids;  // kept hits, best first, one per ticket
  std::string system_prompt;
  std::string user_prompt;
};

using Prepared = std::variant<FixedOutcome, ModelPrompt>;

// Steps shared by both forms: embed, search, filter, one hit per ticket, prompts.
// `tag` is the warnings' prefix; `ctx` (stream only) receives the timing marks.
Prepared prepare(const RagQueryRequest& request, const RagEngine& engine, util::sqlite::Connection& conn,
                 std::string_view tag, const StreamContext* ctx) {
  auto vector = engine.embedding.embed(request.query);
  if (!vector) {
    // This lookup takes the question text and the database and needs no vector, so some hotel
    // questions still get an answer when embedding fails. Only if it has none does the fixed
    // apology go out.
    if (auto hotel = query::answer_hotel_history_question(conn, request.query))
      return FixedOutcome{std::move(*hotel), "vector_embed_hotel_sql", "embed_hotel_sql"};
    logger::warn(fmt::format("{} Embedding失败，使用兜底回复: {}", tag, vector.error()));
    return FixedOutcome{std::string(kEmbeddingUnavailable), "vector_embed_error", "embed_error"};
  }
  if (ctx) ctx->timing->phase("vector_embed");
  // A top_k of 0 or below still asks for one hit.
  const std::size_t k = engine.config.top_k >= 2 ? static_cast<std::size_t>(engine.config.top_k) : 1;
  auto hits = embedding::VectorStore::search(conn, *vector, k);
  if (!hits) {
    logger::warn(fmt::format("{} 向量检索失败，使用兜底回复: {}", tag, hits.error()));
    return FixedOutcome{std::string(kSearchUnavailable), "vector_search_error", "search_error"};
  }
  if (ctx) ctx->timing->phase_with_detail("vector_search", fmt::format("hits={}", hits->size()));

  // The filter runs after the search has already cut the hits to k. With k = 5 and two hits from
  // wanted tickets, two remain and no further ones are fetched. A list that is present but empty
  // removes every hit, while an absent list removes none.
  if (request.ticket_ids) {
    const std::unordered_set<std::string> wanted(request.ticket_ids->begin(), request.ticket_ids->end());
    std::erase_if(*hits, [&](const embedding::SearchResult& h) { return !wanted.contains(h.ticket_record_id); });
  }
  std::unordered_set<std::string> seen;
  std::vector<ContextPair> pairs;
  ModelPrompt prompt;
  for (auto& h : *hits) {
    if (!seen.insert(h.ticket_record_id).second) continue;  // a later, lower-scoring chunk of the same ticket
    // The id is copied here because the next line moves it out of the hit; the copies serve the
    // listing, the pairs serve the prompt.
    prompt.ticket_ids.push_back(h.ticket_record_id);
    pairs.emplace_back(std::move(h.ticket_record_id), std::move(h.chunk_text));
  }
  // Reached both when the search found nothing and when the ticket filter removed all hits; the
  // model is not asked without context.
  if (pairs.empty()) return FixedOutcome{std::string(kNoMatch), "vector_empty", "vector_empty", true};
  prompt.system_prompt = query::scene_prompt_text(kGeneralPromptKind);
  prompt.user_prompt = build_vector_context(request.query, pairs);
  return prompt;
}

// The matched tickets as a plain list, when the model cannot answer. Any
// statement failure drops the rows read so far.
std::string degraded_listing(util::sqlite::Connection& conn, const std::vector<std::string>& ticket_ids) {
  struct Row {
    std::string name, type;
    std::optional<std::string> created_at;
  };
  std::vector<Row> rows;
  auto read_rows = [&]() -> bool {
    auto st = conn.prepare(
        "SELECT ticket_record_id, ticket_name, ticket_type, created_at \n"
        "                 FROM archive_tickets \n"
        "                 WHERE ticket_record_id = ?1");
    if (!st) return false;
    for (const auto& id : ticket_ids) {
      // One prepared statement serves all ids; SQLite refuses new bindings on a statement that has
      // been stepped and not reset.
      st->reset();
      if (!st->bind(1, id)) return false;
      auto more = st->step();
      if (!more) return false;
      // An id without a row is merely skipped, unlike an error or a null name or type, which fails
      // the whole read.
      if (!*more) continue;
      if (st->is_null(1) || st->is_null(2)) return false;
      rows.push_back({st->column_text_or_empty(1), st->column_text_or_empty(2), st->column_text(3)});
    }
    return true;
  };
  if (!read_rows()) rows.clear();

  std::string out(kListingHeader);
  // This ending carries neither the list title nor the closing tip.
  if (rows.empty()) {
    out += kListingEmpty;
    return out;
  }
  out += kListingTitle;
  // Numbers count the rows found, not the ids asked for: if the second of three tickets has no
  // row, the third is listed as 2.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The lookup reads no amount, so every row shows it as unknown.
    out += fmt::format("{}. **{}**\n   - 类型：{}\n   - 日期：{}\n   - 金额：未知\n\n", i + 1, rows[i].name, rows[i].type,
                       rows[i].created_at.value_or("未知"));
  }
  out += kListingTip;
  return out;
}

}  // namespace

void rag_emit_chunk(const StreamContext& ctx, std::string_view text) {
  // Once the user cancels, nothing more reaches the page; the model client
  // may still hand over the piece it read just before it saw the flag.
  if (ctx.cancelled && ctx.cancelled()) return;
  if (ctx.timing) ctx.timing->first_chunk("rag_emit_chunk");
  if (ctx.caller_timing) ctx.caller_timing->first_chunk("rag_emit_chunk");
  insight::emit_rag_stream_chunk(ctx.app, text);
}

RagQueryResponse vector_fallback(const RagQueryRequest& request, SteadyPoint start, const RagEngine& engine,
                                 util::sqlite::Connection& conn) {
  // No stream context is passed, so prepare() sets no timing marks in this form.
  Prepared prepared = prepare(request, engine, conn, "[RAG]", nullptr);
  if (auto* fixed = std::get_if<FixedOutcome>(&prepared)) {
    const std::uint64_t ms = elapsed_ms(start);
    if (fixed->logged) record_rag_query_log(conn, request.query, fixed->text, ms);
    return {std::move(fixed->text), {}, ms};
  }
  // prepare() returns one of two alternatives and the other was handled above, so this get cannot
  // throw.
  const auto& prompt = std::get<ModelPrompt>(prepared);
  auto reply = engine.llm.chat(prompt.system_prompt, prompt.user_prompt);
  std::string answer;
  if (reply) {
    answer = std::move(reply->content);
  } else {
    logger::warn("[RAG] LLM fallback failed: " + reply.error());
    // The listing takes the place of the model's answer from here on, and is logged and returned
    // just like one.
    answer = degraded_listing(conn, prompt.ticket_ids);
  }
  const std::uint64_t ms = elapsed_ms(start);
  record_rag_query_log(conn, request.query, answer, ms);
  return {std::move(answer), {}, ms};
}

std::expected<RagQueryResponse, std::string> vector_fallback_stream(const RagQueryRequest& request, SteadyPoint start,
                                                                    const RagEngine& engine,
                                                                    util::sqlite::Connection& conn,
                                                                    const StreamContext& ctx) {
  logger::info("[RAG Stream] 使用向量检索fallback");
  ctx.timing->phase("vector_fallback_start");
  // Skipped when the caller has already announced the phase, so the page does not get "searching"
  // twice.
  if (ctx.emitter && !ctx.phases_announced) insight::emit_insight_phase(*ctx.emitter, "searching");

  Prepared prepared = prepare(request, engine, conn, "[RAG Stream]", &ctx);
  if (auto* fixed = std::get_if<FixedOutcome>(&prepared)) {
    // The specific label is marked before rag_emit_chunk marks its generic one on the same record.
    // The whole text then goes out as a single chunk.
    ctx.timing->first_chunk(fixed->first_chunk_source);
    rag_emit_chunk(ctx, fixed->text);
    std::uint64_t ms = 0;
    if (fixed->logged) {
      // A logged outcome needs its time before the row is written; the others are measured after
      // the timing record is finished.
      ms = elapsed_ms(start);
      record_rag_query_log(conn, request.query, fixed->text, ms);
    }
    ctx.timing->finish(fixed->finish_outcome);
    if (!fixed->logged) ms = elapsed_ms(start);
    return RagQueryResponse{std::move(fixed->text), {}, ms};
  }
  const auto& prompt = std::get<ModelPrompt>(prepared);
  // Embedding and search may have taken a while, so the flag is read again before the model
  // request starts. A cancel here writes no log row.
  if (ctx.cancelled && ctx.cancelled()) return RagQueryResponse{std::string(), {}, elapsed_ms(start)};
  if (ctx.emitter) insight::emit_insight_phase(*ctx.emitter, "generating");

  // Each piece is forwarded as it arrives, while the full text comes back in the reply for the log
  // row and the result. The cancel check goes to the client as well, and rag_emit_chunk tests it
  // again for each piece.
  auto reply = engine.llm.chat_stream(
      prompt.system_prompt, prompt.user_prompt,
      [&](std::string_view piece) {
        ctx.timing->first_chunk("vector_llm_sse");
        rag_emit_chunk(ctx, piece);
      },
      ctx.cancelled);
  // Pieces may already be on the page, so a ticket listing sent now could follow a half-written
  // answer. The error goes to the caller instead, and no row is logged.
  if (!reply) return std::unexpected(std::move(reply.error()));
  ctx.timing->phase("vector_llm_stream");
  const std::uint64_t ms = elapsed_ms(start);
  record_rag_query_log(conn, request.query, reply->content, ms);
  ctx.timing->finish("vector_ok");
  return RagQueryResponse{std::move(reply->content), {}, ms};
}

}  // namespace kvr::ai::rag_engine
