// The live catalogue of a new, fully migrated database against the schema
// written out below: every table, its columns in order with declared types,
// keys and defaults, its foreign keys, CHECKs and generated-column expressions, its
// indexes (columns, uniqueness, partial conditions) and triggers.
#include "db/migrations.h"
#include "db/schema_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kvr::db {
namespace {

using test::query_texts;
using test::TempDir;
using util::sqlite::Connection;

// One block per table. C: a column in table order ("name TYPE [PRIMARY KEY]
// [NOT NULL] [UNIQUE] [DEFAULT x] [GENERATED STORED]"); K: a table-level key;
// F: a fragment its CREATE TABLE must contain (CHECK, generated expression);
// I: an index ("[UNIQUE] name (columns) [WHERE condition]"); T: a trigger with
// its event. The code-number keys of the three invoice tables leave out ""
// and "_", as the train-ticket key does, and every invoice whose number is
// blank once trimmed.
// The indexes on archive_tickets.local_path, on (deleted_at, created_at),
// on the deleted ticket ids and on (ticket_record_id, deleted_at, created_at),
// the two *_cover indexes of dwd_ticket_fact and its *_money index (the
// hotel invoice lines' ids and amounts the trip and period totals read), the
// *_dates_cover indexes of hotel_stays and dwd_accommodation_stay, the date
// indexes of the train,
// flight, hotel-invoice and dining tables, the index of tickets with OCR
// text, and the ride-hailing indexes on deleted_at, invoice_date, the
// amount's value (an expression: no column name), related_itinerary_ids,
// the *_odd_* ones, hotel_stays.hotel_name_cn and the invoice day of
// hotel_invoices (an expression too), the odd-amount index of
// hotel_invoices, hotel_invoices.invoice_code_number
// and the trimmed number of the three invoice tables (an expression), and
// the hotel invoices dated in neither form whose text sorts by date (the
// stay window read of folio linking, bench/relink), and the hotel stays'
// member lists holding a single id (by that id; the invoice lists without
// ASCII case) and their other lists (the reads of the stays that hold a
// folio or an invoice, bench/relink), and the hotel invoices whose total is
// no plain number (by day, an expression, and by date) and the amount's
// value with the date and the total (the stay window read, bench/relink) are
// added by steps 37 and later for the hot reads (see bench/), with step 56's live
// folios by total value and check-out day (an invoice's stays, bench/archive_run).
// Step 55 adds
// the trips a re-clustering retired and the texts' references to trips.
// Step 60 adds the tickets' file digests and document keys (the look-up of
// a file re-sent in another mail) and the mails' copies of another mail's
// ticket; step 61 who deleted a ticket (the user's deletes, by their index).
constexpr char kExpected[] = R"CATALOGUE(
TABLE archive_records
  C archive_id TEXT PRIMARY KEY
  C run_mode TEXT NOT NULL
  C task_start_time DATETIME NOT NULL
  C task_end_time DATETIME
  C email_start_date DATE
  C email_end_date DATE
  C total_email_count INTEGER DEFAULT 0
  C ticket_email_count INTEGER DEFAULT 0
  C non_ticket_email_count INTEGER DEFAULT 0
  C attachment_count INTEGER DEFAULT 0
  C downloaded_count INTEGER DEFAULT 0
  C ocr_api_call_count INTEGER DEFAULT 0
  C archive_dir_absolute TEXT
  C archive_dir_relative TEXT
  C archive_dir_cloud TEXT
  C status TEXT DEFAULT 'running'
  C error_message TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  F CHECK(run_mode IN ('manual', 'automatic'))
  F CHECK(status IN ('running', 'completed', 'failed', 'partial'))
  I idx_archive_records_status (status)
  I idx_archive_records_created_at (created_at)
TABLE archive_details
  C detail_id TEXT PRIMARY KEY
  C archive_id TEXT NOT NULL
  C server_name TEXT NOT NULL
  C email_address TEXT NOT NULL
  C server_task_start_time DATETIME NOT NULL
  C server_task_end_time DATETIME
  C server_total_email_count INTEGER DEFAULT 0
  C server_ticket_email_count INTEGER DEFAULT 0
  C server_non_ticket_email_count INTEGER DEFAULT 0
  C server_attachment_count INTEGER DEFAULT 0
  C server_downloaded_count INTEGER DEFAULT 0
  C server_ocr_api_call_count INTEGER DEFAULT 0
  C server_status TEXT DEFAULT 'running'
  C error_message TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (archive_id) REFERENCES archive_records(archive_id) ON DELETE CASCADE
  F CHECK(server_status IN ('running', 'completed', 'failed'))
  I idx_archive_details_archive_id (archive_id)
  I idx_archive_details_server_name (server_name)
TABLE archive_emails
  C email_record_id TEXT PRIMARY KEY
  C detail_id TEXT NOT NULL
  C server_id TEXT NOT NULL
  C email_uid TEXT NOT NULL
  C email_subject TEXT
  C sender_name TEXT
  C sender_address TEXT
  C received_time DATETIME
  C ticket_type TEXT
  C attachment_count INTEGER DEFAULT 0
  C downloaded_attachment_count INTEGER DEFAULT 0
  C scan_time DATETIME
  C classify_time DATETIME
  C source TEXT DEFAULT 'email'
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME
  C is_complete INTEGER NOT NULL DEFAULT 0
  C content_digest TEXT
  C links_retry_at INTEGER
  K FOREIGN KEY (detail_id) REFERENCES archive_details(detail_id) ON DELETE CASCADE
  I idx_archive_emails_detail_id (detail_id)
  I idx_archive_emails_server_id (server_id)
  I idx_archive_emails_email_uid (email_uid)
  I idx_archive_emails_ticket_type (ticket_type)
  I idx_archive_emails_server_uid (server_id, email_uid)
  I UNIQUE idx_archive_emails_server_uid_unique (server_id, email_uid) WHERE deleted_at IS NULL
TABLE archive_tickets
  C ticket_record_id TEXT PRIMARY KEY
  C email_record_id TEXT NOT NULL
  C ticket_name TEXT NOT NULL
  C ticket_type TEXT NOT NULL
  C attachment_index INTEGER
  C attachment_type TEXT
  C local_path TEXT
  C cloud_path TEXT
  C ocr_status TEXT DEFAULT 'pending'
  C ocr_error_message TEXT
  C ocr_content TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME
  C is_manually_edited INTEGER DEFAULT 0
  C embedding_synced INTEGER DEFAULT 0
  C last_embedded_at DATETIME
  C file_digest TEXT
  C document_key TEXT
  C deleted_by TEXT
  K FOREIGN KEY (email_record_id) REFERENCES archive_emails(email_record_id) ON DELETE CASCADE
  F CHECK(ocr_status IN ('pending', 'success', 'failed'))
  I idx_archive_tickets_email_record_id (email_record_id)
  I idx_archive_tickets_ticket_type (ticket_type)
  I idx_archive_tickets_ocr_status (ocr_status)
  I idx_archive_tickets_local_path (local_path)
  I idx_archive_tickets_deleted_created (deleted_at, created_at)
  I idx_archive_tickets_deleted_ids (ticket_record_id) WHERE deleted_at IS NOT NULL
  I idx_archive_tickets_live_lookup (ticket_record_id, deleted_at, created_at)
  I idx_archive_tickets_type_with_ocr (ticket_type) WHERE ocr_content IS NOT NULL
  I idx_archive_tickets_file_digest (file_digest) WHERE file_digest IS NOT NULL
  I idx_archive_tickets_document_key (document_key) WHERE document_key IS NOT NULL
  I idx_archive_tickets_deleted_by (deleted_by) WHERE deleted_by IS NOT NULL
TABLE archive_email_links
  C email_record_id TEXT NOT NULL
  C link_url TEXT NOT NULL
  C outcome TEXT NOT NULL
  C local_path TEXT
  C failure_text TEXT
  C failed_tries INTEGER NOT NULL DEFAULT 0
  C first_failed_at INTEGER
  C last_tried_at INTEGER
  K PRIMARY KEY (email_record_id, link_url)
  K FOREIGN KEY (email_record_id) REFERENCES archive_emails(email_record_id) ON DELETE CASCADE
  F CHECK(outcome IN ('saved', 'final', 'retry', 'given_up', 'before'))
TABLE archive_ticket_copies
  C email_record_id TEXT NOT NULL
  C local_path TEXT NOT NULL
  C ticket_record_id TEXT NOT NULL
  C ticket_name TEXT NOT NULL
  C file_digest TEXT
  C document_key TEXT
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K PRIMARY KEY (email_record_id, local_path)
  K FOREIGN KEY (email_record_id) REFERENCES archive_emails(email_record_id) ON DELETE CASCADE
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_archive_ticket_copies_ticket (ticket_record_id)
TABLE servers
  C id TEXT PRIMARY KEY
  C name TEXT NOT NULL
  C server_type TEXT NOT NULL
  C server_address TEXT
  C port INTEGER DEFAULT 0
  C username TEXT
  C password TEXT
  C use_ssl INTEGER DEFAULT 0
  C auto_check INTEGER DEFAULT 0
  C check_interval INTEGER DEFAULT 0
  C is_default INTEGER DEFAULT 0
  C last_connection_time TEXT
  C connection_status TEXT
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
TABLE data_migrations
  C version INTEGER PRIMARY KEY
  C applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C description TEXT
TABLE hotel_invoices
  C invoice_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C invoice_type TEXT
  C invoice_code TEXT
  C invoice_number TEXT
  C invoice_code_number TEXT
  C invoice_date TEXT
  C purchaser_name TEXT
  C purchaser_tax_id TEXT
  C purchaser_address_phone TEXT
  C purchaser_bank_account TEXT
  C seller_name TEXT
  C seller_tax_id TEXT
  C seller_address_phone TEXT
  C seller_bank_account TEXT
  C total_amount TEXT
  C total_amount_cn TEXT
  C subtotal_amount TEXT
  C remarks TEXT
  C items_json TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_hotel_invoices_ticket_record_id (ticket_record_id)
  I idx_hotel_invoices_invoice_number (invoice_number)
  I idx_hotel_invoices_seller_name (seller_name)
  I idx_hotel_invoices_invoice_date (invoice_date)
  I idx_hotel_invoices_invoice_day ()
  I idx_hotel_invoices_odd_date (invoice_date) WHERE NOT (invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*')
  I idx_hotel_invoices_odd_amount (total_amount) WHERE total_amount GLOB '*[^0-9., ¥￥$€]*'
  I idx_hotel_invoices_code_number (invoice_code_number)
  I idx_hotel_invoices_trimmed_number ()
  I idx_hotel_invoices_unusual_date (invoice_date) WHERE invoice_date IS NOT NULL AND NOT (invoice_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*') AND NOT (invoice_date GLOB '[0-9][0-9][0-9][0-9]年[0-9][0-9]月[0-9][0-9]日')
  I idx_hotel_invoices_unvalued_day () WHERE (total_amount IS NULL OR total_amount GLOB '*[^0-9., ¥￥$€]*')
  I idx_hotel_invoices_unvalued_date (invoice_date) WHERE (total_amount IS NULL OR total_amount GLOB '*[^0-9., ¥￥$€]*')
  I idx_hotel_invoices_value_date (invoice_date, total_amount) WHERE total_amount NOT GLOB '*[^0-9., ¥￥$€]*'
  I UNIQUE idx_hotel_invoices_code_number_unique (invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_') AND trim(invoice_number, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''
  T trg_hotel_invoices_code_number_insert AFTER INSERT ON hotel_invoices
  T trg_hotel_invoices_code_number_update AFTER UPDATE OF invoice_code, invoice_number ON hotel_invoices
TABLE hotel_folios
  C folio_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C hotel_name TEXT
  C guest_name TEXT
  C room_number TEXT
  C check_in_date DATE
  C check_out_date DATE
  C folio_number TEXT
  C total_amount TEXT
  C currency TEXT DEFAULT 'CNY'
  C charges_json TEXT
  C content_hash TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_hotel_folios_ticket_record_id (ticket_record_id)
  I idx_hotel_folios_folio_number (folio_number)
  I idx_hotel_folios_guest_name (guest_name)
  I idx_hotel_folios_content_hash (content_hash) WHERE deleted_at IS NULL AND content_hash IS NOT NULL
  I idx_hotel_folios_value_dates (check_out_date, check_in_date) WHERE deleted_at IS NULL AND total_amount NOT GLOB '*[^0-9., ¥￥$€]*' AND check_out_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
  I idx_hotel_folios_unusual_totals (check_out_date) WHERE deleted_at IS NULL AND total_amount IS NOT NULL AND NOT (total_amount NOT GLOB '*[^0-9., ¥￥$€]*' AND check_out_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*')
  I idx_hotel_folios_check_in_day () WHERE deleted_at IS NULL AND check_in_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'
  I idx_hotel_folios_other_check_in (check_in_date) WHERE deleted_at IS NULL AND NOT (check_in_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*')
TABLE ride_hailing_itineraries
  C itinerary_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C platform TEXT
  C passenger_name TEXT
  C phone TEXT
  C departure TEXT
  C destination TEXT
  C order_time TEXT
  C departure_time TEXT
  C arrival_time TEXT
  C car_type TEXT
  C license_plate TEXT
  C driver_name TEXT
  C distance TEXT
  C duration TEXT
  C total_amount TEXT
  C trips_json TEXT
  C content_hash TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C apply_date TEXT
  C trip_start_date TEXT
  C trip_end_date TEXT
  C trip_count INTEGER
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_ride_hailing_itineraries_ticket_record_id (ticket_record_id)
  I idx_ride_hailing_itineraries_platform (platform)
  I idx_ride_hailing_itineraries_passenger (passenger_name)
  I UNIQUE idx_ride_hailing_itineraries_hash_unique (content_hash) WHERE deleted_at IS NULL
  I idx_ride_hailing_itineraries_deleted_at (deleted_at)
  I idx_ride_hailing_itineraries_amount_value ()
  I idx_ride_hailing_itineraries_odd_amount (total_amount) WHERE total_amount IS NULL OR total_amount = '' OR total_amount GLOB '*[^0-9.]*' OR total_amount GLOB '*.*.*'
TABLE ride_hailing_invoices
  C invoice_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C invoice_type TEXT
  C invoice_code TEXT
  C invoice_number TEXT
  C invoice_code_number TEXT
  C invoice_date TEXT
  C purchaser_name TEXT
  C purchaser_tax_id TEXT
  C purchaser_address_phone TEXT
  C purchaser_bank_account TEXT
  C seller_name TEXT
  C seller_tax_id TEXT
  C seller_address_phone TEXT
  C seller_bank_account TEXT
  C total_amount TEXT
  C total_amount_cn TEXT
  C subtotal_amount TEXT
  C remarks TEXT
  C items_json TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_ride_hailing_invoices_ticket_record_id (ticket_record_id)
  I idx_ride_hailing_invoices_invoice_number (invoice_number)
  I idx_ride_hailing_invoices_seller_name (seller_name)
  I UNIQUE idx_ride_hailing_invoices_code_number_unique (invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_') AND trim(invoice_number, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''
  I idx_ride_hailing_invoices_trimmed_number ()
  I idx_ride_hailing_invoices_deleted_at (deleted_at)
  I idx_ride_hailing_invoices_invoice_date (invoice_date)
  I idx_ride_hailing_invoices_odd_date (invoice_date) WHERE invoice_date IS NOT NULL AND invoice_date NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
  T trg_ride_hailing_invoices_code_number_insert AFTER INSERT ON ride_hailing_invoices
  T trg_ride_hailing_invoices_code_number_update AFTER UPDATE OF invoice_code, invoice_number ON ride_hailing_invoices
TABLE flight_tickets
  C ticket_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C invoice_number TEXT
  C invoice_date TEXT
  C passenger_name TEXT
  C origin TEXT
  C destination TEXT
  C flight_number TEXT
  C airline TEXT
  C departure_date TEXT
  C departure_time TEXT
  C arrival_date TEXT
  C arrival_time TEXT
  C ticket_number TEXT
  C class TEXT
  C total_amount TEXT
  C currency TEXT DEFAULT 'CNY'
  C booking_code TEXT
  C ta_number TEXT
  C dept_code TEXT
  C cc_code TEXT
  C emp_no TEXT
  C sales_person TEXT
  C description TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_flight_tickets_ticket_record_id (ticket_record_id)
  I idx_flight_tickets_ticket_number (ticket_number)
  I idx_flight_tickets_passenger_name (passenger_name)
  I idx_flight_tickets_departure_date (departure_date)
  I UNIQUE idx_flight_tickets_ticket_number_unique (ticket_number) WHERE deleted_at IS NULL
TABLE train_tickets
  C ticket_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C passenger_name TEXT
  C train_number TEXT
  C departure_station TEXT
  C arrival_station TEXT
  C departure_date TEXT
  C departure_time TEXT
  C arrival_time TEXT
  C seat_type TEXT
  C seat_number TEXT
  C total_amount TEXT
  C invoice_code TEXT
  C invoice_number TEXT
  C refund_flag TEXT
  C invoice_code_number TEXT GENERATED STORED
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  F GENERATED ALWAYS AS (COALESCE(invoice_code, '') || '_' || COALESCE(invoice_number, '')) STORED
  I idx_train_tickets_ticket_record_id (ticket_record_id)
  I idx_train_tickets_train_number (train_number)
  I idx_train_tickets_passenger_name (passenger_name)
  I idx_train_tickets_departure_date (departure_date)
  I UNIQUE idx_train_tickets_code_number_unique (invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_')
TABLE dining_invoices
  C invoice_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C invoice_type TEXT
  C invoice_code TEXT
  C invoice_number TEXT
  C invoice_code_number TEXT GENERATED STORED
  C invoice_date TEXT
  C purchaser_name TEXT
  C purchaser_tax_id TEXT
  C purchaser_address_phone TEXT
  C purchaser_bank_account TEXT
  C seller_name TEXT
  C seller_tax_id TEXT
  C seller_address_phone TEXT
  C seller_bank_account TEXT
  C total_amount TEXT
  C total_amount_cn TEXT
  C subtotal_amount TEXT
  C tax_amount TEXT
  C remarks TEXT
  C items_json TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  F GENERATED ALWAYS AS (COALESCE(invoice_code, '') || '_' || COALESCE(invoice_number, '')) STORED
  I idx_dining_invoices_ticket_record_id (ticket_record_id)
  I idx_dining_invoices_invoice_number (invoice_number)
  I idx_dining_invoices_seller_name (seller_name)
  I idx_dining_invoices_invoice_date (invoice_date)
  I UNIQUE idx_dining_invoices_code_number_unique (invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT IN ('', '_') AND trim(invoice_number, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''
  I idx_dining_invoices_trimmed_number ()
TABLE ticket_edit_history
  C edit_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL
  C edit_type TEXT NOT NULL
  C field_name TEXT
  C old_value TEXT
  C new_value TEXT
  C edited_by TEXT DEFAULT 'system'
  C edit_reason TEXT
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C original_data TEXT
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  F CHECK(edit_type IN ('classification', 'content'))
  I idx_ticket_edit_history_ticket_record_id (ticket_record_id)
  I idx_ticket_edit_history_edit_type (edit_type)
  I idx_ticket_edit_history_created_at (created_at)
TABLE ticket_original_data
  C original_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL UNIQUE
  C original_data TEXT NOT NULL
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_ticket_original_data_ticket_record_id (ticket_record_id)
TABLE hotel_stays
  C stay_id TEXT PRIMARY KEY
  C city_name TEXT
  C hotel_name_cn TEXT
  C stay_start_date DATE
  C stay_end_date DATE
  C nights INTEGER GENERATED STORED
  C related_invoice_ids TEXT
  C related_folio_ids TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  F GENERATED ALWAYS AS (CASE WHEN stay_start_date IS NULL OR stay_end_date IS NULL THEN NULL ELSE CAST((JULIANDAY(stay_end_date) - JULIANDAY(stay_start_date)) AS INTEGER) END) STORED
  I idx_hotel_stays_city_name (city_name)
  I idx_hotel_stays_dates (stay_start_date, stay_end_date)
  I idx_hotel_stays_dates_cover (stay_start_date, deleted_at, stay_end_date, city_name, stay_id)
  I idx_hotel_stays_hotel_name (hotel_name_cn)
  I idx_hotel_stays_live_invoice_lists (related_invoice_ids, deleted_at) WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL
  I idx_hotel_stays_live_folio_lists (related_folio_ids, deleted_at) WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL
  I idx_hotel_stays_single_invoice_ids (related_invoice_ids, hotel_name_cn, deleted_at) WHERE deleted_at IS NULL AND instr(related_invoice_ids, ',') = 0 AND related_invoice_ids = trim(related_invoice_ids, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))
  I idx_hotel_stays_other_invoice_lists (hotel_name_cn, related_invoice_ids, deleted_at) WHERE deleted_at IS NULL AND NOT (instr(related_invoice_ids, ',') = 0 AND related_invoice_ids = trim(related_invoice_ids, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  I idx_hotel_stays_single_folio_ids (related_folio_ids, deleted_at) WHERE deleted_at IS NULL AND instr(related_folio_ids, ',') = 0 AND related_folio_ids = trim(related_folio_ids, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))
  I idx_hotel_stays_other_folio_lists (related_folio_ids, deleted_at) WHERE deleted_at IS NULL AND NOT (instr(related_folio_ids, ',') = 0 AND related_folio_ids = trim(related_folio_ids, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
TABLE ride_hailing_trips
  C trip_id TEXT PRIMARY KEY
  C platform TEXT
  C departure TEXT
  C destination TEXT
  C trip_start_date TEXT
  C trip_end_date TEXT
  C total_amount TEXT
  C related_invoice_ids TEXT
  C related_itinerary_ids TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_ride_hailing_trips_platform (platform)
  I idx_ride_hailing_trips_dates (trip_start_date, trip_end_date)
  I idx_ride_hailing_trips_itinerary_ids (related_itinerary_ids)
  I idx_ride_hailing_trips_odd_itinerary_ids (related_itinerary_ids) WHERE related_itinerary_ids IS NOT NULL AND (length(related_itinerary_ids) != 36 OR related_itinerary_ids GLOB '*[^0-9a-f-]*')
TABLE trip_invoice_links
  C trip_id TEXT NOT NULL
  C invoice_id TEXT NOT NULL
  K PRIMARY KEY (trip_id, invoice_id)
  K FOREIGN KEY (trip_id) REFERENCES ride_hailing_trips(trip_id) ON DELETE CASCADE
  K FOREIGN KEY (invoice_id) REFERENCES ride_hailing_invoices(invoice_id) ON DELETE CASCADE
  I idx_trip_invoice_links_trip_id (trip_id)
  I idx_trip_invoice_links_invoice_id (invoice_id)
TABLE trip_itinerary_links
  C trip_id TEXT NOT NULL
  C itinerary_id TEXT NOT NULL
  K PRIMARY KEY (trip_id, itinerary_id)
  K FOREIGN KEY (trip_id) REFERENCES ride_hailing_trips(trip_id) ON DELETE CASCADE
  K FOREIGN KEY (itinerary_id) REFERENCES ride_hailing_itineraries(itinerary_id) ON DELETE CASCADE
  I idx_trip_itinerary_links_trip_id (trip_id)
  I idx_trip_itinerary_links_itinerary_id (itinerary_id)
TABLE trip_clusters
  C cluster_id TEXT PRIMARY KEY
  C cluster_name TEXT
  C start_date DATE NOT NULL
  C end_date DATE NOT NULL
  C city_name TEXT
  C total_tickets INTEGER DEFAULT 0
  C total_amount TEXT
  C summary_text TEXT
  C summary_embedding BLOB
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_trip_clusters_dates (start_date, end_date)
  I idx_trip_clusters_city (city_name)
TABLE retired_trip_clusters
  C cluster_id TEXT PRIMARY KEY NOT NULL
TABLE trip_cluster_references
  C cluster_id TEXT NOT NULL
  C holder TEXT NOT NULL
  K PRIMARY KEY (cluster_id, holder)
TABLE cluster_tickets
  C cluster_id TEXT NOT NULL
  C ticket_record_id TEXT NOT NULL
  C ticket_date DATE NOT NULL
  K PRIMARY KEY (cluster_id, ticket_record_id)
  K FOREIGN KEY (cluster_id) REFERENCES trip_clusters(cluster_id) ON DELETE CASCADE
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_cluster_tickets_cluster_id (cluster_id)
  I idx_cluster_tickets_ticket_date (ticket_date)
TABLE ticket_embeddings
  C embedding_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL
  C chunk_text TEXT NOT NULL
  C embedding BLOB NOT NULL
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
  I idx_ticket_embeddings_ticket_record_id (ticket_record_id)
TABLE rag_query_log
  C query_id TEXT PRIMARY KEY
  C query_text TEXT NOT NULL
  C response_text TEXT
  C sources_json TEXT
  C query_time_ms INTEGER
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_rag_query_log_created_at (created_at)
TABLE ai_config
  C config_key TEXT PRIMARY KEY
  C config_value TEXT NOT NULL
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
TABLE intent_query_log
  C query_id TEXT PRIMARY KEY
  C query_text TEXT NOT NULL
  C scene_tag TEXT
  C confidence REAL
  C slots_json TEXT
  C response_text TEXT
  C query_time_ms INTEGER
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C plan_fingerprint TEXT
  C metric_ids_json TEXT
  C effective_time_range_json TEXT
  I idx_intent_query_log_scene_tag (scene_tag)
  I idx_intent_query_log_created_at (created_at)
TABLE conversations
  C conversation_id TEXT PRIMARY KEY
  C title TEXT
  C message_count INTEGER DEFAULT 0
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_conversations_updated_at (updated_at)
  I idx_conversations_deleted_at (deleted_at)
TABLE conversation_messages
  C message_id TEXT PRIMARY KEY
  C conversation_id TEXT NOT NULL
  C role TEXT NOT NULL
  C content TEXT NOT NULL
  C sources_json TEXT
  C query_time_ms INTEGER
  C result_type TEXT
  C structured_data_json TEXT
  C metadata_json TEXT
  C deleted_at DATETIME
  C created_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id) ON DELETE CASCADE
  F CHECK(role IN ('user', 'assistant'))
  I idx_conversation_messages_conversation_id (conversation_id)
  I idx_conversation_messages_created_at (created_at)
TABLE dim_ticket_type_group
  C line_type TEXT PRIMARY KEY
  C ticket_type_group TEXT NOT NULL
TABLE dwd_ticket_fact
  C dwd_row_id TEXT PRIMARY KEY
  C ticket_record_id TEXT NOT NULL
  C line_type TEXT NOT NULL
  C source_table TEXT NOT NULL
  C source_id TEXT NOT NULL
  C archive_ticket_type TEXT
  C biz_start_date TEXT
  C biz_end_date TEXT
  C amount REAL
  C currency TEXT
  C origin_city TEXT
  C dest_city TEXT
  C stay_nights INTEGER
  C service_provider TEXT
  C extra_json TEXT
  C refund_flag TEXT
  C invoice_number TEXT
  C flight_train_number TEXT
  C seat_class TEXT
  C departure_time TEXT
  C arrival_time TEXT
  C hotel_name TEXT
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  C source_updated_at DATETIME
  I idx_dwd_ticket_fact_ticket (ticket_record_id)
  I idx_dwd_ticket_fact_line_type (line_type)
  I idx_dwd_ticket_fact_biz_start (biz_start_date)
  I idx_dwd_ticket_fact_line_biz (line_type, biz_start_date)
  I idx_dwd_ticket_fact_biz_cover (biz_start_date, line_type, ticket_record_id, amount)
  I idx_dwd_ticket_fact_line_biz_cover (line_type, biz_start_date, ticket_record_id, dest_city, refund_flag)
  I idx_dwd_ticket_fact_line_biz_money (line_type, biz_start_date, source_id, amount)
TABLE dwd_accommodation_stay
  C stay_row_id TEXT PRIMARY KEY
  C stay_id TEXT NOT NULL UNIQUE
  C check_in_date TEXT
  C check_out_date TEXT
  C city TEXT
  C hotel_name TEXT
  C stay_nights INTEGER
  C folio_amount REAL
  C folio_ids_json TEXT
  C related_invoice_ticket_ids TEXT
  C related_folio_ticket_ids TEXT
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_dwd_accommodation_stay_dates (check_in_date, check_out_date)
  I idx_dwd_accommodation_stay_city (city)
  I idx_dwd_accommodation_stay_dates_cover (check_in_date, check_out_date, city, stay_id, stay_nights)
TABLE dwd_transport_leg
  C leg_row_id TEXT PRIMARY KEY
  C leg_type TEXT NOT NULL
  C ticket_record_id TEXT
  C source_id TEXT NOT NULL
  C depart_date TEXT
  C arrive_date TEXT
  C origin TEXT
  C destination TEXT
  C carrier TEXT
  C amount REAL
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_dwd_transport_leg_depart (depart_date)
  I idx_dwd_transport_leg_type (leg_type)
  I idx_dwd_transport_leg_ticket (ticket_record_id)
TABLE dwd_cluster_ticket
  C cluster_id TEXT NOT NULL
  C ticket_record_id TEXT NOT NULL
  C ticket_date TEXT
  C cluster_start_date TEXT
  C cluster_end_date TEXT
  C cluster_city TEXT
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  K PRIMARY KEY (cluster_id, ticket_record_id)
  I idx_dwd_cluster_ticket_ticket (ticket_record_id)
TABLE dwd_trip_activity
  C activity_row_id TEXT PRIMARY KEY
  C cluster_id TEXT
  C activity_type TEXT NOT NULL
  C activity_date DATE
  C activity_start_time TEXT
  C activity_end_time TEXT
  C start_country TEXT DEFAULT '中国'
  C start_province TEXT
  C start_city TEXT
  C start_location TEXT
  C end_country TEXT DEFAULT '中国'
  C end_province TEXT
  C end_city TEXT
  C end_location TEXT
  C duration_hours REAL
  C distance_km REAL
  C amount REAL
  C currency TEXT DEFAULT 'CNY'
  C ticket_record_ids TEXT
  C source_table TEXT
  C source_id TEXT
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_dwd_trip_activity_cluster (cluster_id)
  I idx_dwd_trip_activity_date (activity_date)
  I idx_dwd_trip_activity_type (activity_type)
  I idx_dwd_trip_activity_source (source_table, source_id)
  I idx_dwd_trip_activity_city_pair (start_city, end_city)
  I idx_dwd_trip_activity_newest (activity_date, end_location, end_city, start_location, start_city)
TABLE dws_night_grain
  C night_row_id TEXT PRIMARY KEY
  C stay_id TEXT NOT NULL
  C night_date TEXT NOT NULL
  C city TEXT
  C hotel_name TEXT
  C night_folio_amount REAL
  C etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
  I idx_dws_night_grain_date (night_date)
  I idx_dws_night_grain_stay (stay_id)
TABLE dws_day_amount_by_type
  C stat_date TEXT NOT NULL
  C ticket_type_group TEXT NOT NULL
  C total_amount REAL
  C line_count INTEGER
  C etl_run_id TEXT
  K PRIMARY KEY (stat_date, ticket_type_group)
  I idx_dws_day_amount_by_type_date (stat_date)
TABLE dws_day_stay_nights
  C check_in_date TEXT NOT NULL
  C check_out_date TEXT NOT NULL
  C city TEXT NOT NULL
  C hotel_name TEXT NOT NULL
  C stay_nights INTEGER
  C folio_amount REAL
  C etl_run_id TEXT
  K PRIMARY KEY (check_in_date, check_out_date, city, hotel_name)
TABLE dws_day_transport
  C stat_date TEXT NOT NULL
  C origin TEXT NOT NULL
  C destination TEXT NOT NULL
  C transport_mode TEXT NOT NULL
  C trip_count INTEGER
  C total_amount REAL
  C etl_run_id TEXT
  K PRIMARY KEY (stat_date, origin, destination, transport_mode)
  I idx_dws_day_transport_date (stat_date)
TABLE dws_day_ticket_count
  C stat_date TEXT NOT NULL
  C archive_ticket_type TEXT NOT NULL
  C ticket_count INTEGER
  C total_amount REAL
  C etl_run_id TEXT
  K PRIMARY KEY (stat_date, archive_ticket_type)
TABLE dws_etl_watermark
  C pipeline_name TEXT PRIMARY KEY
  C last_full_refresh_at DATETIME
  C last_incremental_at DATETIME
  C checkpoint_json TEXT
)CATALOGUE";

struct TableShape {
  // An entry has lost its letter, as in "ticket_record_id TEXT NOT NULL UNIQUE". Order counts: two
  // columns that swap places fail the test even when both are otherwise right.
  std::vector<std::string> columns;  // in order
  std::vector<std::string> others;   // K/F/I/T lines, sorted
};

// Turns kExpected into one shape per table, keyed by name. A TABLE line picks the current table,
// and the lines after it belong to that table until the next TABLE line. The entries have to start
// with a TABLE line, since cur is null before it. Naming a table twice adds to its first block
// instead of replacing it.
std::map<std::string, TableShape> parse_expected() {
  std::map<std::string, TableShape> out;
  std::istringstream in(kExpected);
  std::string line;
  // Points at the shape being filled. std::map does not move its nodes, so the pointer stays valid
  // while further tables are inserted; a container that shifts its elements, such as a vector,
  // would break this.
  TableShape* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("TABLE ")) {
      cur = &out[line.substr(6)];
    } else if (line.starts_with("  C ")) {
      // Drops the two blanks, the letter and the blank after it: "  C port INTEGER DEFAULT 0"
      // becomes "port INTEGER DEFAULT 0". The prefix is matched exactly, so a C line indented by
      // three blanks would land in the branch below, as an entry that live_shape does not produce,
      // and fail the test.
      cur->columns.push_back(line.substr(4));
    } else if (line.size() > 4) {
      // Only the two blanks go, the letter stays. The size test skips the empty line with which
      // the raw string opens, at a time when cur is still null.
      cur->others.push_back(line.substr(2));
    }
  }
  // Uses the same byte order as the sort at the end of live_shape; both lists need it before they
  // are compared position by position. The columns are left as written, because their order is
  // part of what is checked.
  for (auto& [_, t] : out) std::sort(t.others.begin(), t.others.end());
  return out;
}

// Collapses whitespace runs to one blank and drops blanks just inside
// parentheses, so that layout differences of the statement text do not count.
std::string normalize(std::string s) {
  // Has to come first, as the two replacements below look for one blank only: "CHECK(", a line
  // break and "run_mode" become "CHECK( run_mode" here and "CHECK(run_mode" in the next step. Text
  // inside string literals is treated the same way, so two blanks in a row in a literal count as
  // one.
  s = std::regex_replace(s, std::regex(R"(\s+)"), " ");
  s = std::regex_replace(s, std::regex(R"(\( )"), "(");
  // Blanks outside the parentheses remain, so "CHECK (a)" and "CHECK(a)" are still different
  // texts, and letter case is kept too. A fragment in the catalogue therefore has to follow the
  // spelling of the statement that created the table.
  s = std::regex_replace(s, std::regex(R"( \))"), ")");
  while (!s.empty() && (s.back() == ' ' || s.back() == ';')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Lists names the way the catalogue writes them, as in "check_in_date, check_out_date". The
// separator depends on out being empty, not on the position, so an empty list and a list of one
// empty name both give an empty string. Either way, an index over an expression alone, for which
// SQLite has no column name, reads "()".
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TableShape live_shape(Connection& c, const std::string& table, std::vector<std::string>& missing_fragments,
                      const std::vector<std::string>& expected_fragments) {
  TableShape shape;
  // The stored CREATE TABLE text, normalized once for the fragment search further down. at(0)
  // throws when the database has no such table, which ends the test at that table, after the
  // comparison of the name lists has already reported it.
  const std::string table_sql =
      normalize(query_texts(c, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'").at(0));

  // Single-column UNIQUE constraints show as automatic indexes of origin 'u'.
  std::vector<std::string> unique_columns;
  for (const auto& idx : query_texts(c, "SELECT name FROM pragma_index_list('" + table + "') WHERE origin = 'u'")) {
    auto cols = query_texts(c, "SELECT name FROM pragma_index_info('" + idx + "') ORDER BY seqno");
    // A constraint over several columns makes none of them unique by itself, so only an index of
    // exactly one column marks its column.
    if (cols.size() == 1) unique_columns.push_back(cols[0]);
  }
  // table_xinfo is needed because table_info leaves out generated columns such as
  // hotel_stays.nights and has no hidden field. "notnull" is quoted because NOTNULL is a keyword
  // in SQLite. Ordering by cid gives the table order on which the comparison of the columns
  // relies.
  auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('" + table +
                      "') ORDER BY cid");
  EXPECT_TRUE(st) << st.error();
  // Key columns, each with its place in the key, kept for the composite key line that is built
  // after the loop.
  std::vector<std::pair<std::int64_t, std::string>> pk;
  while (*st->step()) {
    const std::string name = st->column_text_or_empty(0);
    // The parts are appended in the catalogue's fixed order: name, type, PRIMARY KEY, NOT NULL,
    // UNIQUE, DEFAULT, GENERATED. Entries are compared as whole strings, so moving one of the
    // steps below would fail tables whose schema is right.
    std::string col = name + " " + st->column_text_or_empty(1);
    // pk is 0 for a column outside the key and otherwise its place in the key, counted from 1. In
    // archive_email_links, email_record_id has 1 and link_url has 2.
    if (*st->column_int64(4) > 0) pk.emplace_back(*st->column_int64(4), name);
    // A key of one column is written on the column, a longer one as a K line after the loop, so a
    // key shows up in one place only. The count needs its own query because the loop has not
    // reached the later rows yet; && limits that query to key columns. For trip_invoice_links it
    // is 2, so the first column reads "trip_id TEXT NOT NULL".
    const bool single_pk = *st->column_int64(4) > 0 &&
                           *c.query_int64("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE pk > 0") == 1;
    if (single_pk) col += " PRIMARY KEY";
    if (*st->column_int64(2)) col += " NOT NULL";
    if (std::find(unique_columns.begin(), unique_columns.end(), name) != unique_columns.end()) col += " UNIQUE";
    // dflt_value is the SQL text of the default, quotes included, and NULL where none is declared.
    // A status column thus ends in "DEFAULT 'running'" with its quotes and a counter in "DEFAULT
    // 0", while a column with no default gets no DEFAULT at all.
    if (auto d = st->column_text(3)) col += " DEFAULT " + *d;
    const auto hidden = *st->column_int64(5);
    if (hidden == 3) col += " GENERATED STORED";
    if (hidden == 2) col += " GENERATED VIRTUAL";
    shape.columns.push_back(col);
  }
  // A key of one column is already on its column line, and a table with no key gets no line, so
  // only composite keys are written here.
  if (pk.size() > 1) {
    // The rows came in table order, which can differ from key order. Pairs sort by their first
    // part, the place in the key: for PRIMARY KEY (b, a) on a table with columns a, b, the pairs
    // (2, a), (1, b) become (1, b), (2, a). The order matters because the key's index serves
    // look-ups by its leading column.
    std::sort(pk.begin(), pk.end());
    std::vector<std::string> names;
    for (const auto& [_, n] : pk) names.push_back(n);
    shape.others.push_back("K PRIMARY KEY (" + join(names) + ")");
  }

  auto fk = c.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table +
                      "') ORDER BY id, seq");
  while (*fk->step()) {
    std::string line = "K FOREIGN KEY (" + fk->column_text_or_empty(0) + ") REFERENCES " +
                       fk->column_text_or_empty(1) + "(" + fk->column_text_or_empty(2) + ")";
    // SQLite reports NO ACTION when a foreign key has no ON DELETE clause, so leaving it out lets
    // such a key match a catalogue line that ends after the parent column. A key that cascades
    // ends in "ON DELETE CASCADE".
    if (fk->column_text_or_empty(3) != "NO ACTION") line += " ON DELETE " + fk->column_text_or_empty(3);
    shape.others.push_back(line);
  }

  for (const auto& f : expected_fragments)
    if (table_sql.find(normalize(f)) == std::string::npos) missing_fragments.push_back(f);
  // Listed whether found or not, so that the F lines of both shapes agree and a difference in
  // others points to a key, an index or a trigger. Fragments that were not found are reported
  // through missing_fragments instead. The text is added as it came in, not normalized, because it
  // has to equal the catalogue's line.
  for (const auto& f : expected_fragments) shape.others.push_back("F " + f);

  // Origin 'c' keeps to indexes made by CREATE INDEX. The automatic ones already show as PRIMARY
  // KEY or UNIQUE, and SQLite stores no statement text for them, which the look-up of the
  // condition below needs.
  auto idx = c.prepare("SELECT name, \"unique\" FROM pragma_index_list('" + table + "') WHERE origin = 'c'");
  while (*idx->step()) {
    const std::string name = idx->column_text_or_empty(0);
    std::string line = std::string("I ") + (*idx->column_int64(1) ? "UNIQUE " : "") + name + " (" +
                       join(query_texts(c, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) + ")";
    const std::string sql =
        normalize(query_texts(c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'").at(0));
    if (auto w = sql.find(" WHERE "); w != std::string::npos) line += sql.substr(w);
    shape.others.push_back(line);
  }

  for (const auto& sql : query_texts(
           c, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + table + "' ORDER BY name")) {
    // Captures the name and then the event, up to the first FOR EACH ROW, where the lazy .*?
    // stops. A WHEN condition and the body come after that point, so they do not enter the T line.
    // The expression is static because building a std::regex is costly and this function runs once
    // for each table.
    static const std::regex head(R"(^CREATE TRIGGER (?:IF NOT EXISTS )?(\w+) (.*?) FOR EACH ROW)");
    std::smatch m;
    // Needs a name of its own, because m holds iterators into the string and a temporary would be
    // gone before m[1] is read. It is normalized first because the dot does not match a line
    // break, so an event spread over two lines would not be recognized.
    const std::string n = normalize(sql);
    // The insert trigger of hotel_invoices gives "T trg_hotel_invoices_code_number_insert AFTER
    // INSERT ON hotel_invoices". A statement that does not spell out FOR EACH ROW takes the other
    // branch; its line equals none in the catalogue, so the test fails and shows the whole
    // statement.
    if (std::regex_search(n, m, head)) shape.others.push_back("T " + m[1].str() + " " + m[2].str());
    else shape.others.push_back("T unreadable: " + n);
  }
  std::sort(shape.others.begin(), shape.others.end());
  return shape;
}

// Compares in three steps: the names of the tables, the shape of each table in the catalogue, and
// a count of schema objects of any other kind. The checks after opening are EXPECTs, so a run goes
// on past a table that differs and can report several at once. A migration that changes the schema
// has to come with the matching change to kExpected.
TEST(SchemaCatalogue, NewDatabaseMatchesTheCatalogue) {
  // Declared before db and g and therefore destroyed after them: the lock goes first, then the
  // result holding the manager, and the directory last.
  TempDir dir;
  auto db = testing::open_migrated(dir.file("kvr.db"));
  // Fatal, unlike the checks below, because *db may only be used when opening has succeeded.
  ASSERT_TRUE(db) << db.error();
  auto g = (*db)->connection().lock();
  const auto expected = parse_expected();

  std::vector<std::string> expected_tables;
  // The map iterates its names in byte order, which is also what ORDER BY name gives under
  // SQLite's default BINARY collation, so the two lists line up without another sort.
  for (const auto& [name, _] : expected) expected_tables.push_back(name);
  // This is the check that finds a table the catalogue does not know, as the loop below visits
  // catalogued names only. sqlite_master also lists tables that SQLite makes for itself, such as
  // sqlite_sequence for an AUTOINCREMENT column, so one of those would fail here as well.
  EXPECT_EQ(query_texts(*g, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), expected_tables);

  for (const auto& [table, want] : expected) {
    // Adds the table's name to the failures of this pass; the compared lists do not contain it in
    // a fixed place, and the column lists do not contain it at all.
    SCOPED_TRACE(table);
    std::vector<std::string> fragments;
    // Passes on the F entries without their letter, since the bare text is what occurs in a
    // statement. live_shape puts "F " back in front, so the entries return equal to those in
    // want.others.
    for (const auto& o : want.others)
      if (o.starts_with("F ")) fragments.push_back(o.substr(2));
    // Made anew for each table, because live_shape only appends to it; a shared list would report
    // one table's fragments again for the tables after it.
    std::vector<std::string> missing;
    const auto got = live_shape(*g, table, missing, fragments);
    // Kept apart from the comparison of the other lines, so that a failure tells at once whether
    // the columns or the keys, indexes and triggers differ.
    EXPECT_EQ(got.columns, want.columns);
    EXPECT_EQ(got.others, want.others);
    // A fragment absent from the CREATE TABLE text shows up only here, because live_shape repeats
    // the F lines in got.others whether it found them or not. The message gives the fragments as
    // the catalogue writes them.
    EXPECT_TRUE(missing.empty()) << join(missing);
  }
  // Only tables carry indexes and triggers here; nothing stray is left over.
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type NOT IN ('table', 'index', 'trigger')"), 0);
}

}  // namespace
}  // namespace kvr::db
