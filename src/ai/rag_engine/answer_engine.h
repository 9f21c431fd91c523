// The two answer flows of a retrieval question, each on its own connection
// to kvr.db and on the caller's worker thread: the one-reply answer (one
// non-streamed model call) and the streamed answer (the model's text goes to
// the page as "rag-stream-chunk" events while it is written). Both rewrite
// and route the question, ask back when the routing is unsure, fill the
// slots, retrieve, and fall back to the vector search when slot filling or
// retrieval fails.
#pragma once

#include "ai/rag_engine/rag_engine.h"
#include "ai/rag_engine/vector_fallback.h"
#include "util/sqlite.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::ai::rag_engine {

// Opens `db_path` read-write (created when missing) for one thread and sets
// the pragmas and the 60 s busy timeout. Errors "打开数据库失败: {e}" and
// "配置 SQLite 连接失败: {e}", each logged at ERROR behind `log_tag`.
std::expected<util::sqlite::Connection, std::string> open_answer_connection(const std::string& db_path,
                                                                            std::string_view log_tag);

// The one-reply answer on `conn`. Never fails: model failures answer from
// the retrieved data, slot or retrieval failures through the vector search.
RagQueryResponse answer_question(const RagEngine& engine, util::sqlite::Connection& conn,
                                 const RagQueryRequest& request);
// answer_question on a connection of its own; only the connection can fail.
std::expected<RagQueryResponse, std::string> run_rag_query_blocking(const std::string& db_path, const RagEngine& engine,
                                                                    const RagQueryRequest& request);

// The streamed answer on `conn`; fails only when the vector search's model
// stream fails.
std::expected<RagQueryResponse, std::string> answer_question_stream(const RagEngine& engine,
                                                                    util::sqlite::Connection& conn,
                                                                    const RagQueryRequest& request,
                                                                    const StreamContext& ctx);
// answer_question_stream on a connection of its own.
std::expected<RagQueryResponse, std::string> run_rag_stream_blocking(const std::string& db_path, const RagEngine& engine,
                                                                     const RagQueryRequest& request,
                                                                     const StreamContext& ctx);

}  // namespace kvr::ai::rag_engine
