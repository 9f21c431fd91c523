// The ticket editor's two commands: content edits (checked, with history and
// original data) and type changes (old typed row retired, a live row in the
// new type's table).
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_readers.h"
#include "db/rows_detail.h"
#include "db/rows_original_data.h"
#include "lib/args.h"
#include "lib/ticket_commands.h"
#include "lib/ticket_edit.h"
#include "logger/logger.h"
#include "ticket_store/readers.h"
#include "util/json_reader.h"
#include "util/regex.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace kvr::lib {

namespace ars = archive_record_service;
namespace tv = ticket_validator;
using ars::Connection;
using ars::OptText;
using Json = nlohmann::ordered_json;

namespace {

// ---- Field check --------------------------------------------------------------

const util::Regex& invoice_number_8_re() { return KVR_REGEX(kEditInvoiceNumber, R"(^\d{8}\z)"); }

// Empty text gets a message of its own before the pattern is tried. `\z` matches only at the very
// end, so eight digits followed by a line break are refused: 12345678 passes, 1234567 does not.
tv::TicketValidationResult check_invoice_number(std::string_view v) {
  if (v.empty()) return tv::ticket_validation_error("发票号码不能为空");
  if (!invoice_number_8_re().is_match(v)) return tv::ticket_validation_error("发票号码必须是8位数字");
  return {};
}

// Names the keys to check for a type; null means that the type has no rules and its fields pass.
// The lists are statics, so the pointer stays valid after the return. Their order is the order in
// which the checks run.
const std::vector<std::string_view>* checked_keys(std::string_view type) {
  static const std::vector<std::string_view> hotel_invoice{"invoice_code", "invoice_number", "invoice_date",
                                                           "total_amount"};
  static const std::vector<std::string_view> ride_invoice{"invoice_code", "invoice_number", "invoice_date"};
  static const std::vector<std::string_view> folio{"check_in_date", "check_out_date", "total_amount"};
  static const std::vector<std::string_view> flight{"departure_date", "total_amount"};
  if (type == "酒店发票") return &hotel_invoice;
  if (type == "网约车发票") return &ride_invoice;
  if (type == "酒店水单") return &folio;
  if (type == "机票" || type == "飞机行程单") return &flight;
  return nullptr;
}

// A key without a branch of its own is checked as a date. A key added to checked_keys that is no
// date therefore needs a branch here, or its good values would be judged by the date rule.
tv::TicketValidationResult check_one(std::string_view key, std::string_view value) {
  if (key == "invoice_code") return tv::validate_invoice_code(value);
  if (key == "invoice_number") return check_invoice_number(value);
  if (key == "total_amount") return tv::validate_amount_text(value);
  return tv::validate_date_text(value);
}

// ---- Content update: the fixed table of editable types ------------------------

enum class EditKind { Flight, HotelInvoice, RideInvoice, Folio, Itinerary };

// Holds what differs between the editable ticket types, so that apply_ticket_content_update can
// run the same steps for each. `kind` selects the loader in load_row and the extra work for
// itineraries.
struct EditLine {
  EditKind kind;
  const char* update_sql_head;  // "UPDATE <table> SET "
  // The single `?` takes the typed row's own id, bound after the values of the SET clauses.
  const char* update_sql_tail;  // " WHERE <id column> = ?"
  // These names go into the SQL text itself, so they must be fixed column names of the table. Each
  // also belongs in the `columns` map that load_row fills, which supplies the old value for the
  // history.
  std::vector<const char*> editable;
  bool has_updated_at;
  // Whether the values from before the first edit are kept; this needs `original` to be filled by
  // load_row.
  bool keeps_original;
  const char* missing_row;
};

// Gives the line for a stored type label, or null when the content of that type cannot be edited.
// Both flight labels share one line because their rows are in the same table. The lines are
// statics, so the pointer outlives the call.
const EditLine* edit_line(std::string_view type) {
  static const EditLine flight{EditKind::Flight,
                               "UPDATE flight_tickets SET ",
                               " WHERE ticket_id = ?",
                               {"flight_number", "passenger_name", "origin", "destination", "departure_date",
                                "airline", "total_amount"},
                               true,
                               true,
                               "机票不存在"};
  static const EditLine hotel_invoice{EditKind::HotelInvoice,
                                      "UPDATE hotel_invoices SET ",
                                      " WHERE invoice_id = ?",
                                      {"invoice_code", "invoice_number", "invoice_date", "seller_name", "total_amount"},
                                      true,
                                      false,
                                      "酒店发票不存在"};
  static const EditLine ride_invoice{EditKind::RideInvoice,
                                     "UPDATE ride_hailing_invoices SET ",
                                     " WHERE invoice_id = ?",
                                     {"invoice_code", "invoice_number", "invoice_date", "seller_name", "total_amount"},
                                     false,
                                     false,
                                     "网约车发票不存在"};
  static const EditLine folio{EditKind::Folio,
                              "UPDATE hotel_folios SET ",
                              " WHERE folio_id = ?",
                              {"hotel_name", "guest_name", "room_number", "check_in_date", "check_out_date",
                               "folio_number", "total_amount"},
                              true,
                              true,
                              "酒店水单不存在"};
  static const EditLine itinerary{EditKind::Itinerary,
                                  "UPDATE ride_hailing_itineraries SET ",
                                  " WHERE itinerary_id = ?",
                                  {"platform", "passenger_name", "departure", "destination", "trip_start_date",
                                   "trip_end_date", "total_amount"},
                                  false,
                                  true,
                                  "网约车行程单不存在"};
  if (type == "机票" || type == "飞机行程单") return &flight;
  if (type == "酒店发票") return &hotel_invoice;
  if (type == "网约车发票") return &ride_invoice;
  if (type == "酒店水单") return &folio;
  if (type == "网约车行程单") return &itinerary;
  return nullptr;
}

// The loaded typed row as the update needs it: its id, its column values by
// name and, for the types that keep it, its original-data object.
struct LoadedRow {
  // The typed row's own id, such as ticket_id or folio_id, and not the ticket_record_id it was
  // found by.
  OptText id;
  // Holds the editable columns as they were before the edit. A key that is not in here counts as
  // having no old value.
  std::map<std::string, OptText, std::less<>> columns;
  std::optional<nlohmann::json> original;  // keys sorted by the object itself
  OptText trips_json;
};

nlohmann::json text_or_null(const OptText& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// The pointers refer to fields of the loaded row and are used only during this call. Absent values
// are stored as JSON null, so their keys stay visible. nlohmann::json sorts its keys, so the order
// of `members` has no effect on the stored text.
void add_original(LoadedRow& r, std::initializer_list<std::pair<const char*, const OptText*>> members) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : members) o[k] = text_or_null(*v);
  r.original = std::move(o);
}

