// Placeholder until the commands land; deleted then.
#include "lib/rag_commands.h"

namespace kvr::lib {

void register_rag_commands(CommandRegistry&) {}

}  // namespace kvr::lib
