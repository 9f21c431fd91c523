// Commands over the JSON stores: load_servers, save_servers, load_tickets, save_tickets.
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_store_commands(CommandRegistry& registry);

}  // namespace kvr::lib
