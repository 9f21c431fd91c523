// The SQL spelling of the live hotel folios an invoice's amount and date may
// meet, shared by the indexes of migration step 56 and the invoice's stay
// candidate read (hotel_stay/stay_candidates.cpp): SQLite uses a partial index
// only when a statement's WHERE holds its condition as written.
//
// A folio's total is read by its value as an invoice's is
// (invoice_amount_sql.h: the column has the same name), and its check-out
// date, when it starts "YYYY-MM-DD", is the day of those ten characters, so
// that the text sorts as the day. Every other live folio with a total is
// "unusual" and read whole: the stay text reader decides on those.
#pragma once

#include "db/invoice_amount_sql.h"
#include "db/invoice_date_sql.h"

#define KVR_FOLIO_SORTED_CHECK_OUT "check_out_date GLOB '" KVR_ISO_DATE_GLOB "'"
// Live folios with a plain-number total and a check-out that sorts by day.
#define KVR_FOLIO_VALUE_DATES_CONDITION \
  "deleted_at IS NULL AND " KVR_VALUED_AMOUNT_CONDITION " AND " KVR_FOLIO_SORTED_CHECK_OUT
// Every other live folio with a total. A folio in neither set (a NULL total,
// or a plain total with a NULL check-out) never meets an invoice.
#define KVR_FOLIO_UNUSUAL_CONDITION                                                            \
  "deleted_at IS NULL AND total_amount IS NOT NULL AND NOT ( " KVR_VALUED_AMOUNT_CONDITION \
  " AND " KVR_FOLIO_SORTED_CHECK_OUT " )"
