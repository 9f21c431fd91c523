// The page's duplicate commands: check_ticket_duplicate,
// check_duplicate_folios_in_stay, auto_deduplicate_folios, detect_duplicate_folios.
#pragma once

#include "lib/command_registry.h"

namespace kvr::ticket_dedup {

void register_ticket_dedup_commands(lib::CommandRegistry& registry);

}  // namespace kvr::ticket_dedup
