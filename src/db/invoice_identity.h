// Which stored row of an invoice table (hotel, ride-hailing, dining) is "the
// same invoice" as one being saved or checked.
//
// Old-style VAT invoices carry a 10- or 12-digit code and an 8-digit number,
// and numbers start again in every code's batch, so two different invoices
// often share a number. Fully electronic invoices carry a 20-digit number and
// no code. Two invoices are therefore the same when their numbers are the same
// and their codes are too, an absent or blank code being the same as another
// absent or blank one; code and number compare trimmed of Unicode White_Space.
// An invoice without a number is the same as no other, so the tables' unique
// code keys leave such rows out and each is kept as its own row.
//
// A duplicate check that is given no code at all (the page sends none for
// dining invoices) can only go by the number: it finds an invoice of that
// number whatever its code.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kvr::db {

enum class InvoiceTable { Hotel, RideHailing, Dining };

// The code key the saves write: trimmed code, "_", trimmed number (absent
// parts as empty).
std::string invoice_code_key(const OptText& code, const OptText& number);
// The code key as the tables' triggers store it: the untrimmed parts.
std::string stored_invoice_code_key(const OptText& code, const OptText& number);

// The index that finds a table's invoices by trimmed number (the saves'
// lookup and the duplicate check); its expression is the one the lookups'
// statements use. It holds every row: a partial index on the live rows would
// be a candidate for every scan of the live rows and could change the order
// those read in.
std::string_view trimmed_number_index_sql(InvoiceTable table);

namespace detail {
// "SELECT * FROM <table> WHERE ..." of the same-invoice lookup: ?1 the
// trimmed number, ?2 the trimmed code; live rows only.
std::string_view same_invoice_sql(InvoiceTable table);
// "SELECT * FROM <table> WHERE ..." of the lookup by number alone: ?1 the
// trimmed number; live rows only.
std::string_view same_number_sql(InvoiceTable table);
// "SELECT * FROM <table> WHERE invoice_code_number IN (?1, ?2) AND deleted_at
// IS NULL".
std::string_view code_key_sql(InvoiceTable table);
std::string trimmed(const OptText& v);
}  // namespace detail

// On the caller's open transaction: the first live row of `table` that is
// the same invoice as (code, number), mapped by `map`; none when the number
// is blank.
template <class Map>
auto find_same_live_invoice(util::sqlite::Connection& conn, InvoiceTable table, const OptText& code,
                            const OptText& number, Map map) {
  using Found = decltype(first_mapped_row(conn, detail::same_invoice_sql(table), map, std::string(), std::string()));
  const std::string n = detail::trimmed(number);
  if (n.empty()) return Found(std::in_place);
  return first_mapped_row(conn, detail::same_invoice_sql(table), map, n, detail::trimmed(code));
}

// On the caller's open transaction: the first live row of `table` whose
// trimmed number is the trimmed `number`, whatever its code, mapped by `map`;
// none when the number is blank. For a check that was given no code.
template <class Map>
auto find_live_invoice_by_number(util::sqlite::Connection& conn, InvoiceTable table, const OptText& number,
                                 Map map) {
  using Found = decltype(first_mapped_row(conn, detail::same_number_sql(table), map, std::string()));
  const std::string n = detail::trimmed(number);
  if (n.empty()) return Found(std::in_place);
  return first_mapped_row(conn, detail::same_number_sql(table), map, n);
}

// On the caller's open transaction: the live row of `table` holding the code
// key that an INSERT of (code, number) conflicted with: the trimmed key the
// saves write or the untrimmed one the triggers store. None when the number
// is blank: such a row is no other invoice's and must never be taken over.
template <class Map>
auto find_live_invoice_by_code_key(util::sqlite::Connection& conn, InvoiceTable table, const OptText& code,
                                   const OptText& number, Map map) {
  using Found = decltype(first_mapped_row(conn, detail::code_key_sql(table), map, std::string(), std::string()));
  if (detail::trimmed(number).empty()) return Found(std::in_place);
  return first_mapped_row(conn, detail::code_key_sql(table), map, invoice_code_key(code, number),
                          stored_invoice_code_key(code, number));
}

}  // namespace kvr::db
