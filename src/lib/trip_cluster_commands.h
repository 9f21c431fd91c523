// The page's trip cluster commands: re-cluster every live ticket, list the
// clusters with their tickets, and open one cluster.
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_trip_cluster_commands(CommandRegistry& registry);

}  // namespace kvr::lib
