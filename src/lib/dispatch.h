// The command dispatcher: maps the page's command names to their bodies.
#pragma once

#include "lib/invoke.h"

namespace kvr::lib {

// Takes over one call. True when the name is one of the backend commands (the
// call is, or will be, answered through call.respond); false when it is not
// (the call is untouched and the caller answers "Command <name> not found").
// Never blocks: command bodies run on the task runtime.
bool dispatch_command(Invoke call);

}  // namespace kvr::lib