// Brings the different row types into one shape. An error stays an error, a missing row becomes an
// empty optional, and a found row is passed to the filler of its kind.
Result<std::optional<LoadedRow>> load_row(Connection& conn, EditKind kind, std::string_view id) {
  auto wrap = [](auto row, auto fill) -> Result<std::optional<LoadedRow>> {
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<LoadedRow>{};
    LoadedRow out;
    fill(**row, out);
    return std::optional<LoadedRow>(std::move(out));
  };
  // Serves both invoice kinds, whose rows share one type. It leaves `original` unset, in line with
  // keeps_original being false for both.
  auto invoice_fill = [](const db::InvoiceRow& i, LoadedRow& r) {
    r.id = i.invoice_id;
    r.columns = {{"invoice_code", i.invoice_code},
                 {"invoice_number", i.invoice_number},
                 {"invoice_date", i.invoice_date},
                 {"seller_name", i.seller_name},
                 {"total_amount", i.total_amount}};
  };
  switch (kind) {
    case EditKind::Flight:
      return wrap(ars::load_flight_ticket_by_ticket_record_id(conn, id), [](const db::FlightTicketRow& f, LoadedRow& r) {
        r.id = f.ticket_id;
        r.columns = {{"flight_number", f.flight_number}, {"passenger_name", f.passenger_name},
                     {"origin", f.origin},               {"destination", f.destination},
                     {"departure_date", f.departure_date}, {"airline", f.airline},
                     {"total_amount", f.total_amount}};
        // The kept fields are the editable ones of this type. A column made editable later has to
        // be added here too, or the original data would lack its first value.
        add_original(r, {{"airline", &f.airline},
                         {"departure_date", &f.departure_date},
                         {"destination", &f.destination},
                         {"flight_number", &f.flight_number},
                         {"origin", &f.origin},
                         {"passenger_name", &f.passenger_name},
                         {"total_amount", &f.total_amount}});
      });
    case EditKind::HotelInvoice: return wrap(ars::load_hotel_invoice_by_ticket_record_id(conn, id), invoice_fill);
    case EditKind::RideInvoice: return wrap(ars::load_ride_hailing_invoice_by_ticket_record_id(conn, id), invoice_fill);
    case EditKind::Folio:
      return wrap(ars::load_hotel_folio_by_ticket_record_id(conn, id), [](const db::HotelFolioRow& f, LoadedRow& r) {
        r.id = f.folio_id;
        r.columns = {{"hotel_name", f.hotel_name},       {"guest_name", f.guest_name},
                     {"room_number", f.room_number},     {"check_in_date", f.check_in_date},
                     {"check_out_date", f.check_out_date}, {"folio_number", f.folio_number},
                     {"total_amount", f.total_amount}};
        add_original(r, {{"check_in_date", &f.check_in_date},
                         {"check_out_date", &f.check_out_date},
                         {"folio_number", &f.folio_number},
                         {"guest_name", &f.guest_name},
                         {"hotel_name", &f.hotel_name},
                         {"room_number", &f.room_number},
                         {"total_amount", &f.total_amount}});
      });
    case EditKind::Itinerary:
      return wrap(ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, id),
                  [](const db::RideHailingItineraryRow& i, LoadedRow& r) {
                    r.id = i.itinerary_id;
                    r.trips_json = i.trips_json;
                    r.columns = {{"platform", i.platform},
                                 {"passenger_name", i.passenger_name},
                                 {"departure", i.departure},
                                 {"destination", i.destination},
                                 {"trip_start_date", i.trip_start_date},
                                 {"trip_end_date", i.trip_end_date},
                                 {"total_amount", i.total_amount}};
                    // More than the editable fields is kept here, among them driver, phone and the
                    // whole trips_json, since an amount edit rewrites that text. trip_count is
                    // added separately below because add_original takes text fields only.
                    add_original(r, {{"apply_date", &i.apply_date},
                                     {"arrival_time", &i.arrival_time},
                                     {"car_type", &i.car_type},
                                     {"departure", &i.departure},
                                     {"departure_time", &i.departure_time},
                                     {"destination", &i.destination},
                                     {"distance", &i.distance},
                                     {"driver_name", &i.driver_name},
                                     {"duration", &i.duration},
                                     {"license_plate", &i.license_plate},
                                     {"order_time", &i.order_time},
                                     {"passenger_name", &i.passenger_name},
                                     {"phone", &i.phone},
                                     {"platform", &i.platform},
                                     {"total_amount", &i.total_amount},
                                     {"trip_end_date", &i.trip_end_date},
                                     {"trip_start_date", &i.trip_start_date},
                                     {"trips_json", &i.trips_json}});
                    (*r.original)["trip_count"] =
                        i.trip_count ? nlohmann::json(*i.trip_count) : nlohmann::json(nullptr);
                  });
  }
  return std::optional<LoadedRow>{};
}

