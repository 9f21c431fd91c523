// The SQL spelling of the hotel invoice date forms whose text sorts by date,
// shared by the index of the other forms (migration step 52) and the stay
// window read of hotel_stay/invoice_migration.cpp: SQLite uses a partial index
// only when a statement's WHERE holds its condition as written.
#pragma once

// "YYYY-MM-DD", maybe followed by a time: the day is its first ten characters.
#define KVR_ISO_DATE_GLOB "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*"
// "YYYY年MM月DD日" and nothing else: it sorts as the day it names.
#define KVR_CN_DATE_GLOB "[0-9][0-9][0-9][0-9]年[0-9][0-9]月[0-9][0-9]日"
// Every other date text, NULL excluded.
#define KVR_UNUSUAL_INVOICE_DATE_CONDITION                                                   \
  "invoice_date IS NOT NULL AND NOT ( invoice_date GLOB '" KVR_ISO_DATE_GLOB "' ) AND NOT ( " \
  "invoice_date GLOB '" KVR_CN_DATE_GLOB "' )"
