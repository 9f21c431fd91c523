// Dining VAT invoices (餐饮发票): the writes the archive run's dining save and
// the type-change step use, on the caller's open transaction. The code key is
// a generated column and is never written.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_store {

using DiningInvoice = db::DiningInvoiceRow;

// Overwrites the row `invoice_id` from the record (absent = NULL), renews
// updated_at and leaves deleted_at as it is; no row is no error.
std::expected<void, std::string> update_dining_invoice(util::sqlite::Connection& conn, std::string_view invoice_id,
                                                       const DiningInvoice& invoice);
// Clears deleted_at of the row; no row is no error.
std::expected<void, std::string> restore_dining_invoice(util::sqlite::Connection& conn, std::string_view invoice_id);

// The row of a ticket record, soft-deleted rows included:
// db::get_dining_invoice_by_ticket_record_id_including_deleted.

}  // namespace kvr::ticket_store
