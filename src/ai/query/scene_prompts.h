// The fixed system-prompt texts that give the language model its role and
// output rules for each kind of question scene.
#pragma once

#include <string>
#include <string_view>

namespace kvr::ai::query {

// The core rules that open every scene prompt.
std::string_view scene_core_rules();
// The text of one prompt type 0..4 (empty for any other number): 0 trip
// itinerary, 1 statistics report, 2 comparison, 3 anomaly audit, 4 general.
std::string_view scene_type_text(int type);
// The core rules, two line feeds and the text of the type.
std::string scene_prompt_text(int type);

}  // namespace kvr::ai::query
