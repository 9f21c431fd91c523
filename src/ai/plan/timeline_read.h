// Readers of the trips of a timeline answer as they come back inside an
// insight response: strict (a bad element fails the list) and lenient (a bad
// element is left out). Object or array form; the error is the JSON
// reader's message.
#pragma once

#include "ai/plan/structured_payload.h"

#include <expected>
#include <string>
#include <vector>

namespace kvr::ai::plan {

std::expected<TimelineItem, std::string> deserialize_timeline_item(const nlohmann::json& value);
std::expected<std::vector<TimelineItem>, std::string> deserialize_timeline_items(const nlohmann::json& value);
// Every element that reads, in array order; a value that is not an array gives none.
std::vector<TimelineItem> collect_readable_timeline_items(const nlohmann::json& value);

std::expected<TicketDetail, std::string> deserialize_ticket_detail(const nlohmann::json& value);
std::expected<std::vector<TicketDetail>, std::string> deserialize_ticket_details(const nlohmann::json& value);

}  // namespace kvr::ai::plan
