// Placeholder until the commands land; deleted then.
#include "lib/insight_stream_command.h"

namespace kvr::lib {

void register_insight_stream_command(CommandRegistry&) {}

}  // namespace kvr::lib
