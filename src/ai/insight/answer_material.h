// Text the language model receives when it narrates a ticket-list or a trip
// timeline answer, and the template answer cut before its detail tables
// (the narrating presenter builds those tables itself).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kvr::ai::insight {

// The "content" of the response cut before its first detail-section heading
// of the kind ("tickets": 票据明细, "timeline": 行程明细), trimmed; empty for
// other kinds or when the content is not a string.
std::string strip_detail_sections_from_content(const nlohmann::ordered_json& response, std::string_view kind);

}  // namespace kvr::ai::insight