// Gives one line without extra spaces, with Chinese text kept as UTF-8 and not escaped. The
// `replace` handler turns invalid UTF-8 into the replacement character, where the default handler
// would throw.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The itinerary's trips_json with the first trip's "totalAmount" set to the
// new amount, or none when the stored text is absent, is no JSON array, or
// its first element can carry no member (a number, text, boolean or array).
std::optional<std::string> trips_json_with_amount(const OptText& stored, const std::string& amount) {
  if (!stored) return std::nullopt;
  auto parsed = util::json::parse_nlohmann(*stored);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  nlohmann::json& trips = *parsed;
  // An empty array is not a failure: it comes back as `[]`, with no trip to set the amount on.
  if (!trips.empty()) {
    nlohmann::json& first = trips[0];
    if (first.is_null()) first = nlohmann::json::object();
    if (!first.is_object()) return std::nullopt;
    // Stored as text, not as a number. With the amount "55",
    // `[{"totalAmount":"30"},{"totalAmount":"20"}]` becomes
    // `[{"totalAmount":"55"},{"totalAmount":"20"}]`: later trips keep theirs.
    first["totalAmount"] = amount;
  }
  return compact(trips);
}

// Binds by position: the values in clause order, then `last` for the WHERE. Two values take places
// 1 and 2 and the id takes 3, so the SQL must have exactly one `?` per value and one more at its
// end.
Result<void> run_update(Connection& conn, const std::string& sql, const std::vector<std::string>& values,
                        const OptText& last) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  int i = 0;
  for (const auto& v : values)
    if (auto b = st->bind(++i, v); !b) return std::unexpected(b.error());
  if (auto b = st->bind(++i, last); !b) return std::unexpected(b.error());
  return st->run();
}

