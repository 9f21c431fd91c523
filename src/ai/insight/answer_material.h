// Text the language model receives when it narrates a ticket-list or a trip
// timeline answer, and the template answer cut before its detail tables
// (the narrating presenter builds those tables itself).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kvr::ai::insight {

// For a narrated ticket list: the count, the total, the distribution by type
// and one line per ticket for the first 40 of the response's "structured"
// tickets payload; empty when that payload does not read.
std::string build_ticket_list_material(const nlohmann::ordered_json& response);

// For a narrated timeline: a summary line with the totals the model must
// repeat, then one block per trip of the response's "clusters"; empty when
// "clusters" is missing or not an array.
std::string build_trip_overview_material(const nlohmann::ordered_json& response);

// The "content" of the response cut before its first detail-section heading
// of the kind ("tickets": 票据明细, "timeline": 行程明细), trimmed; empty for
// other kinds or when the content is not a string.
std::string strip_detail_sections_from_content(const nlohmann::ordered_json& response, std::string_view kind);

}  // namespace kvr::ai::insight
