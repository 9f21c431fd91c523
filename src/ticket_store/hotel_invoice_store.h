// Hotel VAT invoices (酒店发票): one `hotel_invoices` row per ticket, saved by
// insert-or-restore under the table's two unique keys (one row per ticket
// record, one live row per code key), then handed to stay linking.
#pragma once

#include "archive_record_service/ticket_copies.h"
#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvr::ticket_store {

using util::sqlite::Connection;
using HotelInvoice = db::InvoiceRow;
template <class T>
using Result = std::expected<T, std::string>;

// The code key: trimmed code, "_", trimmed number (absent parts as empty).
std::string invoice_code_key(const HotelInvoice& invoice);

// ---- On the caller's open transaction; database errors unchanged ------------

// The first live row with this invoice number (compared as given).
Result<std::optional<HotelInvoice>> get_hotel_invoice_by_invoice_number(Connection& conn, std::string_view number);
// The same with soft-deleted rows included.
Result<std::optional<HotelInvoice>> get_hotel_invoice_by_invoice_number_including_deleted(Connection& conn,
                                                                                          std::string_view number);
// Overwrites every field of the row `invoice_id` from the record (absent =
// NULL, the code key computed), renews updated_at; no row is no error.
Result<void> update_hotel_invoice(Connection& conn, std::string_view invoice_id, const HotelInvoice& invoice);
// Clears deleted_at of the row; no row is no error.
Result<void> restore_hotel_invoice(Connection& conn, std::string_view invoice_id);

// ---- Own transaction on the shared connection --------------------------------

struct SavedInvoice {
  std::string invoice_id;
  bool inserted = false;  // false: an existing row was updated (or restored)
  // The earlier ticket of another mail whose row of the same invoice was
  // found: it keeps the row (filled where it lacks), the new ticket is its
  // copy (archive_record_service::keep_earlier_ticket).
  std::optional<archive_record_service::CopiedTicket> kept;
};

// Updates the live row of the same invoice (same trimmed code and number,
// db/invoice_identity.h) — unless it is an earlier ticket's of another mail,
// which keeps it (see `kept`; no linking then) — else inserts; after a unique conflict restores and
// overwrites the conflicting row (the same ticket record's, or the live row of
// the same code key; an invoice without a number holds no code key, so no
// other ticket's row is ever taken over for it). After the commit, with the
// lock released, hands the invoice to the installed stay linker; a failed link
// is logged and the save still succeeds.
// Errors: "数据库未初始化", or "保存酒店发票失败: " + cause.
Result<SavedInvoice> save_hotel_invoice(const HotelInvoice& invoice);

// The invoice-to-stay linking flow (it opens its own transaction). Installed
// once at start-up by the linking area; without one, saved invoices stay unlinked.
using HotelInvoiceLinker = std::function<Result<void>(const std::string& invoice_id, const HotelInvoice& invoice)>;
void set_hotel_invoice_linker(HotelInvoiceLinker linker);

// The record's JSON form: the 22 snake_case keys in field order, absent = null.
nlohmann::ordered_json to_json(const HotelInvoice& invoice);

}  // namespace kvr::ticket_store
