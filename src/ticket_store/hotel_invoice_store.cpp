/*
 * Saves a hotel invoice so that the same document arriving again reuses a row instead of adding
 * one. save_hotel_invoice runs save_body in one store operation: it looks for a live row of the
 * same invoice, inserts if there is none, and falls back to the conflicting row if the insert hits
 * a unique key. Once that operation has ended, the invoice goes to the linker held in g_linker,
 * unless an earlier ticket kept the row. The lookup, update and restore functions run on a
 * connection the caller supplies. The linker is the one piece of state shared between calls.
 */
#include "ticket_store/hotel_invoice_store.h"

#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/store_operation.h"
#include "db/invoice_identity.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <mutex>

namespace kvr::ticket_store {

namespace {

using util::sqlite::Statement;

// Guards g_linker, which may be replaced while another thread is saving. It is held just long
// enough to assign or copy the function.
std::mutex g_linker_mutex;
HotelInvoiceLinker g_linker;

Result<std::optional<HotelInvoice>> first_invoice(Connection& conn, std::string_view sql, std::string_view key) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, key); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // No match is a successful, empty result, so callers can tell it from a database error. When
  // several rows match, just the first one stepped to is read.
  if (!*has) return std::optional<HotelInvoice>{};
  auto row = db::map_invoice_row(*st);
  if (!row) return std::unexpected(row.error());
  return std::optional<HotelInvoice>(std::move(*row));
}

Result<void> insert_invoice(Connection& conn, const std::string& id, const HotelInvoice& v) {
  // invoice_code_number is computed from the code and number here; the value the record carries in
  // that field is not used.
  return conn.execute(
      "INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_type, invoice_code, invoice_number, "
      "invoice_code_number, invoice_date, purchaser_name, purchaser_tax_id, purchaser_address_phone, "
      "purchaser_bank_account, seller_name, seller_tax_id, seller_address_phone, seller_bank_account, "
      "total_amount, total_amount_cn, subtotal_amount, remarks, items_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
      id, v.ticket_record_id, v.invoice_type, v.invoice_code, v.invoice_number, invoice_code_key(v), v.invoice_date,
      v.purchaser_name, v.purchaser_tax_id, v.purchaser_address_phone, v.purchaser_bank_account, v.seller_name,
      v.seller_tax_id, v.seller_address_phone, v.seller_bank_account, v.total_amount, v.total_amount_cn,
      v.subtotal_amount, v.remarks, v.items_json);
}

