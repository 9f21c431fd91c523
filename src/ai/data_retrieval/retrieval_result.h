// The outcome of one data retrieval, filled by every retrieval way (the
// per-type queries, the scene queries, SQL written by the language model),
// and the few question slots the retrieval reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::data_retrieval {

enum class RetrievalKind { Exact, Aggregate, Vector };

// "Exact", "Aggregate" or "Vector".
std::string_view kind_name(RetrievalKind kind);

struct RetrievalResult {
  nlohmann::json data = nlohmann::json::array();  // one object per record
  std::optional<nlohmann::json> details;          // supporting records (array)
  std::uint64_t count = 0;
  RetrievalKind kind = RetrievalKind::Exact;
  std::uint32_t llm_sql_calls = 0;
  bool entity_followup_used = false;
};

// The slots of a routed question that retrieval reads. The router fills
// them; both ends of `time` are date texts compared as text, never parsed.
struct RetrievalSlots {
  std::vector<std::string> ticket_type;                     // keywords such as "hotel", "train"
  std::optional<std::pair<std::string, std::string>> time;  // inclusive start, end
  std::optional<std::string> city;
  std::optional<std::string> dimension;  // the analysis word, e.g. "晚数"
};

}  // namespace kvr::ai::data_retrieval
