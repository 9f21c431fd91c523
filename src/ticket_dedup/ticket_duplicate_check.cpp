/*
 * Tells whether a ticket described by a map of fields matches one already stored. The ticket type
 * text selects the fields required, the key built from them and the lookup. Most branches leave a
 * found ticket id, a match type and a message, which the shared tail turns into the result unless
 * the id is the ticket's own. Train tickets and unsupported types fill the result themselves and
 * return early. A required field must pass the missing check before its value is dereferenced.
 */
#include "ticket_dedup/ticket_duplicate_check.h"

#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/store_operation.h"
#include "db/invoice_identity.h"
#include "db/rows.h"
#include "logger/logger.h"
#include "ride_hailing/ride_hailing_saving.h"
#include "ticket_store/hotel_folio_store.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <initializer_list>

namespace kvr::ticket_dedup {

namespace {

namespace ars = archive_record_service;
using util::sqlite::Connection;
using Fields = std::map<std::string, std::string>;
using Found = std::expected<std::optional<std::string>, std::string>;  // the found row's ticket id

// Absent means the key is not in the map; a key with an empty value comes back as an empty string.
std::optional<std::string> field(const Fields& f, const char* name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return it->second;
}

// The first missing field's error, in check order.
std::optional<std::string> missing(const Fields& f, std::initializer_list<const char*> names) {
  // Tests for the key only, so an empty value passes. If both stay dates are lacking, the error
  // names check_in_date alone, as it is listed first.
  for (const char* n : names)
    if (!f.count(n)) return fmt::format("缺少 {} 字段", n);
  return std::nullopt;
}

// Reduces any row type to its ticket id, so the branches can share one tail. The body returns an
// expected optional row, which gives three outcomes: a failed query stays an error, no row becomes
// an empty optional, and a row becomes its ticket_record_id.
template <class Lookup>
Found lookup(Lookup&& body) {
  return ars::run_store_operation("检查重复失败: ", [&](Connection& c) -> Found {
    auto row = body(c);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>((*row)->ticket_record_id);
  });
}

}  // namespace

// All four keys are written whatever the outcome, with null for absent values.
nlohmann::ordered_json to_json(const DuplicateCheckResult& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["is_duplicate"] = r.is_duplicate;
  j["duplicate_ticket_id"] = opt(r.duplicate_ticket_id);
  j["duplicate_type"] = opt(r.duplicate_type);
  j["message"] = opt(r.message);
  return j;
}

std::expected<DuplicateCheckResult, std::string> check_ticket_duplicate(std::string_view ticket_record_id,
                                                                        std::string_view ticket_type,
                                                                        const Fields& fields) {
  logger::info(fmt::format("[命令] 检查票据重复: ticket_record_id={}, ticket_type={}", ticket_record_id, ticket_type));
  // Comes before the type is looked at, so without a database even an unsupported type or an
  // incomplete field map gets this error.
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  DuplicateCheckResult result;
  // Captures by reference, so it logs and returns the result as it stands when called. Error
  // returns bypass it and log no completion.
  auto done = [&]() {
    logger::info(fmt::format("[命令] 检查票据重复完成: ticket_record_id={}, is_duplicate={}", ticket_record_id,
                             result.is_duplicate ? "true" : "false"));
    return result;
  };
  Found found = std::optional<std::string>{};
  std::string type, message;

  if (ticket_type == "火车票") {
    if (auto m = missing(fields, {"ocr_content"})) return std::unexpected(*m);
    auto verdict = ars::find_duplicate_ticket(*field(fields, "ocr_content"), ticket_record_id);
    // This search does not go through the lookup helper, so the error prefix is added here. The
    // ticket's own id is handed to the search, since this branch returns before the comparison at
    // the end.
    if (!verdict) return std::unexpected("检查重复失败: " + verdict.error());
    if (verdict->is_duplicate) {
      result = {true, verdict->existing_ticket_record_id, "invoice_number", "相同发票号码的火车票已存在"};
    }
    return done();
  } else if (ticket_type == "机票" || ticket_type == "飞机行程单") {
    if (auto m = missing(fields, {"ticket_number"})) return std::unexpected(*m);
    std::string number = *field(fields, "ticket_number");
    found = lookup([&](Connection& c) { return db::get_flight_ticket_by_ticket_number(c, number); });
    type = "ticket_number";
    message = "电子客票号码 " + number + " 已存在";
  } else if (ticket_type == "酒店发票" || ticket_type == "网约车发票" || ticket_type == "餐饮发票") {
    bool dining = ticket_type == "餐饮发票";
    // The code is required for hotel and ride-hailing invoices but not for dining ones. An empty
    // code still counts as sent.
    if (auto m = dining ? missing(fields, {"invoice_number"}) : missing(fields, {"invoice_code", "invoice_number"}))
      return std::unexpected(*m);
    std::string number = *field(fields, "invoice_number");
    // With a code, the same invoice as the saves judge it: same code and
    // number, or the same number when neither has a code (8-digit numbers
    // repeat across codes). Without one (the page sends none for dining
    // invoices) the number is all there is to go by, whatever the stored code.
    const std::optional<std::string> code = field(fields, "invoice_code");
    // Only a dining invoice can reach the number-only search, because the other two types have
    // been refused by now if the code is absent. The mapper is a parameter because dining rows
    // have their own.
    auto same = [&](db::InvoiceTable table, auto map) {
      return lookup([&](Connection& c) {
        return code ? db::find_same_live_invoice(c, table, code, number, map)
                    : db::find_live_invoice_by_number(c, table, number, map);
      });
    };
    if (ticket_type == "酒店发票")
      found = same(db::InvoiceTable::Hotel, db::map_invoice_row);
    else if (!dining)
      found = same(db::InvoiceTable::RideHailing, db::map_invoice_row);
    else
      found = same(db::InvoiceTable::Dining, db::map_dining_invoice_row);
    type = "invoice_code_number";
    message = "发票号码 " + number + " 已存在";
  } else if (ticket_type == "酒店水单") {
    if (auto m = missing(fields, {"hotel_name", "check_in_date", "check_out_date"})) return std::unexpected(*m);
    // The digest the folio save stores, built from the same fields, so a
    // stored copy can be found at all. Fields the page does not send count as
    // absent, as they would in a saved folio without them.
    db::HotelFolioRow folio;
    folio.hotel_name = field(fields, "hotel_name");
    folio.check_in_date = field(fields, "check_in_date");
    folio.check_out_date = field(fields, "check_out_date");
    folio.total_amount = field(fields, "total_amount");
    folio.folio_number = field(fields, "folio_number");
    folio.guest_name = field(fields, "guest_name");
    folio.room_number = field(fields, "room_number");
    folio.charges_json = field(fields, "charges_json");
    std::string digest = ticket_store::saved_folio_content_hash(folio);
    found = lookup([&](Connection& c) { return db::find_hotel_folio_by_content_hash(c, digest, ticket_record_id); });
    type = "content_hash";
    message = "相同内容的水单已存在";
  } else if (ticket_type == "网约车行程单") {
    if (auto m = missing(fields, {"platform", "passenger_name", "trip_start_date", "trip_end_date"}))
      return std::unexpected(*m);
    // The digest is exact, so field order and separators matter: platform P, passenger A,
    // 2024-05-01 to 2024-05-03 must hash as "P_A_2024-05-01_2024-05-03".
    std::string key = *field(fields, "platform") + "_" + *field(fields, "passenger_name") + "_" +
                      *field(fields, "trip_start_date") + "_" + *field(fields, "trip_end_date");
    std::string digest = util::sha256_hex(key);
    found = lookup([&](Connection& c) { return ride_hailing::find_itinerary_by_content_hash(c, digest); });
    type = "content_hash";
    message = "相同内容的行程单已存在";
  } else {
    // An unsupported type is a normal answer carrying only a message, not an error.
    result.message = "该票据类型暂不支持重复检查";
    return done();
  }
  if (!found) return std::unexpected(found.error());
  // Finding the ticket itself is no duplicate: checking T1 and finding T1 leaves the result
  // untouched, while finding T2 reports T2. The type and message set by the branches are used only
  // here, so they can be filled in before it is known whether anything was found.
  if (*found && **found != ticket_record_id) result = {true, **found, type, message};
  return done();
}

}  // namespace kvr::ticket_dedup
