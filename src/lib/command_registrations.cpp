// The one list of registration functions: every area that owns command bodies
// adds its register_<area>_commands call here. Later calls replace bodies that
// earlier ones registered for the same name.
#include "cloud_ai_config/cloud_ai_config.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "ai/statistics/statistics_commands.h"
#include "db/etl/etl_command.h"
#include "lib/command_registry.h"
#include "lib/core_commands.h"
#include "lib/store_commands.h"

namespace kvr::lib {

void register_all_commands(CommandRegistry& registry) {
  register_core_commands(registry);
  register_store_commands(registry);
  cloud_ocr_config::register_ocr_config_commands(registry);
  cloud_ai_config::register_ai_config_commands(registry);
  db::etl::register_etl_commands(registry);
  ai::statistics::register_statistics_commands(registry);
}

}  // namespace kvr::lib