// The separator goes before each clause but the first, so no comma is left over. No clauses give
// an empty text, which cannot follow SET; callers test for that before they build the statement.
std::string join_clauses(const std::vector<std::string>& clauses) {
  std::string out;
  for (const auto& c : clauses) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) {
    // The opening bracket already counts as one character, hence the test against 1. No items give
    // `[]`. Quotes inside an item are not escaped, so the result suits log lines and not a JSON
    // parser.
    if (out.size() > 1) out += ", ";
    out += '"' + s + '"';
  }
  return out + "]";
}

// Walks the rules and not the fields, so a rule whose key was not sent is skipped: leaving out a
// field is not an error. The loop does not stop at the first bad value but merges the result of
// each check into one.
tv::TicketValidationResult validate_ticket_fields(std::string_view ticket_type, const FieldMap& fields) {
  tv::TicketValidationResult total;
  const auto* keys = checked_keys(ticket_type);
  if (keys == nullptr) return total;
  for (std::string_view key : *keys) {
    auto it = fields.find(std::string(key));
    if (it == fields.end()) continue;
    tv::merge_ticket_validation(total, check_one(key, it->second));
  }
  return total;
}

std::expected<void, std::string> insert_ticket_edit_history(Connection& conn, std::string_view edit_id,
                                                            std::string_view ticket_record_id,
                                                            std::string_view edit_type, std::string_view field_name,
                                                            const OptText& old_value, std::string_view new_value,
                                                            std::string_view edited_by) {
  // edit_reason and created_at are not in the column list, so the table's own defaults fill them.
  return conn.execute(
      "INSERT INTO ticket_edit_history (edit_id, ticket_record_id, edit_type, field_name, old_value, new_value, "
      "edited_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      edit_id, ticket_record_id, edit_type, field_name, old_value, new_value, edited_by);
}

// Works from one snapshot: the row is loaded before any write, so the original data, the history's
// old values and trips_json all show the state before this edit. A step that fails returns at once
// and leaves the fate of the earlier writes to the owner of the transaction.
std::expected<void, std::string> apply_ticket_content_update(Connection& conn, std::string_view ticket_type,
                                                             std::string_view ticket_record_id,
                                                             const FieldMap& fields) {
  const EditLine* line = edit_line(ticket_type);
  // Types without a line, such as 火车票, fail here even though the field check lets them pass.
  if (line == nullptr) return ars::plain_failure("不支持的票据类型");
  auto loaded = load_row(conn, line->kind, ticket_record_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return ars::plain_failure(line->missing_row);
  const LoadedRow& row = **loaded;

  // The test for stored data makes this a first-edit step: a second edit must not replace the
  // original by values that were already edited.
  if (line->keeps_original && row.original && !db::has_ticket_original_data(conn, ticket_record_id))
    if (auto r = db::insert_ticket_original_data(conn, ticket_record_id, compact(*row.original)); !r)
      return std::unexpected(r.error());

  for (const auto& [key, value] : fields) {
    OptText old;
    if (auto it = row.columns.find(key); it != row.columns.end()) old = it->second;
    // A value equal to the old one gets no history row. An absent old value is not equal to an
    // empty text, so turning NULL into "" is recorded.
    if (old && *old == value) continue;
    if (auto r = insert_ticket_edit_history(conn, ars::new_record_id(), ticket_record_id, "content", key, old, value,
                                            "user");
        !r)
      return r;
  }

  // Clauses and column names come only from the line's fixed list.
  std::vector<std::string> clauses, values;
  // Clauses follow the order of the list, not of the sent fields, and the values are pushed in
  // step with them. A flight edit of airline and origin gives `origin = ?, airline = ?`.
  for (const char* column : line->editable) {
    auto it = fields.find(column);
    if (it == fields.end()) continue;
    clauses.push_back(std::string(column) + " = ?");
    values.push_back(it->second);
    // An itinerary has its amount in the column and in the first trip of trips_json, so both are
    // set in one UPDATE. Without a usable trips_json only the column changes.
    if (line->kind == EditKind::Itinerary && std::string_view(column) == "total_amount")
      if (auto trips = trips_json_with_amount(row.trips_json, it->second)) {
        clauses.push_back("trips_json = ?");
        values.push_back(std::move(*trips));
      }
  }
  if (!clauses.empty()) {
    // Carries no `?`, so it adds nothing to `values`. It is added after the test for empty, so an
    // edit without editable fields does not touch the typed row just for the timestamp.
    if (line->has_updated_at) clauses.push_back("updated_at = CURRENT_TIMESTAMP");
    const std::string sql = line->update_sql_head + join_clauses(clauses) + line->update_sql_tail;
    if (auto r = run_update(conn, sql, values, row.id); !r) return r;
  }

  // Trips have columns of the same names, so the edit is carried over to them as well.
  // passenger_name can be edited on the itinerary but is not in this list.
  if (line->kind == EditKind::Itinerary) {
    std::vector<std::string> trip_clauses, trip_values;
    for (const char* column :
         {"platform", "departure", "destination", "trip_start_date", "trip_end_date", "total_amount"}) {
      auto it = fields.find(column);
      if (it == fields.end()) continue;
      trip_clauses.push_back(std::string(column) + " = ?");
      trip_values.push_back(it->second);
    }
    if (!trip_clauses.empty()) {
      const std::string sql = "UPDATE ride_hailing_trips SET " + join_clauses(trip_clauses) +
                              " WHERE related_itinerary_ids LIKE '%' || ? || '%' AND deleted_at IS NULL";
      if (auto r = run_update(conn, sql, trip_values, row.id); !r) return r;
    }
  }

  // Runs for each update that got this far, even when no value differed from the old one.
  return conn.execute(
      "UPDATE archive_tickets SET is_manually_edited = 1, updated_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?",
      ticket_record_id);
}

namespace {

// The stored type of the live ticket, in a read transaction of its own.
Result<std::string> read_ticket_type(const std::string& id) {
  return ars::run_store_operation("查询票据失败: ", [&](Connection& conn) -> Result<std::string> {
    auto t = ars::load_archive_ticket_by_record_id(conn, id);
    if (!t) return std::unexpected(t.error());
    if (!*t) return ars::plain_failure("票据不存在");
    return (*t)->ticket_type;
  });
}

Json validation_json(const tv::TicketValidationResult& r) {
  Json j;
  j["isValid"] = r.is_valid;
  j["errors"] = r.errors;
  return j;
}

// Checks first and writes second, in two separate store operations: the type read by the first
// decides both the rules and the table to update. Refused values are a normal answer with isValid
// false, while the error side is for bad arguments and failed store operations.
CommandResult update_ticket_content(const CommandCall& call) {
  Args args(call.name, call.args);
  auto id = args.required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  auto fields = required_field_map(args, "fieldUpdates");
  if (!fields) return std::unexpected(fields.error());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *fields) keys.push_back(k);
  logger::info(fmt::format("[命令] 更新票据内容: ticket_record_id={}, fields={}", *id, quoted_list(keys)));
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));

  auto type = read_ticket_type(*id);
  if (!type) return std::unexpected(type.error());
  auto check = validate_ticket_fields(*type, *fields);
  // One bad field holds back the good ones too: the command returns here before anything is
  // written.
  if (!check.is_valid) {
    logger::warn(
        fmt::format("[命令] 更新票据内容校验失败: ticket_record_id={}, errors={}", *id, quoted_list(check.errors)));
    return validation_json(check);
  }
  auto written = ars::run_store_operation("更新票据内容失败: ", [&](Connection& conn) {
    return apply_ticket_content_update(conn, *type, *id, *fields);
  });
  if (!written) return std::unexpected(written.error());
  logger::info("[命令] 更新票据内容成功: ticket_record_id=" + *id);
  return validation_json(check);
}

