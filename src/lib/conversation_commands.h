// Registers the conversation and message commands.
#pragma once

namespace kvr::lib {

class CommandRegistry;
void register_conversation_commands(CommandRegistry& registry);

}  // namespace kvr::lib
