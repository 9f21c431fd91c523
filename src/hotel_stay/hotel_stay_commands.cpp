/*
 * Start-up hook that installs the invoice linker and registers no commands.
 */
#include "hotel_stay/hotel_stay_commands.h"

#include "hotel_stay/invoice_linking.h"

namespace kvr::hotel_stay {

void register_hotel_stay_commands(lib::CommandRegistry&) { install_hotel_invoice_linker(); }

}  // namespace kvr::hotel_stay
