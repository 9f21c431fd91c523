// Start-up wiring of the invoice side of stay linking: the hotel invoice
// store's linker. Called with the other areas' command registrations, so
// every program that serves commands links saved invoices into stays.
#pragma once

#include "lib/command_registry.h"

namespace kvr::hotel_stay {

void register_hotel_stay_commands(lib::CommandRegistry& registry);

}  // namespace kvr::hotel_stay
