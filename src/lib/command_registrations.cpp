// The one list of registration functions: every area that owns command bodies
// adds its register_<area>_commands call here. Later calls replace bodies that
// earlier ones registered for the same name.
#include "lib/command_registry.h"
#include "lib/core_commands.h"
#include "hotel_stay/hotel_stay_commands.h"
#include "ticket_dedup/dedup_commands.h"

namespace kvr::lib {

void register_all_commands(CommandRegistry& registry) {
  register_core_commands(registry);
  hotel_stay::register_hotel_stay_commands(registry);
  ticket_dedup::register_ticket_dedup_commands(registry);
}

}  // namespace kvr::lib
