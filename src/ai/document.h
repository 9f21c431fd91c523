// A stored ticket rendered as short Chinese texts ("documents") for the
// embedding sync: a summary from its facts or labelled OCR lines, and where
// OCR text exists, a document carrying that text whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai {

struct TicketDocument {
  std::string ticket_record_id;
  std::string content;
  std::string doc_type;
};

using Fact = std::optional<std::string>;  // absent -> "未知", empty -> ""

struct HotelInvoiceFacts {
  Fact hotel_name, invoice_date, total_amount, purchaser_name;
};
struct HotelFolioFacts {
  Fact hotel_name, guest_name, check_in_date, check_out_date, room_number, total_amount;
};
struct FlightFacts {
  Fact airline, flight_number, origin, destination, departure_date, passenger_name, total_amount, description;
};
struct RideHailingItineraryFacts {
  Fact platform, car_type, order_time, city, departure, destination, distance, total_amount;
};
struct RideHailingInvoiceFacts {
  Fact seller_name, invoice_date, total_amount;
};

// The facts of a ticket; only the kind's own are filled by the caller.
struct TicketFacts {
  std::optional<HotelInvoiceFacts> hotel_invoice;
  std::optional<HotelFolioFacts> hotel_folio;
  std::optional<FlightFacts> flight;
  std::optional<RideHailingItineraryFacts> ride_itinerary;
  std::optional<RideHailingInvoiceFacts> ride_invoice;
};

TicketDocument make_ticket_document(std::string_view ticket_record_id, std::string_view doc_type, std::string content);

// Never fails; at least one document.
std::vector<TicketDocument> build_ticket_documents(std::string_view ticket_record_id, std::string_view kind,
                                                   std::string_view ticket_name,
                                                   const std::optional<std::string>& ocr_text,
                                                   const TicketFacts& facts);

}  // namespace kvr::ai
