// The single entry through which one ticket file is recognised: the file is
// read, sent as PDF or picture to the one recogniser its ticket type calls
// for, and the reply comes back as labelled text or one error text.
#pragma once

#include "baidu_ocr/client.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

enum class TicketType {
  HotelInvoice,
  HotelFolio,
  DiningInvoice,
  RideHailingInvoice,
  RideHailingItinerary,
  TaxiReceipt,
  TrainTicket,
  FlightItinerary,
  TollInvoice,
  Other,
};
std::string_view ticket_type_name(TicketType type);  // the value's name

// The lower-cased extension of the file name ("" without one, for ".pdf",
// "..", or a name that is not valid UTF-8).
std::string ocr_file_extension(const std::filesystem::path& path);

// Recognises the file at `path`. No retry and no second recogniser.
std::expected<std::string, std::string> baidu_ocr_recognize_file(BaiduOcrClient& client,
                                                                 const std::filesystem::path& path, TicketType type);

// The picture form of the requests (never for FlightItinerary).
std::expected<std::string, std::string> baidu_ocr_recognize_image(BaiduOcrClient& client, std::string_view content,
                                                                  TicketType type);

}  // namespace kvr::baidu_ocr
