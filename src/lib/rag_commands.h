// Registers the streamed and one-reply question commands.
#pragma once

namespace kvr::lib {

class CommandRegistry;
void register_rag_commands(CommandRegistry& registry);

}  // namespace kvr::lib
