// The bodies of the application core's own commands: directories, files and
// dialogs, the build capabilities, the device information and the stream
// cancel flag.
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_core_commands(CommandRegistry& registry);

}  // namespace kvr::lib
