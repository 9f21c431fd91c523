// The page's PDF extraction commands: the cleaned text, the full extraction
// result of one file, and the outcome for each of several files.
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_pdf_commands(CommandRegistry& registry);

}  // namespace kvr::lib
