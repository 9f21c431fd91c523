// The warehouse's lists of ticket ids: `ticket_record_ids` holds a JSON array
// of id strings, though older or hand-made rows may hold anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::trip_cluster {

// The elements when `text` is a JSON array whose elements are all strings
// (possibly none); none for any other text, valid JSON or not.
std::optional<std::vector<std::string>> ticket_id_list(std::string_view text);

}  // namespace kvr::ai::trip_cluster
