// The one list of registration functions: every area that owns command bodies
// adds its register_<area>_commands call here. Later calls replace bodies that
// earlier ones registered for the same name.
#include "cloud_ai_config/cloud_ai_config.h"
#include "cloud_invoice_fetch/cloud_fetch_hook.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "ai/statistics/statistics_commands.h"
#include "db/etl/etl_command.h"
#include "lib/command_registry.h"
#include "lib/archive_file_commands.h"
#include "lib/archive_record_commands.h"
#include "lib/conversation_commands.h"
#include "lib/core_commands.h"
#include "lib/embedding_commands.h"
#include "lib/insight_query_command.h"
#include "lib/insight_stream_command.h"
#include "lib/pdf_commands.h"
#include "lib/rag_commands.h"
#include "lib/mail_commands.h"
#include "lib/store_commands.h"
#include "lib/ticket_commands.h"
#include "lib/ticket_export_commands.h"
#include "lib/trip_cluster_commands.h"
#include "hotel_stay/hotel_stay_commands.h"
#include "ticket_dedup/dedup_commands.h"

namespace kvr::lib {

// Registration order decides which body survives: if a later area also added
// open_file_with_system, which the core call adds first, find would return the area's body. The
// results of add are not looked at here, so a new command needs its row in the command table
// before its registration can take effect. This function runs inside the initializer of the static
// in command_registry(). A registration function must therefore work on the registry it is handed
// and must not call command_registry() itself, because entering that initializer again on the same
// thread is undefined.
void register_all_commands(CommandRegistry& registry) {
  register_core_commands(registry);
  register_store_commands(registry);
  cloud_ocr_config::register_ocr_config_commands(registry);
  cloud_ai_config::register_ai_config_commands(registry);
  db::etl::register_etl_commands(registry);
  ai::statistics::register_statistics_commands(registry);
  register_archive_record_commands(registry);
  register_trip_cluster_commands(registry);
  register_ticket_export_commands(registry);
  register_archive_file_commands(registry);
  register_pdf_commands(registry);
  register_mail_commands(registry);
  hotel_stay::register_hotel_stay_commands(registry);
  ticket_dedup::register_ticket_dedup_commands(registry);
  register_ticket_commands(registry);
  cloud_invoice_fetch::register_cloud_invoice_fetch_commands(registry);
  register_rag_commands(registry);
  // Must stay after register_core_commands, like every area call, so that its bodies win over core
  // ones of the same name.
  register_conversation_commands(registry);
  register_embedding_commands(registry);
  register_insight_stream_command(registry);
  register_insight_query_command(registry);
}

}  // namespace kvr::lib
