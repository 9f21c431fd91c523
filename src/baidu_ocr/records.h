// Reply records of the OCR service's recognisers, as the service sends them:
// every recognised value stays the text it came as. Reading rules (strict
// JSON record reader): listed keys once each, unlisted keys skipped, null or
// missing means absent, a value of another kind fails the whole reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvr::baidu_ocr {

using Text = std::optional<std::string>;

// --- general text recognisers (general_basic, accurate_basic)
struct OcrLocation {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
struct OcrWord {
  std::string words;
  std::optional<OcrLocation> location;
};
struct BaiduOcrResult {
  std::vector<OcrWord> words_result;  // required
  std::uint32_t words_result_num = 0;  // required
  std::uint64_t log_id = 0;            // 0 when absent
  std::optional<std::int32_t> error_code;
  Text error_msg;
};

// The envelope of a typed recogniser's reply: every key optional.
template <class Words>
struct OcrReply {
  std::optional<std::uint32_t> words_result_num;
  std::optional<Words> words_result;
  std::optional<std::int32_t> error_code;
  Text error_msg;
};

// --- VAT invoice
struct CommodityItem {
  Text word;
  Text row;
};
using Cells = std::optional<std::vector<CommodityItem>>;
struct VatInvoiceWords {
  Text InvoiceType, InvoiceTypeOrg, InvoiceCode, InvoiceNum, InvoiceDate, TotalAmount, TaxAmount, AmountInFiguers,
      AmountInWords, SellerName, SellerRegisterNum, PurchaserName, PurchaserRegisterNum, Remarks, Checker,
      SellerAddress, SellerBank, PurchaserAddress, PurchaserBank;
  Cells CommodityName, CommodityType, CommodityAmount, CommodityTax, CommodityNum, CommodityPrice, CommodityTaxRate,
      CommodityUnit;
};
using VatInvoiceResult = OcrReply<VatInvoiceWords>;

// --- air ticket (issue_date also as issued_date, caac_development_fund as
// dev_fund, e_ticket_number as ticket_number)
struct AirTicketWords {
  Text name, starting_station, destination_station, flight, date, ticket_rates, fare_basis, carrier, agent_code,
      issue_date, serial_number, fare, tax, fuel_surcharge, caac_development_fund, insurance, total, e_ticket_number,
      check_code, reference_number;
};
using AirTicketResult = OcrReply<AirTicketWords>;

// --- train ticket (refund_flag also as Refund_flag, RefundFlag, refundFlag)
struct TrainTicketWords {
  Text ticket_num, starting_station, destination_station, date, time, train_num, seat_num, name, price,
      seat_category, ticket_rates, invoice_num, invoice_date, fare, refund_flag;
};
using TrainTicketResult = OcrReply<TrainTicketWords>;

// --- toll invoice, taxi receipt, online ride itinerary (positional order as declared)
struct TollInvoiceWords {
  Text invoice_code, invoice_num, invoice_date, entrance, exit, total_amount, vehicle_type, vehicle_plate;
};
using TollInvoiceResult = OcrReply<TollInvoiceWords>;
struct TaxiReceiptWords {
  Text invoice_code, invoice_num, taxi_num, date, time, price, mileage, total_fare, fuel_oil_surcharge,
      call_service_surcharge;
};
using TaxiReceiptResult = OcrReply<TaxiReceiptWords>;
struct RideItineraryWords {
  Text order_id, start_time, end_time, departure, destination, total_amount, distance, driver_name, car_number,
      car_model;
};
using RideItineraryResult = OcrReply<RideItineraryWords>;

}  // namespace kvr::baidu_ocr
