// The home-city line of the answer prompts across the answers' own
// connections. Every answer opens a fresh connection, so the per-connection
// cache of the home city never hit and each answer read every stay again.
// The line is computed on one connection kept for the database file and
// reused while its data stamp is unchanged; the answers write their intent
// rows on that connection too, and a write that was provably the only change
// since the line was computed keeps the line.
#pragma once

#include "ai/rag_engine/query_log.h"

#include <functional>
#include <string>
#include <string_view>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::rag_engine {

// trip_cluster::home_city_context_line for the database of `conn` (the
// answer's own connection), on the kept connection; on `conn` itself when
// the file has no name, `conn` is inside a transaction, or the kept
// connection cannot be opened.
std::string home_city_line(util::sqlite::Connection& conn);

// record_rag_intent_log for the database of `conn`, written on the kept
// connection (on `conn` when there is none). An intent row changes nothing
// the home city reads, so when no other connection committed in between, a
// line kept from before the row stays valid after it.
void record_answer_intent_log(util::sqlite::Connection& conn, std::string_view query_text,
                              const IntentLogEntry& intent, std::string_view response_text,
                              std::uint64_t query_time_ms);

// Runs `write` on `conn`, a connection the caller holds alone and outside a
// transaction, where `write` changes no table the home city reads (an intent
// row). When no other connection committed meanwhile, the home city known on
// `conn` and the kept line both stay valid across it instead of being
// computed again by the next question.
void write_keeping_home_city(util::sqlite::Connection& conn, const std::function<void()>& write);

}  // namespace kvr::ai::rag_engine
