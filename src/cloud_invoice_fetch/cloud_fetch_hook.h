// Start-up wiring of the cloud invoice fetch into the mail link downloader:
// Nuonuo and Baiwang links whose page holds no file go to the cloud service.
// Called with the other areas' command registrations, so every program that
// serves commands fetches those links instead of answering "not configured".
#pragma once

#include "email/email_type.h"
#include "lib/command_registry.h"

#include <string_view>

namespace kvr::cloud_invoice_fetch {

// The cloud service's ticket type code of a mail type; flight tickets and
// itineraries share "flight_itinerary", anything else is "other".
std::string_view cloud_ticket_type(email::EmailType type);

void install_cloud_invoice_fetcher();
void register_cloud_invoice_fetch_commands(lib::CommandRegistry& registry);

}  // namespace kvr::cloud_invoice_fetch
