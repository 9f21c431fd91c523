/*
 * Supplies the statements and key strings that the header's finder templates run and bind. The
 * macros join a literal table name into each statement at compile time, so the returned views
 * point at static text and need no owner. for_table picks one of the three spellings, and trimmed
 * prepares the values to compare.
 */
#include "db/invoice_identity.h"

#include "db/trimmed_sql.h"
#include "util/text.h"

namespace kvr::db {

namespace {

// The number's expression must stay spelt as in the index below, or SQLite cannot use that index.
// COALESCE lets a NULL code match the empty ?2 of an absent one.
#define KVR_SAME_INVOICE_SQL(table)                                                     \
  "SELECT * FROM " table " WHERE " KVR_TRIMMED_SQL("invoice_number") " = ?1 AND deleted_at IS NULL AND " \
  KVR_TRIMMED_SQL("COALESCE(invoice_code, '')") " = ?2"

#define KVR_SAME_NUMBER_SQL(table) \
  "SELECT * FROM " table " WHERE " KVR_TRIMMED_SQL("invoice_number") " = ?1 AND deleted_at IS NULL"

// IF NOT EXISTS goes by name alone: a changed expression would leave an existing index as it was.
#define KVR_TRIMMED_NUMBER_INDEX_SQL(table) \
  "CREATE INDEX IF NOT EXISTS idx_" table "_trimmed_number ON " table "(" KVR_TRIMMED_SQL("invoice_number") ")"

#define KVR_CODE_KEY_SQL(table) \
  "SELECT * FROM " table " WHERE invoice_code_number IN (?1, ?2) AND deleted_at IS NULL"

// The statement of `table` among the three tables' forms.
std::string_view for_table(InvoiceTable table, std::string_view hotel, std::string_view ride_hailing,
                           std::string_view dining) {
  switch (table) {
    case InvoiceTable::Hotel: return hotel;
    case InvoiceTable::RideHailing: return ride_hailing;
    // Shares the final return, so a value outside the enum also gets the dining text.
    case InvoiceTable::Dining: break;
  }
  return dining;
}

}  // namespace

std::string invoice_code_key(const OptText& code, const OptText& number) {
  return detail::trimmed(code) + "_" + detail::trimmed(number);
}

// Code " 011" with number "22" gives " 011_22" here, but "011_22" from invoice_code_key.
std::string stored_invoice_code_key(const OptText& code, const OptText& number) {
  return code.value_or("") + "_" + number.value_or("");
}

std::string_view trimmed_number_index_sql(InvoiceTable table) {
  return for_table(table, KVR_TRIMMED_NUMBER_INDEX_SQL("hotel_invoices"),
                   KVR_TRIMMED_NUMBER_INDEX_SQL("ride_hailing_invoices"),
                   KVR_TRIMMED_NUMBER_INDEX_SQL("dining_invoices"));
}

namespace detail {

// Absent and all-blank text both become empty, which the finders take as no number.
std::string trimmed(const OptText& v) { return v ? std::string(util::text::trim(*v)) : std::string(); }

std::string_view same_invoice_sql(InvoiceTable table) {
  return for_table(table, KVR_SAME_INVOICE_SQL("hotel_invoices"), KVR_SAME_INVOICE_SQL("ride_hailing_invoices"),
                   KVR_SAME_INVOICE_SQL("dining_invoices"));
}

std::string_view same_number_sql(InvoiceTable table) {
  return for_table(table, KVR_SAME_NUMBER_SQL("hotel_invoices"), KVR_SAME_NUMBER_SQL("ride_hailing_invoices"),
                   KVR_SAME_NUMBER_SQL("dining_invoices"));
}

std::string_view code_key_sql(InvoiceTable table) {
  return for_table(table, KVR_CODE_KEY_SQL("hotel_invoices"), KVR_CODE_KEY_SQL("ride_hailing_invoices"),
                   KVR_CODE_KEY_SQL("dining_invoices"));
}

}  // namespace detail

}  // namespace kvr::db
