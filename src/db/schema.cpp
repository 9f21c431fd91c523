/*
 * Holds the SQL that builds the database as constant text, one named batch per table or trigger
 * set, and hands it out by name. SCHEMA_STATEMENTS lists the batches so that a table comes after
 * the ones its foreign keys name. Index text that is also needed on its own sits in macros, which
 * are spliced into the table batches and listed again in kSharedIndexes, so both uses share one
 * spelling. The statements say IF NOT EXISTS, so running a batch against an existing table leaves
 * its columns unchanged. Nothing here executes SQL.
 */
#include "db/schema.h"

#include "db/invoice_number_sql.h"

#include <cstdio>
#include <cstdlib>

namespace kvr::db {

namespace {

// Index statements that later steps also run on older databases; each is
// spelt once here and spliced into its table's batch.
//
// The invoice code-number keys leave out "" and "_": an invoice without code
// and number is not a key, so any number of such invoices can be saved (the
// train-ticket key has always worked this way). They leave out every invoice
// whose number is blank too: OCR may read the code and miss the number, and
// two such invoices of one code are still two invoices.
#define KVR_IDX_ARCHIVE_EMAILS_SERVER_UID_UNIQUE                                         \
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_archive_emails_server_uid_unique ON archive_emails(server_id, email_uid) " \
  "WHERE deleted_at IS NULL;"
// The condition macro is a string literal, so the preprocessor and literal concatenation turn the
// pieces into one statement at compile time. The hotel table's triggers fill the key column, so a
// clash shows up when the trigger writes it.
#define KVR_IDX_HOTEL_INVOICES_CODE_NUMBER_UNIQUE                                                          \
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_hotel_invoices_code_number_unique ON hotel_invoices(invoice_code_number) " \
  KVR_NUMBERED_INVOICE_KEY_CONDITION ";"
// Each invoice table has its own index, so uniqueness holds within a table only: the same code and
// number may be live once here and once in hotel_invoices or dining_invoices.
#define KVR_IDX_RIDE_HAILING_INVOICES_CODE_NUMBER_UNIQUE                                \
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_ride_hailing_invoices_code_number_unique ON " \
  "ride_hailing_invoices(invoice_code_number) " KVR_NUMBERED_INVOICE_KEY_CONDITION ";"
// In dining_invoices the key is a generated column, so unlike the two trigger-filled tables a
// clash is found while the row itself is being written.
#define KVR_IDX_DINING_INVOICES_CODE_NUMBER_UNIQUE                                \
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_dining_invoices_code_number_unique ON " \
  "dining_invoices(invoice_code_number) " KVR_NUMBERED_INVOICE_KEY_CONDITION ";"
// SQLite treats NULLs in a unique index as distinct, so any number of live itineraries may lack a
// hash. Two live rows with the same non-null hash are refused, and soft-deleting one frees its
// hash for a new row.
#define KVR_IDX_RIDE_HAILING_ITINERARIES_HASH_UNIQUE                                                   \
  "CREATE UNIQUE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_hash_unique ON ride_hailing_itineraries(content_hash) " \
  "WHERE deleted_at IS NULL;"
// This index is deliberately unlike the itinerary one in not being UNIQUE: two live folios may
// carry the same hash, and it only speeds up lookups. SQLite uses a partial index only when the
// query's own conditions imply the index's WHERE clause, so a lookup has to ask for live rows.
#define KVR_IDX_HOTEL_FOLIOS_CONTENT_HASH                                                     \
  "CREATE INDEX IF NOT EXISTS idx_hotel_folios_content_hash ON hotel_folios(content_hash) " \
  "WHERE deleted_at IS NULL AND content_hash IS NOT NULL;"

// Top of the cascade chain that runs through archive_details, archive_emails and archive_tickets
// to the per-type ticket tables. SQLite follows it only on connections where foreign keys are
// enabled, and only for a real DELETE; setting deleted_at here leaves the child rows untouched.
// updated_at gets its value at insert, and no trigger renews it, so an UPDATE has to set it.
constexpr char kArchiveRecords[] = R"SQL(
CREATE TABLE IF NOT EXISTS archive_records (
    archive_id TEXT PRIMARY KEY,
    run_mode TEXT NOT NULL CHECK(run_mode IN ('manual', 'automatic')),
    task_start_time DATETIME NOT NULL,
    task_end_time DATETIME,
    email_start_date DATE,
    email_end_date DATE,
    total_email_count INTEGER DEFAULT 0,
    ticket_email_count INTEGER DEFAULT 0,
    non_ticket_email_count INTEGER DEFAULT 0,
    attachment_count INTEGER DEFAULT 0,
    downloaded_count INTEGER DEFAULT 0,
    ocr_api_call_count INTEGER DEFAULT 0,
    archive_dir_absolute TEXT,
    archive_dir_relative TEXT,
    archive_dir_cloud TEXT,
    status TEXT DEFAULT 'running' CHECK(status IN ('running', 'completed', 'failed', 'partial')),
    error_message TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_archive_records_status ON archive_records(status);
CREATE INDEX IF NOT EXISTS idx_archive_records_created_at ON archive_records(created_at);
)SQL";

// server_status accepts one value fewer than archive_records.status: 'partial' is valid for a run
// but fails the CHECK here. A NULL status passes both checks, because SQLite rejects a CHECK only
// when it evaluates to false.
constexpr char kArchiveDetails[] = R"SQL(
CREATE TABLE IF NOT EXISTS archive_details (
    detail_id TEXT PRIMARY KEY,
    archive_id TEXT NOT NULL,
    server_name TEXT NOT NULL,
    email_address TEXT NOT NULL,
    server_task_start_time DATETIME NOT NULL,
    server_task_end_time DATETIME,
    server_total_email_count INTEGER DEFAULT 0,
    server_ticket_email_count INTEGER DEFAULT 0,
    server_non_ticket_email_count INTEGER DEFAULT 0,
    server_attachment_count INTEGER DEFAULT 0,
    server_downloaded_count INTEGER DEFAULT 0,
    server_ocr_api_call_count INTEGER DEFAULT 0,
    server_status TEXT DEFAULT 'running' CHECK(server_status IN ('running', 'completed', 'failed')),
    error_message TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (archive_id) REFERENCES archive_records(archive_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_archive_details_archive_id ON archive_details(archive_id);
CREATE INDEX IF NOT EXISTS idx_archive_details_server_name ON archive_details(server_name);
)SQL";

// The spliced unique index allows one live row per server and message uid. If uid 42 of a server
// is soft-deleted, the same pair can be stored again, while a second live 42 is refused. The plain
// index on the same two columns also covers deleted rows. server_id has no foreign key, so
// removing a row from servers leaves its emails in place.
constexpr char kArchiveEmails[] = R"SQL(
CREATE TABLE IF NOT EXISTS archive_emails (
    email_record_id TEXT PRIMARY KEY,
    detail_id TEXT NOT NULL,
    server_id TEXT NOT NULL,
    email_uid TEXT NOT NULL,
    email_subject TEXT,
    sender_name TEXT,
    sender_address TEXT,
    received_time DATETIME,
    ticket_type TEXT,
    attachment_count INTEGER DEFAULT 0,
    downloaded_attachment_count INTEGER DEFAULT 0,
    scan_time DATETIME,
    classify_time DATETIME,
    source TEXT DEFAULT 'email',
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (detail_id) REFERENCES archive_details(detail_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_archive_emails_detail_id ON archive_emails(detail_id);
CREATE INDEX IF NOT EXISTS idx_archive_emails_server_id ON archive_emails(server_id);
CREATE INDEX IF NOT EXISTS idx_archive_emails_email_uid ON archive_emails(email_uid);
CREATE INDEX IF NOT EXISTS idx_archive_emails_ticket_type ON archive_emails(ticket_type);
CREATE INDEX IF NOT EXISTS idx_archive_emails_server_uid ON archive_emails(server_id, email_uid);
)SQL" KVR_IDX_ARCHIVE_EMAILS_SERVER_UID_UNIQUE "\n";

// ticket_record_id is the key that the invoice, folio, itinerary, flight, train, history,
// snapshot, embedding and cluster tables refer to, so deleting a row here for real removes its
// data in all of them through their cascades. ocr_status starts as 'pending' when the insert does
// not name it.
constexpr char kArchiveTickets[] = R"SQL(
CREATE TABLE IF NOT EXISTS archive_tickets (
    ticket_record_id TEXT PRIMARY KEY,
    email_record_id TEXT NOT NULL,
    ticket_name TEXT NOT NULL,
    ticket_type TEXT NOT NULL,
    attachment_index INTEGER,
    attachment_type TEXT,
    local_path TEXT,
    cloud_path TEXT,
    ocr_status TEXT DEFAULT 'pending' CHECK(ocr_status IN ('pending', 'success', 'failed')),
    ocr_error_message TEXT,
    ocr_content TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (email_record_id) REFERENCES archive_emails(email_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_archive_tickets_email_record_id ON archive_tickets(email_record_id);
CREATE INDEX IF NOT EXISTS idx_archive_tickets_ticket_type ON archive_tickets(ticket_type);
CREATE INDEX IF NOT EXISTS idx_archive_tickets_ocr_status ON archive_tickets(ocr_status);
)SQL";

// ticket_record_id is UNIQUE without regard to deleted_at, so a soft-deleted invoice still
// occupies its ticket, and a new row for that ticket needs the old one updated or removed.
// invoice_code_number is an ordinary column here and stays NULL unless the trigger batch has been
// run as well. Amounts and dates are kept as text, so sorting or adding them needs a conversion.
constexpr char kHotelInvoices[] = R"SQL(
CREATE TABLE IF NOT EXISTS hotel_invoices (
    invoice_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    invoice_type TEXT,
    invoice_code TEXT,
    invoice_number TEXT,
    invoice_code_number TEXT,
    invoice_date TEXT,
    purchaser_name TEXT,
    purchaser_tax_id TEXT,
    purchaser_address_phone TEXT,
    purchaser_bank_account TEXT,
    seller_name TEXT,
    seller_tax_id TEXT,
    seller_address_phone TEXT,
    seller_bank_account TEXT,
    total_amount TEXT,
    total_amount_cn TEXT,
    subtotal_amount TEXT,
    remarks TEXT,
    items_json TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_hotel_invoices_ticket_record_id ON hotel_invoices(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_hotel_invoices_invoice_number ON hotel_invoices(invoice_number);
CREATE INDEX IF NOT EXISTS idx_hotel_invoices_seller_name ON hotel_invoices(seller_name);
)SQL" KVR_IDX_HOTEL_INVOICES_CODE_NUMBER_UNIQUE "\n";

// The key is written after the insert, so a second live invoice with the same
// code and number fails the whole insert through the unique index.
constexpr char kHotelInvoicesTriggers[] = R"SQL(
CREATE TRIGGER IF NOT EXISTS trg_hotel_invoices_code_number_insert
AFTER INSERT ON hotel_invoices
FOR EACH ROW
BEGIN
    UPDATE hotel_invoices
    SET invoice_code_number = COALESCE(NEW.invoice_code, '') || '_' || COALESCE(NEW.invoice_number, '')
    WHERE invoice_id = NEW.invoice_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_hotel_invoices_code_number_update
AFTER UPDATE OF invoice_code, invoice_number ON hotel_invoices
FOR EACH ROW
BEGIN
    UPDATE hotel_invoices
    SET invoice_code_number = COALESCE(NEW.invoice_code, '') || '_' || COALESCE(NEW.invoice_number, '')
    WHERE invoice_id = NEW.invoice_id;
END;
)SQL";

// The currency default applies only when an insert leaves the column out; an explicit NULL is
// stored as NULL. The DATE columns have numeric affinity in SQLite: '2024-03-05' stays text, but
// '20240305' would be turned into an integer, so the dashed form has to be kept.
constexpr char kHotelFolios[] = R"SQL(
CREATE TABLE IF NOT EXISTS hotel_folios (
    folio_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    hotel_name TEXT,
    guest_name TEXT,
    room_number TEXT,
    check_in_date DATE,
    check_out_date DATE,
    folio_number TEXT,
    total_amount TEXT,
    currency TEXT DEFAULT 'CNY',
    charges_json TEXT,
    content_hash TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_hotel_folios_ticket_record_id ON hotel_folios(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_hotel_folios_folio_number ON hotel_folios(folio_number);
CREATE INDEX IF NOT EXISTS idx_hotel_folios_guest_name ON hotel_folios(guest_name);
)SQL" KVR_IDX_HOTEL_FOLIOS_CONTENT_HASH "\n";

// nights is computed by SQLite and cannot be written: a stay from 2024-03-01 to 2024-03-04 gives
// 3. A missing date gives NULL, and so does a date that JULIANDAY cannot read. The related id
// columns are plain text without foreign keys, so deleting an invoice or folio does not take its
// id out of them.
constexpr char kHotelStays[] = R"SQL(
CREATE TABLE IF NOT EXISTS hotel_stays (
    stay_id TEXT PRIMARY KEY,
    city_name TEXT,
    hotel_name_cn TEXT,
    stay_start_date DATE,
    stay_end_date DATE,
    nights INTEGER GENERATED ALWAYS AS (
        CASE
            WHEN stay_start_date IS NULL OR stay_end_date IS NULL THEN NULL
            ELSE CAST((JULIANDAY(stay_end_date) - JULIANDAY(stay_start_date)) AS INTEGER)
        END
    ) STORED,
    related_invoice_ids TEXT,
    related_folio_ids TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_hotel_stays_city_name ON hotel_stays(city_name);
CREATE INDEX IF NOT EXISTS idx_hotel_stays_dates ON hotel_stays(stay_start_date, stay_end_date);
)SQL";

// The "--" line is part of the SQL that SQLite receives and ends at its line break, so joining
// these lines would comment out the columns after it. apply_date and total_amount are the two
// values that the trip repair compares with an invoice, so changing how they are stored affects
// that match.
constexpr char kRideHailingItineraries[] = R"SQL(
CREATE TABLE IF NOT EXISTS ride_hailing_itineraries (
    itinerary_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    platform TEXT,
    passenger_name TEXT,
    phone TEXT,
    departure TEXT,
    destination TEXT,
    order_time TEXT,
    departure_time TEXT,
    arrival_time TEXT,
    car_type TEXT,
    license_plate TEXT,
    driver_name TEXT,
    distance TEXT,
    duration TEXT,
    total_amount TEXT,
    trips_json TEXT,
    content_hash TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    -- 滴滴行程单特有字段
    apply_date TEXT,
    trip_start_date TEXT,
    trip_end_date TEXT,
    trip_count INTEGER,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_ticket_record_id ON ride_hailing_itineraries(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_platform ON ride_hailing_itineraries(platform);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_itineraries_passenger ON ride_hailing_itineraries(passenger_name);
)SQL" KVR_IDX_RIDE_HAILING_ITINERARIES_HASH_UNIQUE "\n";

// Has the same columns as hotel_invoices, including a key column that depends on its own trigger
// batch. The trip repair looks here for a live invoice without a trip link and compares
// invoice_date and total_amount as text after stripping separators and currency signs.
constexpr char kRideHailingInvoices[] = R"SQL(
CREATE TABLE IF NOT EXISTS ride_hailing_invoices (
    invoice_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    invoice_type TEXT,
    invoice_code TEXT,
    invoice_number TEXT,
    invoice_code_number TEXT,
    invoice_date TEXT,
    purchaser_name TEXT,
    purchaser_tax_id TEXT,
    purchaser_address_phone TEXT,
    purchaser_bank_account TEXT,
    seller_name TEXT,
    seller_tax_id TEXT,
    seller_address_phone TEXT,
    seller_bank_account TEXT,
    total_amount TEXT,
    total_amount_cn TEXT,
    subtotal_amount TEXT,
    remarks TEXT,
    items_json TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_ticket_record_id ON ride_hailing_invoices(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_invoice_number ON ride_hailing_invoices(invoice_number);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_invoices_seller_name ON ride_hailing_invoices(seller_name);
)SQL" KVR_IDX_RIDE_HAILING_INVOICES_CODE_NUMBER_UNIQUE "\n";

// Code '044' and number '123' give '044_123', and a row with neither gives '_', which the unique
// index leaves out. The update trigger names only the two source columns, so its own write to
// invoice_code_number does not fire it again. The bodies contain semicolons, so this batch cannot
// be split at each semicolon; it must go to SQLite whole.
constexpr char kRideHailingInvoicesTriggers[] = R"SQL(
CREATE TRIGGER IF NOT EXISTS trg_ride_hailing_invoices_code_number_insert
AFTER INSERT ON ride_hailing_invoices
FOR EACH ROW
BEGIN
    UPDATE ride_hailing_invoices
    SET invoice_code_number = COALESCE(NEW.invoice_code, '') || '_' || COALESCE(NEW.invoice_number, '')
    WHERE invoice_id = NEW.invoice_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_ride_hailing_invoices_code_number_update
AFTER UPDATE OF invoice_code, invoice_number ON ride_hailing_invoices
FOR EACH ROW
BEGIN
    UPDATE ride_hailing_invoices
    SET invoice_code_number = COALESCE(NEW.invoice_code, '') || '_' || COALESCE(NEW.invoice_number, '')
    WHERE invoice_id = NEW.invoice_id;
END;
)SQL";

// related_invoice_ids repeats as a comma-separated list what trip_invoice_links holds row by row,
// and no trigger ties the two, so code that adds a link must also extend the list, as the trip
// repair does. A trip has no ticket of its own, hence no foreign key and no cascade from
// archive_tickets.
constexpr char kRideHailingTrips[] = R"SQL(
CREATE TABLE IF NOT EXISTS ride_hailing_trips (
    trip_id TEXT PRIMARY KEY,
    platform TEXT,
    departure TEXT,
    destination TEXT,
    trip_start_date TEXT,
    trip_end_date TEXT,
    total_amount TEXT,
    related_invoice_ids TEXT,
    related_itinerary_ids TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_trips_platform ON ride_hailing_trips(platform);
CREATE INDEX IF NOT EXISTS idx_ride_hailing_trips_dates ON ride_hailing_trips(trip_start_date, trip_end_date);
)SQL";

// The paired primary key lets an invoice be linked to a trip only once, which is what INSERT OR
// IGNORE in the trip repair relies on. It does not stop one invoice from being linked to several
// trips; the repair query tests for that itself. The index on invoice_id serves that test, since
// the primary key can be searched only from trip_id.
constexpr char kTripInvoiceLinks[] = R"SQL(
CREATE TABLE IF NOT EXISTS trip_invoice_links (
    trip_id TEXT NOT NULL,
    invoice_id TEXT NOT NULL,
    PRIMARY KEY (trip_id, invoice_id),
    FOREIGN KEY (trip_id) REFERENCES ride_hailing_trips(trip_id) ON DELETE CASCADE,
    FOREIGN KEY (invoice_id) REFERENCES ride_hailing_invoices(invoice_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_trip_invoice_links_trip_id ON trip_invoice_links(trip_id);
CREATE INDEX IF NOT EXISTS idx_trip_invoice_links_invoice_id ON trip_invoice_links(invoice_id);
)SQL";

// Together with trip_invoice_links this decides what the repair does to a live trip: rows in
// neither table mean it is soft-deleted, and rows here but none there make it a candidate for an
// invoice match.
constexpr char kTripItineraryLinks[] = R"SQL(
CREATE TABLE IF NOT EXISTS trip_itinerary_links (
    trip_id TEXT NOT NULL,
    itinerary_id TEXT NOT NULL,
    PRIMARY KEY (trip_id, itinerary_id),
    FOREIGN KEY (trip_id) REFERENCES ride_hailing_trips(trip_id) ON DELETE CASCADE,
    FOREIGN KEY (itinerary_id) REFERENCES ride_hailing_itineraries(itinerary_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_trip_itinerary_links_trip_id ON trip_itinerary_links(trip_id);
CREATE INDEX IF NOT EXISTS idx_trip_itinerary_links_itinerary_id ON trip_itinerary_links(itinerary_id);
)SQL";

// The unique index has no condition beyond deleted_at. Any number of live tickets may have a NULL
// ticket_number, but an empty string counts as a value, and a second live row holding it would be
// refused. A ticket without a number therefore has to be stored with NULL.
constexpr char kFlightTickets[] = R"SQL(
CREATE TABLE IF NOT EXISTS flight_tickets (
    ticket_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    invoice_number TEXT,            -- 发票号码
    invoice_date TEXT,              -- 发票日期
    passenger_name TEXT,            -- 乘客姓名
    origin TEXT,                    -- 出发地
    destination TEXT,               -- 目的地
    flight_number TEXT,             -- 航班号
    airline TEXT,                   -- 航空公司
    departure_date TEXT,            -- 出发日期
    departure_time TEXT,            -- 出发时间
    arrival_date TEXT,              -- 到达日期
    arrival_time TEXT,              -- 到达时间
    ticket_number TEXT,             -- 电子客票号码
    class TEXT,                     -- 舱位
    total_amount TEXT,              -- 总金额
    currency TEXT DEFAULT 'CNY',    -- 币种
    booking_code TEXT,              -- 预订号
    ta_number TEXT,                 -- TA号
    dept_code TEXT,                 -- 部门代码
    cc_code TEXT,                   -- CC代码
    emp_no TEXT,                    -- 员工号
    sales_person TEXT,              -- 销售人员
    description TEXT,               -- 描述
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_flight_tickets_ticket_record_id ON flight_tickets(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_flight_tickets_ticket_number ON flight_tickets(ticket_number);
CREATE INDEX IF NOT EXISTS idx_flight_tickets_passenger_name ON flight_tickets(passenger_name);
CREATE UNIQUE INDEX IF NOT EXISTS idx_flight_tickets_ticket_number_unique ON flight_tickets(ticket_number) WHERE deleted_at IS NULL;
)SQL";

// The unique index is written here in its first form; version 20 rewrites it
// on every database.
constexpr char kTrainTickets[] = R"SQL(
CREATE TABLE IF NOT EXISTS train_tickets (
    ticket_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    passenger_name TEXT,            -- 乘客姓名
    train_number TEXT,              -- 车次
    departure_station TEXT,         -- 出发站
    arrival_station TEXT,           -- 到达站
    departure_date TEXT,            -- 出发日期
    departure_time TEXT,            -- 出发时间
    arrival_time TEXT,              -- 到达时间
    seat_type TEXT,                 -- 席别/座位类型
    seat_number TEXT,               -- 座位号
    total_amount TEXT,              -- 总金额
    invoice_code TEXT,              -- 发票代码
    invoice_number TEXT,            -- 发票号码
    refund_flag TEXT,               -- 退票标识：保留百度 OCR 返回值（如 退票、差额退票、始发改签）；仅传统 0/1 等在入库时会映射为 正常/已退票
    invoice_code_number TEXT GENERATED ALWAYS AS (COALESCE(invoice_code, '') || '_' || COALESCE(invoice_number, '')) STORED,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_train_tickets_ticket_record_id ON train_tickets(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_train_tickets_train_number ON train_tickets(train_number);
CREATE INDEX IF NOT EXISTS idx_train_tickets_passenger_name ON train_tickets(passenger_name);
CREATE UNIQUE INDEX IF NOT EXISTS idx_train_tickets_code_number_unique ON train_tickets(invoice_code_number) WHERE deleted_at IS NULL AND invoice_code_number NOT NULL AND invoice_code_number != '' AND invoice_code_number != '_';
)SQL";

// Here the code and number key is a STORED generated column: no trigger batch is needed, and an
// insert or update that tries to set it fails. With no code and number '123' it is '_123'. SQLite
// cannot add a STORED column through ALTER TABLE, so giving an older table this column means
// rebuilding it.
constexpr char kDiningInvoices[] = R"SQL(
CREATE TABLE IF NOT EXISTS dining_invoices (
    invoice_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    invoice_type TEXT,              -- 发票类型
    invoice_code TEXT,              -- 发票代码
    invoice_number TEXT,            -- 发票号码
    invoice_code_number TEXT GENERATED ALWAYS AS (COALESCE(invoice_code, '') || '_' || COALESCE(invoice_number, '')) STORED,
    invoice_date TEXT,              -- 开票日期
    purchaser_name TEXT,            -- 购买方名称
    purchaser_tax_id TEXT,          -- 购买方税号
    purchaser_address_phone TEXT,   -- 购买方地址电话
    purchaser_bank_account TEXT,    -- 购买方开户行及账号
    seller_name TEXT,               -- 销售方名称
    seller_tax_id TEXT,             -- 销售方税号
    seller_address_phone TEXT,      -- 销售方地址电话
    seller_bank_account TEXT,       -- 销售方开户行及账号
    total_amount TEXT,              -- 合计金额
    total_amount_cn TEXT,           -- 合计金额(大写)
    subtotal_amount TEXT,           -- 小计金额
    tax_amount TEXT,                -- 税额
    remarks TEXT,                   -- 备注
    items_json TEXT,                -- 商品项目JSON
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_dining_invoices_ticket_record_id ON dining_invoices(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_dining_invoices_invoice_number ON dining_invoices(invoice_number);
CREATE INDEX IF NOT EXISTS idx_dining_invoices_seller_name ON dining_invoices(seller_name);
)SQL" KVR_IDX_DINING_INVOICES_CODE_NUMBER_UNIQUE "\n";

// A ticket may have many rows, one for each recorded change. edit_type is both NOT NULL and
// limited by the CHECK, so a new kind of edit needs the constraint widened, which in SQLite means
// rebuilding the table on existing databases.
constexpr char kTicketEditHistory[] = R"SQL(
CREATE TABLE IF NOT EXISTS ticket_edit_history (
    edit_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL,
    edit_type TEXT NOT NULL CHECK(edit_type IN ('classification', 'content')),
    field_name TEXT,
    old_value TEXT,
    new_value TEXT,
    edited_by TEXT DEFAULT 'system',
    edit_reason TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ticket_edit_history_ticket_record_id ON ticket_edit_history(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_ticket_edit_history_edit_type ON ticket_edit_history(edit_type);
CREATE INDEX IF NOT EXISTS idx_ticket_edit_history_created_at ON ticket_edit_history(created_at);
)SQL";

// The UNIQUE ticket_record_id backs the write-once rule in the database itself:
// insert_ticket_original_data looks for a row first, and if one slips in regardless, this
// constraint refuses the second. original_data is NOT NULL, but an empty string is accepted.
constexpr char kTicketOriginalData[] = R"SQL(
CREATE TABLE IF NOT EXISTS ticket_original_data (
    original_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL UNIQUE,
    original_data TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ticket_original_data_ticket_record_id ON ticket_original_data(ticket_record_id);
)SQL";

// One ticket may own several chunks, and nothing makes a chunk unique, so embedding a ticket again
// under new ids adds to the old rows unless they are deleted first. There is no deleted_at, so a
// soft-deleted ticket keeps its embeddings, and a search has to filter through archive_tickets.
constexpr char kTicketEmbeddings[] = R"SQL(
CREATE TABLE IF NOT EXISTS ticket_embeddings (
    embedding_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL,
    chunk_text TEXT NOT NULL,
    embedding BLOB NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ticket_embeddings_ticket_record_id ON ticket_embeddings(ticket_record_id);
)SQL";

// The log has no foreign keys, so its rows survive the deletion of whatever they mention.
// CURRENT_TIMESTAMP is UTC text such as '2024-03-05 08:30:00', which sorts correctly as text;
// range limits must be given in UTC too.
constexpr char kRagQueryLog[] = R"SQL(
CREATE TABLE IF NOT EXISTS rag_query_log (
    query_id TEXT PRIMARY KEY,
    query_text TEXT NOT NULL,
    response_text TEXT,
    sources_json TEXT,
    query_time_ms INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_rag_query_log_created_at ON rag_query_log(created_at);
)SQL";

// The primary key allows one value per setting, and since NULL is refused, clearing a setting
// means deleting its row. A plain UPDATE leaves updated_at at its old time, while INSERT OR
// REPLACE without that column takes the default again.
constexpr char kAiConfig[] = R"SQL(
CREATE TABLE IF NOT EXISTS ai_config (
    config_key TEXT PRIMARY KEY,
    config_value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Both dates are required, so a cluster cannot be saved before its range is known. total_tickets
// and total_amount are stored totals with no trigger behind them: whoever changes the rows in
// cluster_tickets has to recompute them.
constexpr char kTripClusters[] = R"SQL(
CREATE TABLE IF NOT EXISTS trip_clusters (
    cluster_id TEXT PRIMARY KEY,
    cluster_name TEXT,
    start_date DATE NOT NULL,
    end_date DATE NOT NULL,
    city_name TEXT,
    total_tickets INTEGER DEFAULT 0,
    total_amount TEXT,
    summary_text TEXT,
    summary_embedding BLOB,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_trip_clusters_dates ON trip_clusters(start_date, end_date);
CREATE INDEX IF NOT EXISTS idx_trip_clusters_city ON trip_clusters(city_name);
)SQL";

// The paired key keeps a ticket from entering one cluster twice but lets it belong to several
// clusters. ticket_date is required, so a ticket without a known date cannot be stored here.
// Deleting either the cluster or the ticket removes only the membership row, not the other side.
constexpr char kClusterTickets[] = R"SQL(
CREATE TABLE IF NOT EXISTS cluster_tickets (
    cluster_id TEXT NOT NULL,
    ticket_record_id TEXT NOT NULL,
    ticket_date DATE NOT NULL,
    PRIMARY KEY (cluster_id, ticket_record_id),
    FOREIGN KEY (cluster_id) REFERENCES trip_clusters(cluster_id) ON DELETE CASCADE,
    FOREIGN KEY (ticket_record_id) REFERENCES archive_tickets(ticket_record_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cluster_tickets_cluster_id ON cluster_tickets(cluster_id);
CREATE INDEX IF NOT EXISTS idx_cluster_tickets_ticket_date ON cluster_tickets(ticket_date);
)SQL";

// The columns after created_at may be NULL and have no default, so an insert that does not name
// them still succeeds. Inserts should list their columns, because a table extended by ALTER TABLE
// receives new columns at the end.
constexpr char kIntentQueryLog[] = R"SQL(
CREATE TABLE IF NOT EXISTS intent_query_log (
    query_id TEXT PRIMARY KEY,
    query_text TEXT NOT NULL,
    scene_tag TEXT,
    confidence REAL,
    slots_json TEXT,
    response_text TEXT,
    query_time_ms INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    plan_fingerprint TEXT,
    metric_ids_json TEXT,
    effective_time_range_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_intent_query_log_scene_tag ON intent_query_log(scene_tag);
CREATE INDEX IF NOT EXISTS idx_intent_query_log_created_at ON intent_query_log(created_at);
)SQL";

// The flag columns are plain integers that start at 0, and no CHECK holds them to 0 and 1. The id
// is text supplied by the writer; archive_emails.server_id is compared with it by value only,
// without a foreign key.
constexpr char kServers[] = R"SQL(
CREATE TABLE IF NOT EXISTS servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    server_type TEXT NOT NULL,
    server_address TEXT,
    port INTEGER DEFAULT 0,
    username TEXT,
    password TEXT,
    use_ssl INTEGER DEFAULT 0,
    auto_check INTEGER DEFAULT 0,
    check_interval INTEGER DEFAULT 0,
    is_default INTEGER DEFAULT 0,
    last_connection_time TEXT,
    connection_status TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// A line type belongs to exactly one group. The batch creates the table empty, so the mapping rows
// must be loaded separately; until then an inner join from dwd_ticket_fact on line_type yields
// nothing.
constexpr char kDimTicketTypeGroup[] = R"SQL(
CREATE TABLE IF NOT EXISTS dim_ticket_type_group (
    line_type TEXT PRIMARY KEY,
    ticket_type_group TEXT NOT NULL
);
)SQL";

// ticket_record_id is indexed but not unique, so one ticket can produce several fact lines. There
// is no foreign key back to the archive tables: deleting a ticket does not remove its facts, and
// the load has to do so. Amounts are REAL here but text in the ticket tables, so they must be
// converted on the way in. The index on line type and date serves queries for one type over a date
// range.
constexpr char kDwdTicketFact[] = R"SQL(
CREATE TABLE IF NOT EXISTS dwd_ticket_fact (
    dwd_row_id TEXT PRIMARY KEY,
    ticket_record_id TEXT NOT NULL,
    line_type TEXT NOT NULL,
    source_table TEXT NOT NULL,
    source_id TEXT NOT NULL,
    archive_ticket_type TEXT,
    biz_start_date TEXT,
    biz_end_date TEXT,
    amount REAL,
    currency TEXT,
    origin_city TEXT,
    dest_city TEXT,
    stay_nights INTEGER,
    service_provider TEXT,
    extra_json TEXT,
    refund_flag TEXT,
    invoice_number TEXT,
    flight_train_number TEXT,
    seat_class TEXT,
    departure_time TEXT,
    arrival_time TEXT,
    hotel_name TEXT,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    source_updated_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_ticket ON dwd_ticket_fact(ticket_record_id);
CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_line_type ON dwd_ticket_fact(line_type);
CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_biz_start ON dwd_ticket_fact(biz_start_date);
CREATE INDEX IF NOT EXISTS idx_dwd_ticket_fact_line_biz ON dwd_ticket_fact(line_type, biz_start_date);
)SQL";

// stay_id is UNIQUE, so there is one row per stay, and loading a stay again has to replace or
// update its row. stay_nights is an ordinary column here, unlike the generated nights in
// hotel_stays, and does not follow later changes to the dates.
constexpr char kDwdAccommodationStay[] = R"SQL(
CREATE TABLE IF NOT EXISTS dwd_accommodation_stay (
    stay_row_id TEXT PRIMARY KEY,
    stay_id TEXT NOT NULL UNIQUE,
    check_in_date TEXT,
    check_out_date TEXT,
    city TEXT,
    hotel_name TEXT,
    stay_nights INTEGER,
    folio_amount REAL,
    folio_ids_json TEXT,
    related_invoice_ticket_ids TEXT,
    related_folio_ticket_ids TEXT,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dwd_accommodation_stay_dates ON dwd_accommodation_stay(check_in_date, check_out_date);
CREATE INDEX IF NOT EXISTS idx_dwd_accommodation_stay_city ON dwd_accommodation_stay(city);
)SQL";

// ticket_record_id may be NULL while source_id may not, so a leg can be stored without a ticket
// but must name its source row. Neither column is unique, so a repeated load under new row ids
// would count legs twice unless the old rows are removed.
constexpr char kDwdTransportLeg[] = R"SQL(
CREATE TABLE IF NOT EXISTS dwd_transport_leg (
    leg_row_id TEXT PRIMARY KEY,
    leg_type TEXT NOT NULL,
    ticket_record_id TEXT,
    source_id TEXT NOT NULL,
    depart_date TEXT,
    arrive_date TEXT,
    origin TEXT,
    destination TEXT,
    carrier TEXT,
    amount REAL,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dwd_transport_leg_depart ON dwd_transport_leg(depart_date);
CREATE INDEX IF NOT EXISTS idx_dwd_transport_leg_type ON dwd_transport_leg(leg_type);
CREATE INDEX IF NOT EXISTS idx_dwd_transport_leg_ticket ON dwd_transport_leg(ticket_record_id);
)SQL";

// The key is the same pair as in cluster_tickets, with the cluster's dates and city copied beside
// it. The copies spare a join but do not follow edits to trip_clusters, so a changed cluster needs
// its rows loaded again.
constexpr char kDwdClusterTicket[] = R"SQL(
CREATE TABLE IF NOT EXISTS dwd_cluster_ticket (
    cluster_id TEXT NOT NULL,
    ticket_record_id TEXT NOT NULL,
    ticket_date TEXT,
    cluster_start_date TEXT,
    cluster_end_date TEXT,
    cluster_city TEXT,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (cluster_id, ticket_record_id)
);
CREATE INDEX IF NOT EXISTS idx_dwd_cluster_ticket_ticket ON dwd_cluster_ticket(ticket_record_id);
)SQL";

// Only night_row_id is unique. Nothing stops two rows for the same stay and night, so a reload
// that inserts under new ids without clearing the stay first would double the night's amount in a
// sum.
constexpr char kDwsNightGrain[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_night_grain (
    night_row_id TEXT PRIMARY KEY,
    stay_id TEXT NOT NULL,
    night_date TEXT NOT NULL,
    city TEXT,
    hotel_name TEXT,
    night_folio_amount REAL,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dws_night_grain_date ON dws_night_grain(night_date);
CREATE INDEX IF NOT EXISTS idx_dws_night_grain_stay ON dws_night_grain(stay_id);
)SQL";

// There is one row per date and group, so a load must add up its lines before inserting: lines of
// 30 and 45 in the same group on one day become a total of 75 with a line_count of 2. Lines
// without a date have no place here, since stat_date is required.
constexpr char kDwsDayAmountByType[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_day_amount_by_type (
    stat_date TEXT NOT NULL,
    ticket_type_group TEXT NOT NULL,
    total_amount REAL,
    line_count INTEGER,
    etl_run_id TEXT,
    PRIMARY KEY (stat_date, ticket_type_group)
);
CREATE INDEX IF NOT EXISTS idx_dws_day_amount_by_type_date ON dws_day_amount_by_type(stat_date);
)SQL";

// All four key columns are required, so a stay with an unknown city or hotel needs some non-null
// text to be stored. Two stays with the same dates, city and hotel share one key and have to be
// combined into a single row.
constexpr char kDwsDayStayNights[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_day_stay_nights (
    check_in_date TEXT NOT NULL,
    check_out_date TEXT NOT NULL,
    city TEXT NOT NULL,
    hotel_name TEXT NOT NULL,
    stay_nights INTEGER,
    folio_amount REAL,
    etl_run_id TEXT,
    PRIMARY KEY (check_in_date, check_out_date, city, hotel_name)
);
)SQL";

// Direction is part of the key: on one day a trip from Beijing to Shanghai and one back are two
// rows, even with the same transport_mode. Several trips one way share a row, with trip_count and
// total_amount summed by the writer.
constexpr char kDwsDayTransport[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_day_transport (
    stat_date TEXT NOT NULL,
    origin TEXT NOT NULL,
    destination TEXT NOT NULL,
    transport_mode TEXT NOT NULL,
    trip_count INTEGER,
    total_amount REAL,
    etl_run_id TEXT,
    PRIMARY KEY (stat_date, origin, destination, transport_mode)
);
CREATE INDEX IF NOT EXISTS idx_dws_day_transport_date ON dws_day_transport(stat_date);
)SQL";

// No separate date index is needed, because stat_date is the first column of the primary key and
// lookups by date can use the key's own index.
constexpr char kDwsDayTicketCount[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_day_ticket_count (
    stat_date TEXT NOT NULL,
    archive_ticket_type TEXT NOT NULL,
    ticket_count INTEGER,
    total_amount REAL,
    etl_run_id TEXT,
    PRIMARY KEY (stat_date, archive_ticket_type)
);
)SQL";

// One row per pipeline, so progress is overwritten and no history is kept. The time columns have
// no default and stay NULL until a load writes them; a reader has to treat NULL as no recorded
// refresh.
constexpr char kDwsEtlWatermark[] = R"SQL(
CREATE TABLE IF NOT EXISTS dws_etl_watermark (
    pipeline_name TEXT PRIMARY KEY,
    last_full_refresh_at DATETIME,
    last_incremental_at DATETIME,
    checkpoint_json TEXT
);
)SQL";

// cluster_id may be NULL, so an activity can exist outside any cluster. The country defaults apply
// only when the column is left out, and because SQLite expects UTF-8, this source must stay in
// that encoding for them to be stored correctly. The index on source_table and source_id leads
// from a source row to its activities.
constexpr char kDwdTripActivity[] = R"SQL(
CREATE TABLE IF NOT EXISTS dwd_trip_activity (
    activity_row_id TEXT PRIMARY KEY,
    cluster_id TEXT,
    activity_type TEXT NOT NULL,
    activity_date DATE,
    activity_start_time TEXT,
    activity_end_time TEXT,
    start_country TEXT DEFAULT '中国',
    start_province TEXT,
    start_city TEXT,
    start_location TEXT,
    end_country TEXT DEFAULT '中国',
    end_province TEXT,
    end_city TEXT,
    end_location TEXT,
    duration_hours REAL,
    distance_km REAL,
    amount REAL,
    currency TEXT DEFAULT 'CNY',
    ticket_record_ids TEXT,
    source_table TEXT,
    source_id TEXT,
    etl_loaded_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_cluster ON dwd_trip_activity(cluster_id);
CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_date ON dwd_trip_activity(activity_date);
CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_type ON dwd_trip_activity(activity_type);
CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_source ON dwd_trip_activity(source_table, source_id);
CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_city_pair ON dwd_trip_activity(start_city, end_city);
)SQL";

// version is an INTEGER PRIMARY KEY, so recording the same version twice fails. It is also
// SQLite's rowid: an insert that omits it does not fail but is given the next free number, so the
// version must be named every time.
constexpr char kDataMigrations[] = R"SQL(
CREATE TABLE IF NOT EXISTS data_migrations (
    version INTEGER PRIMARY KEY,
    applied_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    description TEXT
);
)SQL";

// message_count is not maintained by a trigger; code that adds or removes messages has to change
// it, and updated_at as well if lists are to be ordered by latest activity.
constexpr char kConversations[] = R"SQL(
CREATE TABLE IF NOT EXISTS conversations (
    conversation_id TEXT PRIMARY KEY,
    title TEXT,
    message_count INTEGER DEFAULT 0,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at);
CREATE INDEX IF NOT EXISTS idx_conversations_deleted_at ON conversations(deleted_at);
)SQL";

// Only 'user' and 'assistant' pass the role check, so a prompt with another role cannot be saved.
// created_at has a resolution of one second: a question and answer stored within the same second
// tie, and ordering by it alone does not settle which came first.
constexpr char kConversationMessages[] = R"SQL(
CREATE TABLE IF NOT EXISTS conversation_messages (
    message_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
    content TEXT NOT NULL,
    sources_json TEXT,
    query_time_ms INTEGER,
    result_type TEXT,
    structured_data_json TEXT,
    metadata_json TEXT,
    deleted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (conversation_id) REFERENCES conversations(conversation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_conversation_messages_conversation_id ON conversation_messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_conversation_messages_created_at ON conversation_messages(created_at);
)SQL";

// Both views point at string literals, which live as long as the program, so entries can be copied
// and returned without owning any text.
struct NamedIndex {
  std::string_view name;
  std::string_view sql;
};

// Each name must be spelt exactly as in its CREATE INDEX text, because lookup compares only the
// name and nothing checks that the two agree. The flight and train unique indexes are not listed,
// so asking for them by name ends the program.
constexpr NamedIndex kSharedIndexes[] = {
    {"idx_archive_emails_server_uid_unique", KVR_IDX_ARCHIVE_EMAILS_SERVER_UID_UNIQUE},
    {"idx_hotel_invoices_code_number_unique", KVR_IDX_HOTEL_INVOICES_CODE_NUMBER_UNIQUE},
    {"idx_ride_hailing_invoices_code_number_unique", KVR_IDX_RIDE_HAILING_INVOICES_CODE_NUMBER_UNIQUE},
    {"idx_dining_invoices_code_number_unique", KVR_IDX_DINING_INVOICES_CODE_NUMBER_UNIQUE},
    {"idx_ride_hailing_itineraries_hash_unique", KVR_IDX_RIDE_HAILING_ITINERARIES_HASH_UNIQUE},
    {"idx_hotel_folios_content_hash", KVR_IDX_HOTEL_FOLIOS_CONTENT_HASH},
};

// Marked noreturn so that the lookups below can end with this call and need no return value for a
// failed search.
[[noreturn]] void unknown_name(const char* what, std::string_view name) {
  // A string_view need not end in a zero byte, so the length is passed as the precision of %.*s,
  // which expects an int.
  std::fprintf(stderr, "unknown schema %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  // A name that is not found is a mistake in the calling code, not a condition of the database, so
  // there is no error result for callers to handle.
  std::abort();
}

}  // namespace

// The order matters when the batches are run in sequence: a trigger batch must follow its table,
// since SQLite cannot create a trigger on a table that does not exist, and link tables follow the
// tables they join. The array size is a fixed constant. One entry too many fails to compile, but
// one too few compiles and leaves an empty batch at the end, so the constant must change with the
// list.
const std::array<SchemaBatch, kSchemaBatchCount> SCHEMA_STATEMENTS = {{
    {"archive_records", kArchiveRecords},
    {"archive_details", kArchiveDetails},
    {"archive_emails", kArchiveEmails},
    {"archive_tickets", kArchiveTickets},
    {"hotel_invoices", kHotelInvoices},
    {"hotel_invoices_triggers", kHotelInvoicesTriggers},
    {"hotel_folios", kHotelFolios},
    {"hotel_stays", kHotelStays},
    {"ride_hailing_itineraries", kRideHailingItineraries},
    {"ride_hailing_invoices", kRideHailingInvoices},
    {"ride_hailing_invoices_triggers", kRideHailingInvoicesTriggers},
    {"ride_hailing_trips", kRideHailingTrips},
    {"trip_invoice_links", kTripInvoiceLinks},
    {"trip_itinerary_links", kTripItineraryLinks},
    {"flight_tickets", kFlightTickets},
    {"train_tickets", kTrainTickets},
    {"dining_invoices", kDiningInvoices},
    {"ticket_edit_history", kTicketEditHistory},
    {"ticket_original_data", kTicketOriginalData},
    {"ticket_embeddings", kTicketEmbeddings},
    {"rag_query_log", kRagQueryLog},
    {"ai_config", kAiConfig},
    {"trip_clusters", kTripClusters},
    {"cluster_tickets", kClusterTickets},
    {"intent_query_log", kIntentQueryLog},
    {"servers", kServers},
    {"dim_ticket_type_group", kDimTicketTypeGroup},
    {"dwd_ticket_fact", kDwdTicketFact},
    {"dwd_accommodation_stay", kDwdAccommodationStay},
    {"dwd_transport_leg", kDwdTransportLeg},
    {"dwd_cluster_ticket", kDwdClusterTicket},
    {"dws_night_grain", kDwsNightGrain},
    {"dws_day_amount_by_type", kDwsDayAmountByType},
    {"dws_day_stay_nights", kDwsDayStayNights},
    {"dws_day_transport", kDwsDayTransport},
    {"dws_day_ticket_count", kDwsDayTicketCount},
    {"dws_etl_watermark", kDwsEtlWatermark},
    {"dwd_trip_activity", kDwdTripActivity},
    {"data_migrations", kDataMigrations},
    {"conversations", kConversations},
    {"conversation_messages", kConversationMessages},
}};

// Returns a view of the constant text, valid for the whole run. The name is the batch's label,
// which for trigger sets is not a table name: 'hotel_invoices' gives the table and its indexes,
// 'hotel_invoices_triggers' only the triggers.
std::string_view schema_batch(std::string_view name) {
  for (const auto& b : SCHEMA_STATEMENTS)
    if (b.name == name) return b.sql;
  unknown_name("batch", name);
}

// The column name is built in without a table prefix, so the condition fits only a query where
// invoice_number is unambiguous; in a join of two invoice tables SQLite would reject it.
std::string_view invoice_number_not_blank_condition() { return KVR_INVOICE_NUMBER_NOT_BLANK_SQL("invoice_number"); }

// Gives a step for older databases the same text that a new database gets from its table batch.
// The statement says IF NOT EXISTS, so to change an index's definition the step must drop the old
// index first; otherwise SQLite sees the name and keeps the old form.
std::string_view schema_index_statement(std::string_view index_name) {
  for (const auto& i : kSharedIndexes)
    if (i.name == index_name) return i.sql;
  unknown_name("index", index_name);
}

}  // namespace kvr::db
