// Deletes of tickets, and of hotel stays and ride-hailing trips together with
// the tickets grouped in them. Every ticket goes through the ticket cascade.
#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_cascade.h"
#include "lib/args.h"
#include "lib/ticket_commands.h"
#include "logger/logger.h"
#include "ride_hailing/trip_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvr::lib {

namespace {

namespace ars = archive_record_service;
using ars::Connection;
using Json = nlohmann::ordered_json;

const char* flag(bool b) { return b ? "true" : "false"; }

// Answers with JSON null on success. Which related rows went with the ticket is written to the log
// only, so a caller that needs the list has nothing to read it from.
CommandResult db_delete_ticket(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 删除票据: ticket_record_id=" + *id);
  auto r = ars::delete_ticket_by_user(*id);
  if (!r) {
    logger::error(fmt::format("[命令] 删除票据失败: ticket_record_id={}, error={}", *id, r.error()));
    return std::unexpected(r.error());
  }
  logger::info(fmt::format(
      "[命令] 删除票据成功: ticket_record_id={}, 级联删除: ticket={}, hotel_invoice={}, hotel_folio={}, "
      "ride_hailing_invoice={}, ride_hailing_itinerary={}, flight_ticket={}",
      *id, flag(r->ticket), flag(r->hotel_invoice), flag(r->hotel_folio), flag(r->ride_hailing_invoice),
      flag(r->ride_hailing_itinerary), flag(r->flight_ticket)));
  return Json(nullptr);
}

// Deletes the ids one by one in the order given. A failing id is counted and described in `errors`
// and the loop goes on, so the command itself succeeds even when each delete fails; the caller has
// to look at failed_count. Three ids with one failure give success_count 2, failed_count 1 and one
// error text.
CommandResult db_delete_tickets(const CommandCall& call) {
  auto ids = Args(call.name, call.args).required<std::vector<std::string>>("ticketRecordIds");
  if (!ids) return std::unexpected(ids.error());
  logger::info(fmt::format("[命令] 批量删除票据: count={}", ids->size()));
  std::uint64_t ok = 0, failed = 0;
  // Starts as an array and not as a default Json, so that a run without failures answers `[]` and
  // not null.
  Json errors = Json::array();
  for (const auto& id : *ids) {
    auto r = ars::delete_ticket_by_user(id);
    if (r) {
      ++ok;
      logger::info("[票据删除] 成功: ticket_record_id=" + id);
    } else {
      ++failed;
      errors.push_back(fmt::format("删除票据 {} 失败: {}", id, r.error()));
      logger::error(fmt::format("[票据删除] 失败: ticket_record_id={}, error={}", id, r.error()));
    }
  }
  logger::info(fmt::format("[票据删除] 批量删除完成: 成功={}, 失败={}", ok, failed));
  Json out;
  out["success_count"] = ok;
  out["failed_count"] = failed;
  out["errors"] = std::move(errors);
  return out;
}

// Appends the pieces of a stored id list that are not in `ids` yet.
void append_new_ids(std::vector<std::string>& ids, const ars::OptText& list) {
  // Order is kept and a new piece goes to the end: ids {a, b} with a list holding b and c become
  // {a, b, c}. Repeats within the list are dropped too, because a piece is also compared with
  // those just added.
  for (auto& piece : ars::split_id_list(list))
    if (std::find(ids.begin(), ids.end(), piece) == ids.end()) ids.push_back(std::move(piece));
}

// The live member's ticket record id; none for no row or a NULL id.
Result<std::optional<std::string>> member_ticket(Connection& conn, const char* sql, const std::string& member_id) {
  // Two layers come back: the outer one fails on a database error, the inner one is empty when
  // there is no ticket to delete. Callers must test both before using the id. `sql` has to take
  // the member id as ?1 and select the ticket id as column 0.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, member_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<std::string>{};
  return st->column_text(0);
}

// Runs the cascade over the tickets of the trip's invoices and itineraries, then marks the trip as
// deleted, and returns how many tickets went. Member ids come from two sources, the list readers
// and the trip's own id columns; append_new_ids merges them so that an id found in both is visited
// once.
Result<std::int64_t> delete_trip(Connection& conn, const std::string& trip_id) {
  auto live = conn.query_int64("SELECT 1 FROM ride_hailing_trips WHERE trip_id = ?1 AND deleted_at IS NULL", trip_id);
  if (!live || !*live) return std::unexpected(std::string(ars::kQueryReturnedNoRows));

  auto invoice_ids = ride_hailing::list_trip_invoice_ids(conn, trip_id).value_or(std::vector<std::string>{});
  auto itinerary_ids = ride_hailing::list_trip_itinerary_ids(conn, trip_id).value_or(std::vector<std::string>{});
  if (auto st = conn.prepare("SELECT related_invoice_ids, related_itinerary_ids FROM ride_hailing_trips "
                             "WHERE trip_id = ?1")) {
    auto has = st->bind(1, trip_id) ? st->step() : Result<bool>(false);
    // `has` only says that the step did not fail; `*has` says that there is a row. A failed bind
    // is turned into "no row", which leaves the ids from the list readers as they are.
    if (has && *has) {
      append_new_ids(invoice_ids, st->column_text(0));
      append_new_ids(itinerary_ids, st->column_text(1));
    }
  }

  std::int64_t deleted = 0;
  // Takes the query as a parameter because invoices and itineraries differ only in table and id
  // column. A database error in the lookup stops the whole trip delete, while a member without a
  // ticket is passed over.
  auto visit = [&](const std::vector<std::string>& members, const char* sql) -> Result<void> {
    for (const auto& member : members) {
      auto ticket = member_ticket(conn, sql, member);
      if (!ticket) return std::unexpected(ticket.error());
      if (!*ticket) continue;
      // A failed cascade is rolled back to its savepoint and skipped.
      auto r = ars::cascade_delete_ticket_in_savepoint(conn, **ticket);
      // A ticket counts only when the cascade reports the ticket row itself as deleted, and the
      // user's delete is recorded only then.
      if (r && r->ticket) {
        if (auto u = ars::record_users_delete(conn, **ticket); !u) return std::unexpected(u.error());
        ++deleted;
      }
    }
    return {};
  };
  if (auto r = visit(invoice_ids,
                     "SELECT ticket_record_id FROM ride_hailing_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL");
      !r)
    return std::unexpected(r.error());
  if (auto r = visit(itinerary_ids, "SELECT ticket_record_id FROM ride_hailing_itineraries WHERE itinerary_id = ?1 "
                                    "AND deleted_at IS NULL");
      !r)
    return std::unexpected(r.error());
  if (auto r = conn.execute("UPDATE ride_hailing_trips SET deleted_at = datetime('now') WHERE trip_id = ?1", trip_id);
      !r)
    return std::unexpected(r.error());
  return deleted;
}

// Works like delete_trip on a stay's invoices and folios, with two differences: the member ids
// come from the stay row alone, and a member whose lookup fails is passed over like one without a
// ticket, so the visitor has no result to check.
Result<std::int64_t> delete_stay(Connection& conn, const std::string& stay_id) {
  auto stay = ars::get_hotel_stay_by_id(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  if (!*stay) return std::unexpected(std::string("Query is not read-only"));
  std::int64_t deleted = 0;
  auto visit = [&](const ars::OptText& list, const char* sql) {
    if (!list) return;
    for (const auto& member : ars::split_id_list(list)) {
      auto ticket = member_ticket(conn, sql, member);
      if (!ticket || !*ticket) continue;
      if (auto r = ars::cascade_delete_ticket_in_savepoint(conn, **ticket); r && r->ticket)
        (void)ars::record_users_delete(conn, **ticket);
      ++deleted;  // every cascade run counts, as the stay view reports it
    }
  };
  visit((*stay)->related_invoice_ids,
        "SELECT ticket_record_id FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL");
  visit((*stay)->related_folio_ids,
        "SELECT ticket_record_id FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL");
  if (auto r = conn.execute("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = ?1", stay_id); !r)
    return std::unexpected(r.error());
  return deleted;
}

// The answer is the number of deleted tickets and not a success flag: a trip without linked
// tickets gives 0.
CommandResult db_delete_ride_hailing_trip(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("tripId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 删除网约车行程: trip_id=" + *id);
  auto n = ars::run_store_operation("删除网约车行程失败: ", [&](Connection& conn) { return delete_trip(conn, *id); });
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

CommandResult db_delete_hotel_stay(const CommandCall& call) {
  auto id = Args(call.name, call.args).required<std::string>("stayId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 删除住宿: stay_id=" + *id);
  auto n = ars::run_store_operation("删除住宿失败: ", [&](Connection& conn) { return delete_stay(conn, *id); });
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

}  // namespace

void register_ticket_delete_commands(CommandRegistry& r) {
  r.add("db_delete_ticket", db_delete_ticket);
  r.add("db_delete_tickets", db_delete_tickets);
  r.add("db_delete_ride_hailing_trip", db_delete_ride_hailing_trip);
  r.add("db_delete_hotel_stay", db_delete_hotel_stay);
}

}  // namespace kvr::lib
