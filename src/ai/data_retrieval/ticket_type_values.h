// The values `archive_tickets.ticket_type` holds for a ticket-type code of the
// question slots. The archive stores write the Chinese display labels
// ("酒店发票", "飞机行程单", ...); older rows and tests may hold codes. A type
// condition therefore binds the code itself and every stored form of it.
#pragma once

#include <string>
#include <vector>

namespace kvr::ai::data_retrieval {

// Each code as it stands, followed by its stored labels and codes, in list
// order without repeats. A code the table does not know is kept alone.
std::vector<std::string> stored_ticket_type_values(const std::vector<std::string>& codes);

// Every stored form of a ride-hailing ticket (invoices and itineraries).
const std::vector<std::string>& ride_hailing_type_values();

}  // namespace kvr::ai::data_retrieval
