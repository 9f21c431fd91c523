// Registers the one-reply insight command.
#pragma once

namespace kvr::lib {

class CommandRegistry;
void register_insight_query_command(CommandRegistry& registry);

}  // namespace kvr::lib
