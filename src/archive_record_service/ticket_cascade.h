// Cascade delete of one ticket: soft-deletes its typed row, takes the row's id
// out of the hotel stays and ride-hailing trips that list it, removes its
// embedding chunks and soft-deletes the archive ticket. Runs on the caller's
// connection inside the caller's transaction.
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_record_service {

// What one cascade soft-deleted: the archive ticket, and per typed table the
// ticket's live row there. Tests as `ticket`.
struct CascadeDeleteResult {
  bool ticket = false;
  bool hotel_invoice = false;
  bool hotel_folio = false;
  bool ride_hailing_invoice = false;
  bool ride_hailing_itinerary = false;
  bool flight_ticket = false;
  bool train_ticket = false;
  bool dining_invoice = false;
  explicit operator bool() const { return ticket; }
};

// One cascade in its own store operation frame ("删除票据失败: " + cause).
StoreResult<CascadeDeleteResult> delete_ticket_in_transaction(const std::string& ticket_record_id);

// The cascade itself; all flags false (after a WARN line) when the ticket has
// no live row. Takes no savepoint: a caller that goes on after a failure
// wraps it in one (cascade_delete_ticket_in_savepoint).
RowResult<CascadeDeleteResult> cascade_delete_ticket(Connection& conn, std::string_view ticket_record_id);

// The cascade inside a savepoint of the caller's transaction: a cascade that
// fails midway is rolled back to where it started, nothing half-written.
RowResult<CascadeDeleteResult> cascade_delete_ticket_in_savepoint(Connection& conn, std::string_view ticket_record_id);

// The user's delete of a ticket: the cascade in its own frame, the ticket
// then recorded as deleted by the user ("删除票据失败: " + cause). Only the
// user's delete is so recorded (never a run's deletion or a duplicate
// check's): the same document arriving again in any mail stays deleted.
StoreResult<CascadeDeleteResult> delete_ticket_by_user(const std::string& ticket_record_id);
// Records a ticket the user's delete just took as the user's (caller's
// connection and transaction).
RowResult<void> record_users_delete(Connection& conn, std::string_view ticket_record_id);

// A ticket whose own file told it another type: its live row of the type it
// had goes as a delete takes it (off its stays and ride trips, a stay or
// trip left empty going with it), being read from a file of another kind.
// Nothing goes where both types keep their rows in one table. The ticket
// itself stays. On the caller's connection and transaction.
RowResult<void> drop_row_of_former_type(Connection& conn, std::string_view ticket_record_id,
                                        std::string_view former_type, std::string_view new_type);

// Rewrites every live trip whose list text contains the removed id.
RowResult<void> remove_invoice_id_from_trips(Connection& conn, std::string_view invoice_id);
RowResult<void> remove_itinerary_id_from_trips(Connection& conn, std::string_view itinerary_id);

struct TripIdLists {
  std::string trip_id;
  OptText related_invoice_ids;
  OptText related_itinerary_ids;
};

// Drops the removed member (exactly one of the two is given) and every dead
// member from the trip's lists; soft-deletes the trip when none is left.
RowResult<void> rewrite_trip_id_lists(Connection& conn, const TripIdLists& trip,
                                      std::optional<std::string_view> removed_invoice_id,
                                      std::optional<std::string_view> removed_itinerary_id);

}  // namespace kvr::archive_record_service
