/*
 * Maps the JSON replies of the recognisers to typed records. Each json_record overload lists the
 * keys of one record for the JSON reader, and one template describes the envelope shared by all
 * typed replies. Most parsers read the body straight into the record; the air and train ticket
 * parsers first build a tree and rename alternative keys in it. A successful parse says only that
 * the JSON fits the record: the caller still has to look at error_code.
 */
#include "baidu_ocr/readers.h"

#include "util/json_reader.h"
#include "util/text.h"

#include <span>

namespace kvr::baidu_ocr {

// Record descriptions. Every typed record member is optional and may also be
// left out of the positional (array) form, hence field_or_default.
#define KVR_OCR_FIELD(T, m) util::json::field_or_default(#m, &T::m)

// All four keys use plain field, so the allowance of field_or_default for a shortened positional
// form is not given here.
constexpr auto json_record(std::type_identity<OcrLocation>) {
  using namespace util::json;
  return record<OcrLocation>("OcrLocation", field("left", &OcrLocation::left), field("top", &OcrLocation::top),
                             field("width", &OcrLocation::width), field("height", &OcrLocation::height));
}
constexpr auto json_record(std::type_identity<OcrWord>) {
  using namespace util::json;
  // The general text request uses only words; location is read along with it but not passed on.
  return record<OcrWord>("OcrWord", field("words", &OcrWord::words), field("location", &OcrWord::location));
}
constexpr auto json_record(std::type_identity<BaiduOcrResult>) {
  using namespace util::json;
  return record<BaiduOcrResult>("BaiduOcrResult", field("words_result", &BaiduOcrResult::words_result),
                                field("words_result_num", &BaiduOcrResult::words_result_num),
                                field_or_default("log_id", &BaiduOcrResult::log_id),
                                field("error_code", &BaiduOcrResult::error_code),
                                field("error_msg", &BaiduOcrResult::error_msg));
}

constexpr auto json_record(std::type_identity<CommodityItem>) {
  using T = CommodityItem;
  // The macro makes the JSON key from the member's name, so renaming a member in any record that
  // uses it also changes the key that is read.
  return util::json::record<T>("CommodityItem", KVR_OCR_FIELD(T, word), KVR_OCR_FIELD(T, row));
}
constexpr auto json_record(std::type_identity<VatInvoiceWords>) {
  using T = VatInvoiceWords;
  // The keys are case-sensitive and taken from the members as spelled. Respelling AmountInFiguers,
  // for instance, would make the reader look for another key, and because the field may be absent
  // the amount would be lost without an error.
  return util::json::record<T>(
      "VatInvoiceWords", KVR_OCR_FIELD(T, InvoiceType), KVR_OCR_FIELD(T, InvoiceTypeOrg), KVR_OCR_FIELD(T, InvoiceCode),
      KVR_OCR_FIELD(T, InvoiceNum), KVR_OCR_FIELD(T, InvoiceDate), KVR_OCR_FIELD(T, TotalAmount),
      KVR_OCR_FIELD(T, TaxAmount), KVR_OCR_FIELD(T, AmountInFiguers), KVR_OCR_FIELD(T, AmountInWords),
      KVR_OCR_FIELD(T, SellerName), KVR_OCR_FIELD(T, SellerRegisterNum), KVR_OCR_FIELD(T, PurchaserName),
      KVR_OCR_FIELD(T, PurchaserRegisterNum), KVR_OCR_FIELD(T, Remarks), KVR_OCR_FIELD(T, Checker),
      KVR_OCR_FIELD(T, SellerAddress), KVR_OCR_FIELD(T, SellerBank), KVR_OCR_FIELD(T, PurchaserAddress),
      KVR_OCR_FIELD(T, PurchaserBank), KVR_OCR_FIELD(T, CommodityName), KVR_OCR_FIELD(T, CommodityType),
      KVR_OCR_FIELD(T, CommodityAmount), KVR_OCR_FIELD(T, CommodityTax), KVR_OCR_FIELD(T, CommodityNum),
      KVR_OCR_FIELD(T, CommodityPrice), KVR_OCR_FIELD(T, CommodityTaxRate), KVR_OCR_FIELD(T, CommodityUnit));
}
constexpr auto json_record(std::type_identity<AirTicketWords>) {
  using T = AirTicketWords;
  // Three of these names also arrive under other spellings, which kAirTicketAliases maps before
  // the record is read. fare_basis, agent_code, insurance and check_code are read but do not
  // appear in the rendered ticket text.
  return util::json::record<T>(
      "AirTicketWords", KVR_OCR_FIELD(T, name), KVR_OCR_FIELD(T, starting_station),
      KVR_OCR_FIELD(T, destination_station), KVR_OCR_FIELD(T, flight), KVR_OCR_FIELD(T, date),
      KVR_OCR_FIELD(T, ticket_rates), KVR_OCR_FIELD(T, fare_basis), KVR_OCR_FIELD(T, carrier),
      KVR_OCR_FIELD(T, agent_code), KVR_OCR_FIELD(T, issue_date), KVR_OCR_FIELD(T, serial_number),
      KVR_OCR_FIELD(T, fare), KVR_OCR_FIELD(T, tax), KVR_OCR_FIELD(T, fuel_surcharge),
      KVR_OCR_FIELD(T, caac_development_fund), KVR_OCR_FIELD(T, insurance), KVR_OCR_FIELD(T, total),
      KVR_OCR_FIELD(T, e_ticket_number), KVR_OCR_FIELD(T, check_code), KVR_OCR_FIELD(T, reference_number));
}
constexpr auto json_record(std::type_identity<TrainTicketWords>) {
  using T = TrainTicketWords;
  // refund_flag is the one name here with alternative spellings; kTrainTicketAliases brings them
  // to this form first.
  return util::json::record<T>(
      "TrainTicketWords", KVR_OCR_FIELD(T, ticket_num), KVR_OCR_FIELD(T, starting_station),
      KVR_OCR_FIELD(T, destination_station), KVR_OCR_FIELD(T, date), KVR_OCR_FIELD(T, time),
      KVR_OCR_FIELD(T, train_num), KVR_OCR_FIELD(T, seat_num), KVR_OCR_FIELD(T, name), KVR_OCR_FIELD(T, price),
      KVR_OCR_FIELD(T, seat_category), KVR_OCR_FIELD(T, ticket_rates), KVR_OCR_FIELD(T, invoice_num),
      KVR_OCR_FIELD(T, invoice_date), KVR_OCR_FIELD(T, fare), KVR_OCR_FIELD(T, refund_flag));
}
constexpr auto json_record(std::type_identity<TollInvoiceWords>) {
  using T = TollInvoiceWords;
  // The order of the fields matters for the positional form, so a new field belongs at the end,
  // where shorter arrays still fit.
  return util::json::record<T>("TollInvoiceWords", KVR_OCR_FIELD(T, invoice_code), KVR_OCR_FIELD(T, invoice_num),
                               KVR_OCR_FIELD(T, invoice_date), KVR_OCR_FIELD(T, entrance), KVR_OCR_FIELD(T, exit),
                               KVR_OCR_FIELD(T, total_amount), KVR_OCR_FIELD(T, vehicle_type),
                               KVR_OCR_FIELD(T, vehicle_plate));
}
constexpr auto json_record(std::type_identity<TaxiReceiptWords>) {
  using T = TaxiReceiptWords;
  return util::json::record<T>("TaxiReceiptWords", KVR_OCR_FIELD(T, invoice_code), KVR_OCR_FIELD(T, invoice_num),
                               KVR_OCR_FIELD(T, taxi_num), KVR_OCR_FIELD(T, date), KVR_OCR_FIELD(T, time),
                               KVR_OCR_FIELD(T, price), KVR_OCR_FIELD(T, mileage), KVR_OCR_FIELD(T, total_fare),
                               KVR_OCR_FIELD(T, fuel_oil_surcharge), KVR_OCR_FIELD(T, call_service_surcharge));
}
constexpr auto json_record(std::type_identity<RideItineraryWords>) {
  using T = RideItineraryWords;
  return util::json::record<T>("RideItineraryWords", KVR_OCR_FIELD(T, order_id), KVR_OCR_FIELD(T, start_time),
                               KVR_OCR_FIELD(T, end_time), KVR_OCR_FIELD(T, departure), KVR_OCR_FIELD(T, destination),
                               KVR_OCR_FIELD(T, total_amount), KVR_OCR_FIELD(T, distance),
                               KVR_OCR_FIELD(T, driver_name), KVR_OCR_FIELD(T, car_number),
                               KVR_OCR_FIELD(T, car_model));
}

// The four envelope keys of a typed reply record, named after the record
// ("struct TollInvoiceResult") in type errors.
constexpr std::string_view reply_name(std::type_identity<VatInvoiceWords>) { return "VatInvoiceResult"; }
// A new words type needs its own overload: the envelope template below calls reply_name for it and
// would not compile without one.
constexpr std::string_view reply_name(std::type_identity<AirTicketWords>) { return "AirTicketResult"; }
constexpr std::string_view reply_name(std::type_identity<TrainTicketWords>) { return "TrainTicketResult"; }
constexpr std::string_view reply_name(std::type_identity<TollInvoiceWords>) { return "TollInvoiceResult"; }
constexpr std::string_view reply_name(std::type_identity<TaxiReceiptWords>) { return "TaxiReceiptResult"; }
constexpr std::string_view reply_name(std::type_identity<RideItineraryWords>) { return "RideItineraryResult"; }

// One description serves every typed reply; only the words type and the reported name differ.
// Since error_code and words_result may each be absent, a refusal without words and a result
// without an error both fit.
template <class Words>
constexpr auto json_record(std::type_identity<OcrReply<Words>>) {
  using T = OcrReply<Words>;
  return util::json::record<T>(reply_name(std::type_identity<Words>{}), KVR_OCR_FIELD(T, words_result_num),
                               KVR_OCR_FIELD(T, words_result), KVR_OCR_FIELD(T, error_code),
                               KVR_OCR_FIELD(T, error_msg));
}
#undef KVR_OCR_FIELD

namespace {

// Holds views only, so the texts must outlive the table; the tables below use string literals.
struct KeyAlias {
  std::string_view alias, name;
};

// Gives the second spellings of a member its own name inside words_result, so
// that a member sent under two spellings fails as a repeated member.
void rename_word_keys(util::json::Value& root, std::span<const KeyAlias> aliases) {
  // A root of another type is left untouched, and the typed read that follows deals with it.
  if (!root.is_object()) return;
  for (auto& m : root.members) {
    // Only keys directly inside words_result are renamed. Envelope keys stay as they are, and a
    // words_result that is null or an array is skipped.
    if (m.key != "words_result" || !m.value.is_object()) continue;
    for (auto& w : m.value.members) {
      // The loop does not stop at a match, so a name must not itself be an alias of a later entry,
      // or the key would be renamed twice. Neither table has such a chain.
      for (const auto& a : aliases)
        if (w.key == a.alias) w.key = std::string(a.name);
    }
  }
}

// The direct route for records without alternative spellings. The error is the reader's own text
// without a prefix, which callers add.
template <class T>
std::expected<T, std::string> read_body(std::string_view body) {
  auto r = util::json::read<T>(body);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Renaming has to happen between parsing and the typed read, since the record knows one name per
// member. With the air ticket table, {"words_result":{"dev_fund":"50"}} is read as
// caac_development_fund "50".
template <class T>
std::expected<T, std::string> read_with_aliases(std::string_view body, std::span<const KeyAlias> aliases) {
  auto tree = util::json::parse(body);
  if (!tree) return std::unexpected(tree.error().to_string());
  rename_word_keys(*tree, aliases);
  // Takes the same body the tree was parsed from; the two must stay a pair.
  auto r = util::json::read_tree<T>(*tree, body);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// The left side is the spelling in the reply, the right side the member name in AirTicketWords. A
// right side that matches no member would leave the value unread.
constexpr KeyAlias kAirTicketAliases[] = {
    {"issued_date", "issue_date"}, {"dev_fund", "caac_development_fund"}, {"ticket_number", "e_ticket_number"}};
// Matching is exact, so each variant in letter case needs an entry of its own.
constexpr KeyAlias kTrainTicketAliases[] = {
    {"Refund_flag", "refund_flag"}, {"RefundFlag", "refund_flag"}, {"refundFlag", "refund_flag"}};

}  // namespace

std::expected<BaiduOcrResult, std::string> read_baidu_ocr_result(const OcrHttpReply& reply) {
  // Takes the whole reply but reads only its body; the HTTP status is not looked at, so an error
  // page fails as invalid JSON.
  return read_body<BaiduOcrResult>(reply.body);
}
std::expected<VatInvoiceResult, std::string> parse_vat_invoice_result(std::string_view body) {
  return read_body<VatInvoiceResult>(body);
}
std::expected<AirTicketResult, std::string> parse_air_ticket_result(std::string_view body) {
  return read_with_aliases<AirTicketResult>(body, kAirTicketAliases);
}
std::expected<TollInvoiceResult, std::string> parse_toll_invoice_result(std::string_view body) {
  return read_body<TollInvoiceResult>(body);
}
std::expected<TaxiReceiptResult, std::string> parse_taxi_receipt_result(std::string_view body) {
  return read_body<TaxiReceiptResult>(body);
}
std::expected<RideItineraryResult, std::string> parse_ride_itinerary_result(std::string_view body) {
  return read_body<RideItineraryResult>(body);
}

std::expected<TrainTicketResult, std::string> parse_train_ticket_reply(std::string_view body) {
  // The trimmed view is used for both the parse and the typed read, so that tree and text agree.
  const std::string_view text = util::text::trim(body);
  auto tree = util::json::parse(text);
  // Unlike the other parsers, this one puts its own prefix on both errors and so tells broken JSON
  // from JSON that does not fit the record. A caller that added a prefix would double it.
  if (!tree) return std::unexpected("解析火车票识别响应JSON失败: " + tree.error().to_string());
  // "RefundFlag" and "refundFlag" both become "refund_flag"; a reply with both then holds a
  // repeated member and is refused by the read below.
  rename_word_keys(*tree, kTrainTicketAliases);
  auto r = util::json::read_tree<TrainTicketResult>(*tree, text);
  if (!r) return std::unexpected("解析火车票识别响应失败: " + r.error().to_string());
  return std::move(*r);
}

}  // namespace kvr::baidu_ocr
