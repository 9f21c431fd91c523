// One ticket's view: its detail with the per-type fields, its original data
// and its edit history. All three only read.
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_readers.h"
#include "lib/args.h"
#include "lib/ticket_commands.h"
#include "lib/ticket_detail.h"
#include "logger/logger.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kvr::lib {

namespace ars = archive_record_service;
using Json = nlohmann::ordered_json;
using ars::Connection;
using ars::OptText;

namespace {

// Keys are added in ascending byte order, so the object is written sorted.
struct Details {
  Json obj = Json::object();
  // The key is written for an absent value as well, so tickets of one type show the same set of
  // keys.
  void put(const char* key, const OptText& v) { obj[key] = ars::opt_json(v); }
};

// ordered_json writes keys in the order they were put, so a new key belongs at its byte-order
// place and not at the end. Upper case sorts before lower case, and a key sorts before a longer
// one that starts with it.
Json flight_details(const db::FlightTicketRow& f) {
  Details d;
  d.put("airline", f.airline);
  d.put("arrivalDate", f.arrival_date);
  d.put("arrivalTime", f.arrival_time);
  d.put("class", f.class_);
  d.put("currency", f.currency);
  d.put("departureDate", f.departure_date);
  d.put("departureTime", f.departure_time);
  d.put("destination", f.destination);
  d.put("flightNumber", f.flight_number);
  d.put("origin", f.origin);
  d.put("passengerName", f.passenger_name);
  d.put("ticketNumber", f.ticket_number);
  d.put("totalAmount", f.total_amount);
  return d.obj;
}

// Shared by hotel and ride-hailing invoices. Without `with_code_number` the key invoiceCodeNumber
// is left out altogether, not written with an absent value.
Json invoice_details(const db::InvoiceRow& i, bool with_code_number) {
  Details d;
  d.put("buyerName", i.purchaser_name);
  d.put("invoiceCode", i.invoice_code);
  if (with_code_number) d.put("invoiceCodeNumber", i.invoice_code_number);
  d.put("invoiceDate", i.invoice_date);
  d.put("invoiceNumber", i.invoice_number);
  d.put("invoiceType", i.invoice_type);
  d.put("sellerName", i.seller_name);
  d.put("subtotalAmount", i.subtotal_amount);
  d.put("totalAmount", i.total_amount);
  return d.obj;
}

Json folio_details(const db::HotelFolioRow& f) {
  Details d;
  d.put("checkInDate", f.check_in_date);
  d.put("checkOutDate", f.check_out_date);
  d.put("currency", f.currency);
  d.put("folioNumber", f.folio_number);
  d.put("guestName", f.guest_name);
  d.put("hotelName", f.hotel_name);
  d.put("roomNumber", f.room_number);
  d.put("totalAmount", f.total_amount);
  return d.obj;
}

Json itinerary_details(const db::RideHailingItineraryRow& i) {
  Details d;
  d.put("departure", i.departure);
  d.put("destination", i.destination);
  d.put("driverName", i.driver_name);
  d.put("licensePlate", i.license_plate);
  d.put("passengerName", i.passenger_name);
  d.put("platform", i.platform);
  d.put("totalAmount", i.total_amount);
  d.put("tripEndDate", i.trip_end_date);
  d.put("tripStartDate", i.trip_start_date);
  return d.obj;
}

// Group 1 of the first match of a railway pattern, or none (also when the
// pattern did not compile).
using CompiledPattern = std::expected<util::Regex, std::string>;
std::optional<std::string> railway_group(const CompiledPattern& re, std::string_view text) {
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->str(1));
}

// `what` must not be empty: find would then hit position 0 again and again while erase removes
// nothing. Each search starts at the front, so a `what` that forms when the text closes up after
// an erase goes too.
std::string remove_all(std::string s, std::string_view what) {
  for (std::size_t p; (p = s.find(what)) != std::string::npos;) s.erase(p, what.size());
  return s;
}

// Moves on past the inserted text, so a `with` that contains `what` is not replaced again. `what`
// must not be empty here either, as find would match at any position.
std::string replace_all_text(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size()) s.replace(p, what.size(), with);
  return s;
}

// An absent value stays absent; a captured one of blanks only becomes an empty text.
OptText trimmed(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  return std::string(util::text::trim(*v));
}

}  // namespace

