// The SQL spelling of the live hotel folios by check-in, shared by the
// indexes of migration step 58 and the period's folio read
// (ai/plan/dw_folio_details.cpp): SQLite uses a partial index only when a
// statement's WHERE holds its condition as written.
//
// A check-in starting "YYYY-MM-DD" is read as the day of those ten
// characters, so such folios are sought by that day; every other form (a
// slash, a dot, Chinese characters, a blank in front) is read whole and
// judged by the reader, which knows more forms than SQL does. A NULL check-in
// is in neither set: it never lies in a period.
#pragma once

#include "db/invoice_date_sql.h"

#define KVR_FOLIO_CHECK_IN_DAY "substr(check_in_date, 1, 10)"
#define KVR_FOLIO_DAY_CHECK_IN_CONDITION "deleted_at IS NULL AND check_in_date GLOB '" KVR_ISO_DATE_GLOB "'"
#define KVR_FOLIO_OTHER_CHECK_IN_CONDITION \
  "deleted_at IS NULL AND NOT ( check_in_date GLOB '" KVR_ISO_DATE_GLOB "' )"
