// The command bodies over stored tickets, hotel stays and ride-hailing trips
// (lists, counts, detail, edits, deletes, relinks, clean-ups, local paths)
// and the manual import of local files with the scan date range. Each topic
// registers its bodies from its own file; register_ticket_commands calls
// them all.
#pragma once

#include "lib/command_registry.h"

#include <expected>
#include <string>

namespace kvr::lib {

// What the ticket command bodies give back: a value or the user-facing error.
template <class T>
using Result = std::expected<T, std::string>;

void register_ticket_commands(CommandRegistry& registry);

// The topics, one file each.
void register_ticket_list_commands(CommandRegistry& registry);
void register_ticket_detail_commands(CommandRegistry& registry);
void register_ticket_edit_commands(CommandRegistry& registry);
void register_ticket_delete_commands(CommandRegistry& registry);
void register_ticket_stay_commands(CommandRegistry& registry);
void register_ticket_import_commands(CommandRegistry& registry);

}  // namespace kvr::lib
