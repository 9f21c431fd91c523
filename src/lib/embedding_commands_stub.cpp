// Placeholder until the commands land; deleted then.
#include "lib/embedding_commands.h"

namespace kvr::lib {

void register_embedding_commands(CommandRegistry&) {}

}  // namespace kvr::lib