// ---- Classification change ------------------------------------------------------

enum class TypedTable { Flight, Train, Folio, HotelInvoice, RideInvoice, Dining, Itinerary };

// The label table of type changes. "飞机行程单", the label of every archived
// flight, belongs to the flight row like "机票".
std::optional<TypedTable> typed_table_of_label(std::string_view label) {
  if (label == "机票" || label == "飞机行程单" || label == "flight") return TypedTable::Flight;
  if (label == "火车票") return TypedTable::Train;
  if (label == "酒店水单" || label == "hotel_folio") return TypedTable::Folio;
  if (label == "酒店发票" || label == "hotel_invoice") return TypedTable::HotelInvoice;
  if (label == "网约车发票" || label == "ride_invoice") return TypedTable::RideInvoice;
  if (label == "餐饮发票") return TypedTable::Dining;
  if (label == "网约车行程单" || label == "ride_itinerary") return TypedTable::Itinerary;
  // No table for this label: apply_classification_change then skips the step that needs one but
  // still stores the label on the ticket.
  return std::nullopt;
}

Result<void> retire_typed_row(Connection& conn, TypedTable t, const std::string& id) {
  // Only sets deleted_at, so the row's data stays in the table. A ticket without a row there
  // matches nothing in the UPDATE, which is not an error.
  auto soft_delete = [&](const char* sql) { return conn.execute(sql, id); };
  switch (t) {
    case TypedTable::Flight:
      return soft_delete("UPDATE flight_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::Train:
      return soft_delete("UPDATE train_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::Folio:
      return soft_delete("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::HotelInvoice:
      return soft_delete("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::RideInvoice:
      return soft_delete("UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::Dining:
      return soft_delete("UPDATE dining_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1");
    case TypedTable::Itinerary: return db::soft_delete_ride_hailing_itinerary_by_ticket(conn, id);
  }
  return {};
}

// True when the ticket has a live row in the table.
Result<bool> has_live_row(Connection& conn, TypedTable t, const std::string& id) {
  // Folds an expected optional into an expected bool. A failed read must stay an error: taken for
  // "no row", it would lead the caller to create one.
  auto present = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return r->has_value();
  };
  switch (t) {
    case TypedTable::Flight: return present(ars::load_flight_ticket_by_ticket_record_id(conn, id));
    case TypedTable::Train: return present(ticket_store::get_train_ticket_by_record_id(conn, id));
    case TypedTable::Folio: return present(ars::load_hotel_folio_by_ticket_record_id(conn, id));
    case TypedTable::HotelInvoice: return present(ars::load_hotel_invoice_by_ticket_record_id(conn, id));
    case TypedTable::RideInvoice: return present(ars::load_ride_hailing_invoice_by_ticket_record_id(conn, id));
    case TypedTable::Dining: return present(db::get_dining_invoice_by_ticket_record_id(conn, id));
    case TypedTable::Itinerary: return present(ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, id));
  }
  return false;
}

Result<void> ensure_empty_row(Connection& conn, TypedTable t, const std::string& id) {
  // A default-constructed std::expected holds a value, here an empty text, so `r` counts as
  // success until a case assigns it.
  Result<std::string> r;
  switch (t) {
    case TypedTable::Flight: r = db::ensure_empty_flight_ticket_row(conn, id); break;
    case TypedTable::Train: r = db::ensure_empty_train_ticket_row(conn, id); break;
    case TypedTable::Folio: r = db::ensure_empty_hotel_folio_row(conn, id); break;
    case TypedTable::HotelInvoice: r = db::ensure_empty_hotel_invoice_row(conn, id); break;
    case TypedTable::RideInvoice: r = db::ensure_empty_ride_hailing_invoice_row(conn, id); break;
    case TypedTable::Dining: r = db::ensure_empty_dining_invoice_row(conn, id); break;
    case TypedTable::Itinerary: r = db::ensure_empty_ride_hailing_itinerary_row(conn, id); break;
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

// Moves a ticket from one typed table to another. For 酒店发票 to 餐饮发票 the hotel_invoices row is
// retired, the archive row takes the new label and the manual-edit mark, dining_invoices ends up
// with a live row, and one history row records both labels. No field values are copied from the
// old row to the new one.
Result<void> apply_classification_change(Connection& conn, const std::string& id, const std::string& old_label,
                                         const std::string& new_label) {
  if (auto old_table = typed_table_of_label(old_label))
    if (auto r = retire_typed_row(conn, *old_table, id); !r) return r;
  if (auto r = conn.execute(
          "UPDATE archive_tickets SET ticket_type = ?1, is_manually_edited = 1, updated_at = CURRENT_TIMESTAMP "
          "WHERE ticket_record_id = ?2",
          new_label, id);
      !r)
    return r;
  if (auto new_table = typed_table_of_label(new_label)) {
    // A live row that the ticket already has in the new table is kept with its data; an empty one
    // is requested only when there is none.
    auto live = has_live_row(conn, *new_table, id);
    if (!live) return std::unexpected(live.error());
    if (!*live)
      if (auto r = ensure_empty_row(conn, *new_table, id); !r) return r;
  }
  return insert_ticket_edit_history(conn, ars::new_record_id(), id, "classification", "ticket_type", old_label,
                                    new_label, "user");
}

// The old label is read from the database and not taken from the caller, since it decides which
// table's row is retired and what the history shows as the old value.
CommandResult update_ticket_classification(const CommandCall& call) {
  Args args(call.name, call.args);
  auto id = args.required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  auto new_label = args.required<std::string>("newTicketType");
  if (!new_label) return std::unexpected(new_label.error());
  logger::info(fmt::format("[命令] 更新票据类型: ticket_record_id={}, new_type={}", *id, *new_label));
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));

  auto old_label = read_ticket_type(*id);
  if (!old_label) return std::unexpected(old_label.error());
  // The label it already has: retiring and reviving its own row would only
  // empty its details, so nothing is written.
  if (*old_label != *new_label) {
    auto written = ars::run_store_operation("更新票据类型失败: ", [&](Connection& conn) {
      return apply_classification_change(conn, *id, *old_label, *new_label);
    });
    if (!written) return std::unexpected(written.error());
  }
  // Also logged when both labels are equal and nothing was written.
  logger::info(fmt::format("[命令] 更新票据类型成功: ticket_record_id={}, old_type={}, new_type={}", *id, *old_label,
                           *new_label));
  return Json(nullptr);
}

}  // namespace

// Both functions are local to this file, so other code reaches them through the registry under
// these names.
void register_ticket_edit_commands(CommandRegistry& r) {
  r.add("update_ticket_content", update_ticket_content);
  r.add("update_ticket_classification", update_ticket_classification);
}

}  // namespace kvr::lib
