// The SQL spelling of a hotel invoice total read by its value, shared by the
// indexes of migration steps 43 and 54 and their readers (the same-amount
// invoice of a folio, the stay window read of hotel_stay/invoice_migration):
// SQLite uses an index on an expression, or a partial index, only when a
// statement holds the expression or the condition as written.
#pragma once

// A total holding anything but digits, dots, commas, blanks and currency signs.
#define KVR_ODD_AMOUNT_GLOB "*[^0-9., ¥￥$€]*"
// Totals of only those characters: with the signs, commas and blanks dropped,
// the database reads them as the number normalize_amount_text reads.
#define KVR_VALUED_AMOUNT_CONDITION "total_amount NOT GLOB '" KVR_ODD_AMOUNT_GLOB "'"
#define KVR_INVOICE_AMOUNT_VALUE                                                                          \
  "CAST(replace(replace(replace(replace(replace(replace(total_amount, '¥', ''), '￥', ''), '$', ''), " \
  "'€', ''), ',', ''), ' ', '') AS REAL)"
// Every other total, NULL included: no value index holds them.
#define KVR_UNVALUED_AMOUNT_CONDITION "( total_amount IS NULL OR total_amount GLOB '" KVR_ODD_AMOUNT_GLOB "' )"
