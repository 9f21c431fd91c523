// Registers the streamed insight command.
#pragma once

namespace kvr::lib {

class CommandRegistry;
void register_insight_stream_command(CommandRegistry& registry);

}  // namespace kvr::lib
