// The page's commands over archive runs: the run life cycle (create, counters,
// complete, read, list, cascade soft delete) and the read-only drill-down and
// counters (details, mails, ticket files, totals, trends).
#pragma once

#include "lib/command_registry.h"

namespace kvr::lib {

void register_archive_record_commands(CommandRegistry& registry);

}  // namespace kvr::lib