// The row an INSERT conflicted with, chosen by the column its message names.
Result<HotelInvoice> conflicting_row(Connection& conn, const HotelInvoice& v, const std::string& message) {
  // SQLite names the violated columns in its message, as in "UNIQUE constraint failed:
  // hotel_invoices.ticket_record_id". The ticket lookup includes soft-deleted rows because a
  // deleted row still holds that key.
  if (message.find("ticket_record_id") != std::string::npos) {
    auto row = db::get_hotel_invoice_by_ticket_record_id_including_deleted(conn, v.ticket_record_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return archive_record_service::plain_failure("ticket_record_id 冲突但无法找到已有记录");
    return std::move(**row);
  }
  if (message.find("invoice_code_number") != std::string::npos) {
    // The key's unique index holds live rows only; 8-digit numbers repeat
    // across codes, so the row is found by the whole key.
    auto row = db::find_live_invoice_by_code_key(conn, db::InvoiceTable::Hotel, v.invoice_code, v.invoice_number,
                                                 db::map_invoice_row);
    if (!row) return std::unexpected(row.error());
    if (!*row) return archive_record_service::plain_failure("唯一约束冲突但无法找到已有记录");
    return std::move(**row);
  }
  // A constraint on some other column has no row to take over, so the original message goes back
  // unchanged.
  return std::unexpected(message);
}

// There are three outcomes: an earlier ticket keeps its row, an existing row is overwritten, or a
// new row is inserted. Errors are returned at once, leaving the surrounding store operation to
// deal with the transaction.
Result<SavedInvoice> save_body(Connection& conn, const HotelInvoice& v) {
  // The live row of the same invoice (same code and number, see
  // db/invoice_identity.h) is updated; another invoice sharing the number is not.
  auto live = db::find_same_live_invoice(conn, db::InvoiceTable::Hotel, v.invoice_code, v.invoice_number,
                                         db::map_invoice_row);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    std::string id = (*live)->invoice_id.value_or("");
    // A document stored before in another mail keeps its ticket and row.
    auto earlier = archive_record_service::earlier_ticket_of_document(
        conn, (*live)->ticket_record_id, v.ticket_record_id,
        archive_record_service::TypedInvoice{v.invoice_number, v.invoice_code});
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) {
      // The new ticket is settled as a copy first, then the kept row gains the values it lacked.
      // Code and number are not in the list because they are what matched the row, and
      // ticket_record_id is absent so the row stays with the earlier ticket.
      if (auto k = archive_record_service::keep_earlier_ticket(conn, v.ticket_record_id, **earlier); !k)
        return std::unexpected(k.error());
      if (auto f = archive_record_service::fill_missing_columns(
              conn, "hotel_invoices", "invoice_id", id,
              {{"invoice_type", v.invoice_type}, {"invoice_date", v.invoice_date},
               {"purchaser_name", v.purchaser_name}, {"purchaser_tax_id", v.purchaser_tax_id},
               {"purchaser_address_phone", v.purchaser_address_phone},
               {"purchaser_bank_account", v.purchaser_bank_account}, {"seller_name", v.seller_name},
               {"seller_tax_id", v.seller_tax_id}, {"seller_address_phone", v.seller_address_phone},
               {"seller_bank_account", v.seller_bank_account}, {"total_amount", v.total_amount},
               {"total_amount_cn", v.total_amount_cn}, {"subtotal_amount", v.subtotal_amount},
               {"remarks", v.remarks}, {"items_json", v.items_json}});
          !f)
        return std::unexpected(f.error());
      // A filled third member tells save_hotel_invoice to skip the linker.
      return SavedInvoice{id, false, std::move(*earlier)};
    }
    // Unlike the filling above, this replaces every listed column, including ticket_record_id, so
    // the row now belongs to the ticket being saved and old values give way even to absent ones.
    if (auto u = update_hotel_invoice(conn, id, v); !u) return std::unexpected(u.error());
    return SavedInvoice{id, false, std::nullopt};
  }
  std::string id = archive_record_service::new_record_id();
  auto ins = insert_invoice(conn, id, v);
  if (ins) return SavedInvoice{id, true, std::nullopt};
  // Only a constraint failure can be recovered from the conflicting row.
  bool constraint = (sqlite3_errcode(conn.raw()) & 0xff) == SQLITE_CONSTRAINT ||
                    ins.error().find("constraint failed") != std::string::npos;
  // The error code was read above, before conflicting_row runs statements that would replace it.
  // An empty message could not name a column, so there would be nothing to choose a row by.
  if (!constraint || ins.error().empty())
    return std::unexpected(ins.error());
  auto row = conflicting_row(conn, v, ins.error());
  if (!row) return std::unexpected(row.error());
  std::string existing = row->invoice_id.value_or("");
  // Overwrite first, then restore: the live code-key index then checks the
  // new key, never the deleted row's old one.
  if (auto u = update_hotel_invoice(conn, existing, v); !u) return std::unexpected(u.error());
  // deleted_at comes from the row as read before the update; that is still valid because
  // update_hotel_invoice doesn't write the column.
  if (row->deleted_at)
    if (auto r = restore_hotel_invoice(conn, existing); !r) return std::unexpected(r.error());
  return SavedInvoice{existing, false, std::nullopt};
}

}  // namespace

std::string invoice_code_key(const HotelInvoice& invoice) {
  // Both the insert and the update store this result, which keeps the column in step with the code
  // and number beside it. Code " 0310 " with number "12345678" gives "0310_12345678".
  return db::invoice_code_key(invoice.invoice_code, invoice.invoice_number);
}

Result<std::optional<HotelInvoice>> get_hotel_invoice_by_invoice_number(Connection& conn, std::string_view number) {
  // The number alone doesn't identify an invoice, since different codes can share it. The query
  // sets no order, so callers should not rely on which of several matches comes back.
  return first_invoice(conn, "SELECT * FROM hotel_invoices WHERE invoice_number = ?1 AND deleted_at IS NULL", number);
}

Result<std::optional<HotelInvoice>> get_hotel_invoice_by_invoice_number_including_deleted(Connection& conn,
                                                                                          std::string_view number) {
  return first_invoice(conn, "SELECT * FROM hotel_invoices WHERE invoice_number = ?1", number);
}

