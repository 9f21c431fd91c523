// The one list of registration functions: every area that owns command bodies
// adds its register_<area>_commands call here. Later calls replace bodies that
// earlier ones registered for the same name.
#include "lib/command_registry.h"
#include "lib/core_commands.h"
#include "lib/mail_commands.h"
#include "lib/store_commands.h"

namespace kvr::lib {

void register_all_commands(CommandRegistry& registry) {
  register_core_commands(registry);
  register_store_commands(registry);
  register_mail_commands(registry);
}

}  // namespace kvr::lib
