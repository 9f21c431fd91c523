// The texts that put retrieved ticket data in front of the language model:
// the user message of a vector-search answer, and the Chinese heading of a
// ticket column in the retrieved-data tables. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::rag_engine {

// (ticket_record_id, chunk_text) of one kept vector hit.
using ContextPair = std::pair<std::string, std::string>;

// Bytes of one hit's text that reach the prompt; longer texts are cut on a
// character boundary and marked "...".
inline constexpr std::size_t kContextChunkBytes = 500;

// "以下是相关票据信息：\n\n", one "[ticket:<id>] <text>\n\n" block per pair in
// order, then "用户问题：<question>\n\n请根据以上票据信息回答问题。". Nothing is
// escaped.
std::string build_vector_context(std::string_view question, const std::vector<ContextPair>& pairs);

// The label of a ticket column ("total_amount" -> "总金额"); any other name,
// including one that differs only in letter case, comes back unchanged.
std::string column_label(std::string_view column);

}  // namespace kvr::ai::rag_engine
