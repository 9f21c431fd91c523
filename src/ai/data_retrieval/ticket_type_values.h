// The values `archive_tickets.ticket_type` holds for a ticket-type code of the
// question slots. The archive stores write the Chinese display labels
// ("酒店发票", "飞机行程单", ...); older rows and tests may hold codes. A type
// condition therefore binds the code itself and every stored form of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::data_retrieval {

// Each code as it stands, followed by its stored labels and codes, in list
// order without repeats. A code the table does not know is kept alone.
std::vector<std::string> stored_ticket_type_values(const std::vector<std::string>& codes);

// The stored forms the table lists for one code, in table order, without
// adding the code itself: "train" gives "火车票", "train_ticket";
// "hotel_invoice" gives "酒店发票", "hotel_invoice". Empty for an unknown code.
std::vector<std::string_view> ticket_type_forms(std::string_view code);

// Every stored form of a ride-hailing ticket (invoices and itineraries).
const std::vector<std::string>& ride_hailing_type_values();

}  // namespace kvr::ai::data_retrieval
