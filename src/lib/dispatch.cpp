#include "lib/dispatch.h"

namespace kvr::lib {

// Placeholder until the command table lands: no command is known.
bool dispatch_command(Invoke) { return false; }

}  // namespace kvr::lib
