/*
 * Updates and restores dining invoice rows with one statement each, on the connection the caller
 * passes in. Neither function tells the caller whether a row was hit.
 */
#include "ticket_store/dining_invoice_store.h"

namespace kvr::ticket_store {

std::expected<void, std::string> update_dining_invoice(util::sqlite::Connection& conn, std::string_view invoice_id,
                                                       const DiningInvoice& v) {
  // Values bind by position: the nineteen fields follow the SET list in order and invoice_id comes
  // last as ?20, so a new column means renumbering the WHERE parameter too. Absent fields aren't
  // skipped, so no old value survives.
  return conn.execute(
      "UPDATE dining_invoices SET ticket_record_id = ?1, invoice_type = ?2, invoice_code = ?3, invoice_number = ?4, "
      "invoice_date = ?5, purchaser_name = ?6, purchaser_tax_id = ?7, purchaser_address_phone = ?8, "
      "purchaser_bank_account = ?9, seller_name = ?10, seller_tax_id = ?11, seller_address_phone = ?12, "
      "seller_bank_account = ?13, total_amount = ?14, total_amount_cn = ?15, subtotal_amount = ?16, "
      "tax_amount = ?17, remarks = ?18, items_json = ?19, updated_at = CURRENT_TIMESTAMP WHERE invoice_id = ?20",
      v.ticket_record_id, v.invoice_type, v.invoice_code, v.invoice_number, v.invoice_date, v.purchaser_name,
      v.purchaser_tax_id, v.purchaser_address_phone, v.purchaser_bank_account, v.seller_name, v.seller_tax_id,
      v.seller_address_phone, v.seller_bank_account, v.total_amount, v.total_amount_cn, v.subtotal_amount,
      v.tax_amount, v.remarks, v.items_json, invoice_id);
}

std::expected<void, std::string> restore_dining_invoice(util::sqlite::Connection& conn, std::string_view invoice_id) {
  // Touches nothing but deleted_at; updated_at isn't renewed here.
  return conn.execute("UPDATE dining_invoices SET deleted_at = NULL WHERE invoice_id = ?1", invoice_id);
}

}  // namespace kvr::ticket_store
