// Readers of the recognisers' reply bodies into their records. Errors are the
// JSON reader's descriptions (cause and position), without any prefix, except
// parse_train_ticket_reply, whose errors are whole texts.
#pragma once

#include "baidu_ocr/http_client.h"
#include "baidu_ocr/records.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::baidu_ocr {

std::expected<BaiduOcrResult, std::string> read_baidu_ocr_result(const OcrHttpReply& reply);
std::expected<VatInvoiceResult, std::string> parse_vat_invoice_result(std::string_view body);
std::expected<AirTicketResult, std::string> parse_air_ticket_result(std::string_view body);

// Trims the body, parses it ("解析火车票识别响应JSON失败: " on failure) and
// reads the record ("解析火车票识别响应失败: " on failure).
std::expected<TrainTicketResult, std::string> parse_train_ticket_reply(std::string_view body);

std::expected<TollInvoiceResult, std::string> parse_toll_invoice_result(std::string_view body);
std::expected<TaxiReceiptResult, std::string> parse_taxi_receipt_result(std::string_view body);
std::expected<RideItineraryResult, std::string> parse_ride_itinerary_result(std::string_view body);

inline std::expected<TollInvoiceResult, std::string> read_toll_invoice_reply(const OcrHttpReply& r) {
  return parse_toll_invoice_result(r.body);
}
inline std::expected<TaxiReceiptResult, std::string> read_taxi_receipt_reply(const OcrHttpReply& r) {
  return parse_taxi_receipt_result(r.body);
}
inline std::expected<RideItineraryResult, std::string> read_ride_itinerary_reply(const OcrHttpReply& r) {
  return parse_ride_itinerary_result(r.body);
}

}  // namespace kvr::baidu_ocr
