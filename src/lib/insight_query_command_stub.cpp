// Placeholder until the commands land; deleted then.
#include "lib/insight_query_command.h"

namespace kvr::lib {

void register_insight_query_command(CommandRegistry&) {}

}  // namespace kvr::lib