Result<void> update_hotel_invoice(Connection& conn, std::string_view invoice_id, const HotelInvoice& v) {
  // invoice_id is bound last, as ?20, so the value positions run one lower than in insert_invoice;
  // a new column shifts the numbering in both statements. deleted_at is left alone, which is why
  // restoring is a separate call.
  return conn.execute(
      "UPDATE hotel_invoices SET ticket_record_id = ?1, invoice_type = ?2, invoice_code = ?3, invoice_number = ?4, "
      "invoice_code_number = ?5, invoice_date = ?6, purchaser_name = ?7, purchaser_tax_id = ?8, "
      "purchaser_address_phone = ?9, purchaser_bank_account = ?10, seller_name = ?11, seller_tax_id = ?12, "
      "seller_address_phone = ?13, seller_bank_account = ?14, total_amount = ?15, total_amount_cn = ?16, "
      "subtotal_amount = ?17, remarks = ?18, items_json = ?19, updated_at = CURRENT_TIMESTAMP "
      "WHERE invoice_id = ?20",
      v.ticket_record_id, v.invoice_type, v.invoice_code, v.invoice_number, invoice_code_key(v), v.invoice_date,
      v.purchaser_name, v.purchaser_tax_id, v.purchaser_address_phone, v.purchaser_bank_account, v.seller_name,
      v.seller_tax_id, v.seller_address_phone, v.seller_bank_account, v.total_amount, v.total_amount_cn,
      v.subtotal_amount, v.remarks, v.items_json, invoice_id);
}

Result<void> restore_hotel_invoice(Connection& conn, std::string_view invoice_id) {
  return conn.execute("UPDATE hotel_invoices SET deleted_at = NULL WHERE invoice_id = ?1", invoice_id);
}

void set_hotel_invoice_linker(HotelInvoiceLinker linker) {
  // A save that has already copied the previous linker finishes with that one; later saves see the
  // new one.
  std::lock_guard<std::mutex> g(g_linker_mutex);
  g_linker = std::move(linker);
}

Result<SavedInvoice> save_hotel_invoice(const HotelInvoice& invoice) {
  // The linker opens its own transaction, so it has to wait until this operation has returned.
  auto saved = archive_record_service::run_store_operation(
      "保存酒店发票失败: ", [&](Connection& conn) { return save_body(conn, invoice); });
  // A failed save has nothing to link, and a kept row belongs to the earlier ticket.
  if (!saved || saved->kept) return saved;
  HotelInvoiceLinker linker;
  {
    std::lock_guard<std::mutex> g(g_linker_mutex);
    // Calling a copy means the mutex is not held during linking. Otherwise a slow linker would
    // block other saves here, and one that called set_hotel_invoice_linker would deadlock.
    linker = g_linker;
  }
  // Calling an empty std::function throws, so having no linker installed must be checked.
  if (linker) {
    if (auto linked = linker(saved->invoice_id, invoice); !linked)
      logger::error(fmt::format("[酒店发票-新版保存] 保存成功但关联住宿失败 invoice_id={}: {}", saved->invoice_id,
                                linked.error()));
  }
  return saved;
}

nlohmann::ordered_json to_json(const HotelInvoice& v) {
  // A default-constructed JSON value is null, so absent fields keep their key in the output, and
  // an empty string stays distinct from null.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the output.
  nlohmann::ordered_json j;
  j["invoice_id"] = opt(v.invoice_id);
  j["ticket_record_id"] = v.ticket_record_id;
  j["invoice_type"] = opt(v.invoice_type);
  j["invoice_code"] = opt(v.invoice_code);
  j["invoice_number"] = opt(v.invoice_number);
  j["invoice_code_number"] = opt(v.invoice_code_number);
  j["invoice_date"] = opt(v.invoice_date);
  j["purchaser_name"] = opt(v.purchaser_name);
  j["purchaser_tax_id"] = opt(v.purchaser_tax_id);
  j["purchaser_address_phone"] = opt(v.purchaser_address_phone);
  j["purchaser_bank_account"] = opt(v.purchaser_bank_account);
  j["seller_name"] = opt(v.seller_name);
  j["seller_tax_id"] = opt(v.seller_tax_id);
  j["seller_address_phone"] = opt(v.seller_address_phone);
  j["seller_bank_account"] = opt(v.seller_bank_account);
  j["total_amount"] = opt(v.total_amount);
  j["total_amount_cn"] = opt(v.total_amount_cn);
  j["subtotal_amount"] = opt(v.subtotal_amount);
  j["remarks"] = opt(v.remarks);
  j["items_json"] = opt(v.items_json);
  j["deleted_at"] = opt(v.deleted_at);
  j["created_at"] = opt(v.created_at);
  return j;
}

}  // namespace kvr::ticket_store
