// The page's archive file commands: pack tickets of the ticket list file into
// an archive ZIP file, and copy such a file elsewhere.
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_archive_file_commands(CommandRegistry& registry);

}  // namespace kvr::lib