// Finds the fields by their printed labels. The patterns are function-local statics, compiled once
// on the first call with thread-safe initialisation. A pattern that fails to compile or to match
// costs just its own field; the other keys are still filled.
Json railway_details(const OptText& ocr_content) {
  // `\w+` ends at the first character that is not a word character, so this value needs no
  // trimming, unlike the stations and the seat, whose `[^\n]+` runs to the end of the line.
  static const CompiledPattern kTrain = util::Regex::compile(R"(车次[:：]\s*(\w+))");
  // The label must stand at the start of the text or of a line, so a longer label that merely ends
  // in 日期, such as 开票日期, is not taken for the departure date.
  static const CompiledPattern kDate =
      util::Regex::compile(R"((?:^|[\n])日期[:：]\s*(\d{4}[年/-]\d{1,2}[月/-]\d{1,2}[日]?))");
  static const CompiledPattern kDeparture = util::Regex::compile(R"(出发站[:：]\s*([^\n]+))");
  static const CompiledPattern kArrival = util::Regex::compile(R"(到达站[:：]\s*([^\n]+))");
  static const CompiledPattern kSeat = util::Regex::compile(R"(席别[:：]\s*([^\n]+))");
  static const CompiledPattern kAmount = util::Regex::compile(R"((?:票价|车票金额)[:：]\s*[¥￥]?\s*([\d,]+\.?\d*))");

  const std::string text = ocr_content.value_or(std::string());
  auto date = railway_group(kDate, text);
  // 2024年3月5日 becomes 2024-3-5: month and day are not padded to two digits, and a date printed
  // with slashes keeps them.
  if (date) *date = remove_all(replace_all_text(replace_all_text(*date, "年", "-"), "月", "-"), "日");
  auto amount = railway_group(kAmount, text);
  // Thousands separators go: 1,234.50 becomes 1234.50.
  if (amount) *amount = remove_all(*amount, ",");
  Details d;
  d.put("arrivalStation", trimmed(railway_group(kArrival, text)));
  d.put("departureDate", date);
  d.put("departureStation", trimmed(railway_group(kDeparture, text)));
  d.put("ocrContent", ocr_content);
  d.put("seatType", trimmed(railway_group(kSeat, text)));
  d.put("totalAmount", amount);
  d.put("trainNumber", railway_group(kTrain, text));
  return d.obj;
}

// Loads the archive ticket first, because its stored type decides which typed table is read. The
// outer keys follow the order of the assignments; only `details` is sorted.
db::RowResult<Json> build_ticket_detail(Connection& conn, std::string_view ticket_record_id) {
  auto ticket = ars::load_archive_ticket_by_record_id(conn, ticket_record_id);
  if (!ticket) return std::unexpected(ticket.error());
  if (!*ticket) return ars::plain_failure("票据不存在");
  const ars::ArchiveTicket& t = **ticket;
  Json out;
  out["ticketRecordId"] = t.ticket_record_id;
  out["ticketType"] = t.ticket_type;
  out["fileName"] = t.ticket_name;
  // A missing path becomes an empty text, so this key holds a string in either case.
  out["filePath"] = t.local_path.value_or(std::string());
  out["ocrContent"] = ars::opt_json(t.ocr_content);
  out["isManuallyEdited"] = t.is_manually_edited;

  // A typed row that is missing gives no details; a failing read fails all.
  auto from = [](auto row, auto shape) -> db::RowResult<Json> {
    // `row` is an expected that holds an optional: the outer layer tells of a failed read, the
    // inner one of a missing row.
    if (!row) return std::unexpected(row.error());
    return *row ? shape(**row) : Json::object();
  };
  // Preset to `{}`, which is what a type outside the chain below ends with.
  db::RowResult<Json> details = Json::object();
  // Train tickets are the one type in this chain whose details come from the recognised text and
  // not from a typed row, so they need no query of their own.
  const std::string& type = t.ticket_type;
  if (type == "机票" || type == "飞机行程单")
    details = from(ars::load_flight_ticket_by_ticket_record_id(conn, ticket_record_id), flight_details);
  else if (type == "酒店发票")
    details = from(ars::load_hotel_invoice_by_ticket_record_id(conn, ticket_record_id),
                   [](const db::InvoiceRow& i) { return invoice_details(i, true); });
  else if (type == "酒店水单")
    details = from(ars::load_hotel_folio_by_ticket_record_id(conn, ticket_record_id), folio_details);
  else if (type == "网约车发票")
    details = from(ars::load_ride_hailing_invoice_by_ticket_record_id(conn, ticket_record_id),
                   [](const db::InvoiceRow& i) { return invoice_details(i, false); });
  else if (type == "网约车行程单")
    details = from(ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, ticket_record_id), itinerary_details);
  else if (type == "火车票")
    details = railway_details(t.ocr_content);
  if (!details) return std::unexpected(details.error());
  out["details"] = std::move(*details);
  return out;
}

