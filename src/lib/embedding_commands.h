// Registers the embedding status, sync, resync, regeneration and clean-up commands.
#pragma once

namespace kvr::lib {

class CommandRegistry;
void register_embedding_commands(CommandRegistry& registry);

}  // namespace kvr::lib
