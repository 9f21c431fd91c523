// Placeholder until the commands land; deleted then.
#include "lib/conversation_commands.h"

namespace kvr::lib {

void register_conversation_commands(CommandRegistry&) {}

}  // namespace kvr::lib
