// Soft delete of a whole archive run with its details, mails, tickets and the
// tickets' typed rows; repair of the hotel stays and ride-hailing trips it
// leaves behind. Runs on the caller's connection inside the caller's
// transaction; writes no log line of its own.
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_record_service {

struct ArchiveSoftDeleteCounts {
  std::uint64_t details = 0;
  std::uint64_t emails = 0;
  std::uint64_t tickets = 0;
  std::uint64_t hotel_invoices = 0;
  std::uint64_t hotel_folios = 0;
  std::uint64_t hotel_stays_repaired = 0;
  std::uint64_t ride_hailing_invoices = 0;
  std::uint64_t ride_hailing_itineraries = 0;
  std::uint64_t train_tickets = 0;
  std::uint64_t dining_invoices = 0;
};

// The cascade. An unknown or already deleted run gives ten zeros (after the
// two sweeps); any error not dropped by the rules ends it, and the caller's
// frame rolls everything back. The run's flight rows are soft-deleted too.
RowResult<ArchiveSoftDeleteCounts> soft_delete_archive_record_cascade(Connection& conn, std::string_view archive_id);

// The pieces, each on the caller's connection; the list ones run for a
// non-empty list only and answer the rows changed.
RowResult<std::uint64_t> soft_delete_archive_tickets_by_emails(Connection& conn,
                                                               const std::vector<std::string>& email_record_ids);
RowResult<std::uint64_t> soft_delete_archive_emails_by_details(Connection& conn,
                                                               const std::vector<std::string>& detail_ids);
RowResult<std::uint64_t> soft_delete_archive_details_of_record(Connection& conn, std::string_view archive_id);
RowResult<std::uint64_t> soft_delete_archive_record_row(Connection& conn, std::string_view archive_id);
std::vector<std::string> keep_live_hotel_invoice_ids(Connection& conn, const std::vector<std::string>& ids);
std::vector<std::string> keep_live_hotel_folio_ids(Connection& conn, const std::vector<std::string>& ids);
// Walks `stays` (stay_id, related_invoice_ids, related_folio_ids of live
// stays): rewrites each stay with a live member to its live members and
// answers the ids of the stays without one. A stay id that is not text fails.
RowResult<std::vector<std::string>> collect_stays_without_live_members(Connection& conn,
                                                                       util::sqlite::Statement& stays);

// The command's answer: the ten counts as an array, in field order.
nlohmann::ordered_json to_json(const ArchiveSoftDeleteCounts& c);

}  // namespace kvr::archive_record_service
