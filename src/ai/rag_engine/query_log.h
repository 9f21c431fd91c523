// The rows that retrieval answers leave behind: one intent_query_log row per
// routed answer and one rag_query_log row per vector-search answer. Neither
// writer fails towards its caller: a database error is a WARN line only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::rag_engine {

// The routed question as logged: the scene code ("A1" ... "D3"), the
// confidence, and the six slots in the order time, ticket_type, city,
// amount, status, dimension (absent: null).
struct IntentLogEntry {
  std::string scene_tag;
  float confidence = 0;
  std::array<std::optional<std::string>, 6> slots;
};

// {"time":..,"ticket_type":..,"city":..,"amount":..,"status":..,"dimension":..}, compact.
std::string slots_json(const std::array<std::optional<std::string>, 6>& slots);

void record_rag_intent_log(util::sqlite::Connection& db, std::string_view query_text, const IntentLogEntry& intent,
                           std::string_view response_text, std::uint64_t query_time_ms);
void record_rag_query_log(util::sqlite::Connection& db, std::string_view query_text, std::string_view response_text,
                          std::uint64_t query_time_ms);

}  // namespace kvr::ai::rag_engine