namespace {

CommandResult get_ticket_detail(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 获取票据详情: ticket_record_id=" + *id);
  auto detail =
      ars::run_store_operation("获取票据详情失败: ", [&](Connection& conn) { return build_ticket_detail(conn, *id); });
  if (!detail) return std::unexpected(detail.error());
  logger::info("[命令] 获取票据详情成功: ticket_record_id=" + *id);
  return std::move(*detail);
}

// Answers with the text stored for the ticket, which is not parsed here. No stored row is no
// error: the inner value stays empty and the log shows has_data=false.
CommandResult get_ticket_original_data(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 获取票据原始数据: ticket_record_id=" + *id);
  auto data = ars::run_store_operation("查询原始数据失败: ", [&](Connection& conn) -> db::RowResult<OptText> {
    auto st = conn.prepare("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, *id); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return OptText{};
    auto v = db::read_required_text(*st, 0);
    if (!v) return std::unexpected(v.error());
    return OptText(std::move(*v));
  });
  if (!data) return std::unexpected(data.error());
  logger::info(fmt::format("[命令] 获取原始数据成功: ticket_record_id={}, has_data={}", *id, data->has_value()));
  return ars::opt_json(*data);
}

// `columns` must list the keys in the order of the SELECT in get_ticket_edit_history, since `col`
// counts along with it; a column put in the middle of one side only would shift the later values
// to the wrong keys. The flag picks the reader, for required or for optional text.
db::RowResult<Json> map_history_entry(const util::sqlite::Statement& st) {
  Json j;
  const std::pair<const char*, bool> columns[] = {{"editId", true},    {"ticketRecordId", true}, {"editType", true},
                                                  {"fieldName", false}, {"oldValue", false},      {"newValue", false},
                                                  {"editedBy", true},  {"editReason", false},    {"createdAt", false}};
  int col = 0;
  for (const auto& [key, required] : columns) {
    if (required) {
      auto v = db::read_required_text(st, col);
      if (!v) return std::unexpected(v.error());
      j[key] = std::move(*v);
    } else {
      auto v = db::read_optional_text(st, col);
      if (!v) return std::unexpected(v.error());
      j[key] = ars::opt_json(*v);
    }
    ++col;
  }
  return j;
}

// The ticket itself is not looked up, so an id without history gives an empty array and not an
// error. The newest edits come first.
CommandResult get_ticket_edit_history(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 获取票据编辑历史: ticket_record_id=" + *id);
  auto rows = ars::run_store_operation("查询编辑历史失败: ", [&](Connection& conn) {
    return db::all_mapped_rows(conn,
                               "SELECT edit_id, ticket_record_id, edit_type, field_name, old_value, new_value, "
                               "edited_by, edit_reason, created_at FROM ticket_edit_history "
                               "WHERE ticket_record_id = ?1 ORDER BY created_at DESC",
                               map_history_entry, *id);
  });
  if (!rows) return std::unexpected(rows.error());
  logger::info(fmt::format("[命令] 获取编辑历史成功: ticket_record_id={}, count={}", *id, rows->size()));
  Json out = Json::array();
  for (auto& e : *rows) out.push_back(std::move(e));
  return out;
}

}  // namespace

void register_ticket_detail_commands(CommandRegistry& r) {
  r.add("get_ticket_detail", get_ticket_detail);
  r.add("get_ticket_original_data", get_ticket_original_data);
  r.add("get_ticket_edit_history", get_ticket_edit_history);
}

}  // namespace kvr::lib
