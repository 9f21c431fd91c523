// The SQL spelling of "an invoice with a number" and of the invoice
// code-number keys' partial-index condition. An index and the statements that
// rely on it must spell a condition alike (SQLite uses a partial index only
// when a statement's WHERE implies its condition), so both are spelt once
// here; db::invoice_number_not_blank_condition() answers the first at run time.
#pragma once

#include "db/trimmed_sql.h"

// An invoice whose number, trimmed, is not blank: OCR may read the code and
// miss the number, and two such invoices of one code are still two invoices.
#define KVR_INVOICE_NUMBER_NOT_BLANK_SQL(column) KVR_TRIMMED_SQL(column) " <> ''"

// The invoice code-number keys: live invoices with a code or number ("" and
// "_" are no key) and a number.
#define KVR_NUMBERED_INVOICE_KEY_CONDITION \
  "WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_') AND " \
  KVR_INVOICE_NUMBER_NOT_BLANK_SQL("invoice_number")
