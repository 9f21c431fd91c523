// Recognised text of taxi receipts, toll invoices and online ride-hailing
// itineraries. Pure functions; the readers are in readers.h.
#pragma once

#include "baidu_ocr/records.h"

#include <string>

namespace kvr::baidu_ocr {

std::string render_taxi_receipt_ocr_text(const TaxiReceiptResult& result);
std::string render_toll_invoice_ocr_text(const TollInvoiceResult& result);
std::string render_ride_itinerary_ocr_text(const RideItineraryResult& result);

}  // namespace kvr::baidu_ocr
