// The system prompt of the model-assisted intent classification.
#pragma once

#include <string>

namespace kvr::ai::query {

// The scene table, the warehouse description and the slot and reply rules;
// built once.
const std::string& intent_system_prompt();

}  // namespace kvr::ai::query
