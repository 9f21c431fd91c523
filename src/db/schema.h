// The statement list of migration version 1: every table of kvr.db with its
// indexes, and the code-number triggers of the two trigger-keyed invoice
// tables. Every statement carries IF NOT EXISTS, so running the list over a
// database that already holds some of the tables only adds what is missing.
#pragma once

#include <array>
#include <string_view>

namespace kvr::db {

// One entry of the list: a table with its indexes, or one table's trigger pair.
struct SchemaBatch {
  std::string_view name;  // the table name, or "<table>_triggers" for a trigger pair
  std::string_view sql;   // several statements, run as one batch
};

inline constexpr std::size_t kSchemaBatchCount = 41;

// The 41 batches in the order version 1 runs them.
extern const std::array<SchemaBatch, kSchemaBatchCount> SCHEMA_STATEMENTS;

// The batch of one entry by name (a table name, "hotel_invoices_triggers" or
// "ride_hailing_invoices_triggers"). Steps that create a table on an older
// database run this same text. The name must be one of the entries; an
// unknown name is a programming error and aborts.
std::string_view schema_batch(std::string_view name);

// The CREATE statement of one index exactly as its table's batch writes it,
// for the steps that create an index on an older database. Covers
// idx_archive_emails_server_uid_unique, idx_hotel_invoices_code_number_unique,
// idx_ride_hailing_invoices_code_number_unique, idx_dining_invoices_code_number_unique,
// idx_ride_hailing_itineraries_hash_unique and idx_hotel_folios_content_hash;
// any other name aborts.
std::string_view schema_index_statement(std::string_view index_name);

// The part of the three invoice code keys' condition that leaves out invoices
// without a number, as those statements spell it (a key index whose stored
// text lacks it is of an older form).
std::string_view invoice_number_not_blank_condition();

}  // namespace kvr::db
