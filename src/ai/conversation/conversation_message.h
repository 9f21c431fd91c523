// One message of the conversation history that the page sends with a
// question, oldest first. The question understanding reads only role and
// content; the conversation store adds the message's stored plan when it lands.
#pragma once

#include <string>

namespace kvr::ai::conversation {

struct ConversationMessage {
  std::string role;  // "user", "assistant" or another role
  std::string content;
};

}  // namespace kvr::ai::conversation
