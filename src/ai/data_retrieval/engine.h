// The data retrieval engine: one call per question of the assistant. It
// chooses between the fixed per-type or scene queries and SQL that the
// language model writes, each the other's fallback, and hands back the rows.
#pragma once

#include "ai/data_retrieval/retrieval_result.h"
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/sql_prompt.h"
#include "util/sqlite.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::ai::llm_client {
class LlmClient;
}

namespace kvr::ai::data_retrieval {

using util::sqlite::Connection;

// The 16 scenes in their fixed order; positions 0 to 3 are the single-ticket
// scenes that the per-type queries answer.
inline constexpr std::size_t kSingleTicketScenes = 4;

class DataRetrievalEngine {
 public:
  // Without a client SQL generation is never tried. `limits` bound every
  // generated statement (time, rows, bytes, the cancel check).
  explicit DataRetrievalEngine(std::shared_ptr<const llm_client::LlmClient> client = nullptr,
                               nl2sql::GuardLimits limits = {});

  // Fixed queries first when the slots hold a time range and a city or a
  // ticket type; SQL generation (with a client) next; the fixed queries last.
  // `conn` is the answer flow's own connection; generated SQL runs on a
  // read-only connection opened beside it.
  std::expected<RetrievalResult, std::string> retrieve(Connection& conn, std::size_t scene,
                                                       const RetrievalSlots& slots, std::string_view question) const;

  // The language model writes an aggregate and an optional detail query;
  // when they find nothing, the trip-activity fallback and then the last
  // visit to the question's place answer.
  std::expected<RetrievalResult, std::string> retrieve_with_nl2sql(Connection& conn, std::string_view question) const;

 private:
  std::shared_ptr<const llm_client::LlmClient> client_;
  nl2sql::GuardLimits limits_;
};

// Up to `max_attempts` requests; a reply that fails to parse or the text
// check is asked again with the same prompts. The error after the last
// attempt is "NL2SQL在" + attempts + "次尝试后失败：" + the last error.
std::expected<nl2sql::Nl2SqlResponse, std::string> generate_sql(const llm_client::LlmClient& client, Connection& conn,
                                                                std::string_view question, int max_attempts);

// The latest activity whose end city, end location or start location
// contains a keyword of the question, and the newest 100 such activities;
// keywords bound as parameters. Never fails.
struct TripActivityFallback {
  nlohmann::json data = nlohmann::json::array();
  std::optional<nlohmann::json> details;
  std::uint64_t count = 0;
};
TripActivityFallback query_trip_activity_fallback(nl2sql::GuardedConnection& guarded, std::string_view question,
                                                  const nl2sql::GuardLimits& limits);

}  // namespace kvr::ai::data_retrieval
