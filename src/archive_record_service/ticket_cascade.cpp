/*
 * Soft-deletes a ticket together with what hangs on it. The stored ticket type picks a Branch, the
 * Branch picks the typed table, and the live row found there is deleted and its id taken out of
 * the stays or trips that list it; after that the embeddings go and the archive ticket is marked.
 * A change of type runs the same branch step but leaves the ticket alone. Errors return at once
 * with earlier writes standing, so apart from the savepoint wrapper and the two entry points with
 * a frame of their own, the functions count on the caller to roll back.
 */
#include "archive_record_service/ticket_cascade.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/ticket_readers.h"
#include "hotel_stay/stay_maintenance.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <fmt/format.h>

#include <vector>

namespace kvr::archive_record_service {

namespace {

// Which typed table a stored ticket type (display name, compared exactly) uses.
enum class Branch { Train, Flight, Dining, HotelInvoice, HotelFolio, RideHailingInvoice, RideHailingItinerary, None };

// The two air names share one Branch, so a change between them is no change of table. A name not
// listed here gives None, and the cascade then touches just the embeddings and the archive ticket.
Branch branch_of(std::string_view ticket_type) {
  if (ticket_type == "火车票") return Branch::Train;
  if (ticket_type == "机票" || ticket_type == "飞机行程单") return Branch::Flight;
  if (ticket_type == "餐饮发票") return Branch::Dining;
  if (ticket_type == "酒店发票") return Branch::HotelInvoice;
  if (ticket_type == "酒店水单") return Branch::HotelFolio;
  if (ticket_type == "网约车发票") return Branch::RideHailingInvoice;
  if (ticket_type == "网约车行程单") return Branch::RideHailingItinerary;
  return Branch::None;
}

// The id column differs by table, but each query takes the ticket record id as ?1 and answers the
// id in column 0, which live_typed_row_id relies on. None gives a null pointer, so callers must
// sort that branch out before preparing the query.
const char* id_lookup_sql(Branch b) {
  switch (b) {
    case Branch::Train: return "SELECT ticket_id FROM train_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::Flight:
      return "SELECT ticket_id FROM flight_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::Dining:
      return "SELECT invoice_id FROM dining_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::HotelInvoice:
      return "SELECT invoice_id FROM hotel_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::HotelFolio:
      return "SELECT folio_id FROM hotel_folios WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::RideHailingInvoice:
      return "SELECT invoice_id FROM ride_hailing_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::RideHailingItinerary:
      return "SELECT itinerary_id FROM ride_hailing_itineraries WHERE ticket_record_id = ?1 AND deleted_at IS NULL";
    case Branch::None: break;
  }
  return nullptr;
}

// The live typed row's id; none for no row or any failure (the branch is skipped).
std::optional<std::string> live_typed_row_id(Connection& conn, Branch b, std::string_view ticket_record_id) {
  auto st = conn.prepare(id_lookup_sql(b));
  if (!st || !st->bind(1, ticket_record_id)) return std::nullopt;
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  auto id = db::read_required_text(*st, 0);
  if (!id) return std::nullopt;
  return std::move(*id);
}

// `id` fills ?1 of a LIKE pattern, which finds substrings: removing "12" also selects a trip
// listing "112". The exact comparison in rewrite_trip_id_lists then leaves "112" in the list as
// long as its own row is live. `invoice` tells which of the two lists the id belongs to.
RowResult<void> remove_id_from_trips(Connection& conn, const char* select_sql, std::string_view id, bool invoice) {
  auto st = conn.prepare(select_sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
  std::vector<TripIdLists> trips;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;  // a failing step ends the list, without an error
    auto trip_id = db::read_required_text(*st, 0);
    if (!trip_id) continue;  // an unreadable trip is skipped
    auto inv = db::read_optional_text(*st, 1);
    auto iti = db::read_optional_text(*st, 2);
    trips.push_back({std::move(*trip_id), inv ? *inv : OptText{}, iti ? *iti : OptText{}});
  }
  // Lets go of the SELECT before the loop below updates the table it reads; this is why the trips
  // are collected first.
  st = {};
  for (const auto& trip : trips) {
    auto r = invoice ? rewrite_trip_id_lists(conn, trip, id, std::nullopt)
                     : rewrite_trip_id_lists(conn, trip, std::nullopt, id);
    if (!r) return r;
  }
  return {};
}

// CURRENT_TIMESTAMP is UTC in SQLite, so these times do not compare directly with the local time
// of the itinerary branch; tests for NULL are not affected. The updates do not check deleted_at
// themselves: the id comes from live_typed_row_id, which finds live rows only.
RowResult<void> soft_delete_by_id(Connection& conn, Branch b, const std::string& id) {
  switch (b) {
    case Branch::Train:
      return conn.execute("UPDATE train_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_id = ?1", id);
    case Branch::Flight:
      return conn.execute("UPDATE flight_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_id = ?1", id);
    case Branch::Dining:
      return conn.execute("UPDATE dining_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = ?1", id);
    case Branch::HotelInvoice: return soft_delete_hotel_invoice(conn, id);
    case Branch::HotelFolio:
      return conn.execute("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = ?1", id);
    case Branch::RideHailingInvoice:
      return conn.execute("UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = ?1", id);
    case Branch::RideHailingItinerary:
      // This one soft delete writes local time (the itinerary list shows it).
      return conn.execute("UPDATE ride_hailing_itineraries SET deleted_at = ?1 WHERE itinerary_id = ?2",
                          util::Clock::local_now(), id);
    case Branch::None: break;
  }
  return {};
}

// Set after run_branch has succeeded, so a flag stands for a typed row that was found live and
// deleted.
void set_branch_flag(CascadeDeleteResult& r, Branch b) {
  switch (b) {
    case Branch::Train: r.train_ticket = true; break;
    case Branch::Flight: r.flight_ticket = true; break;
    case Branch::Dining: r.dining_invoice = true; break;
    case Branch::HotelInvoice: r.hotel_invoice = true; break;
    case Branch::HotelFolio: r.hotel_folio = true; break;
    case Branch::RideHailingInvoice: r.ride_hailing_invoice = true; break;
    case Branch::RideHailingItinerary: r.ride_hailing_itinerary = true; break;
    case Branch::None: break;
  }
}

// A stay the delete left without a live member goes now, as the next
// archive run's orphan clean-up would take it: not shown meanwhile as a live
// stay with no documents and the dates of the one deleted.
RowResult<void> drop_stay_left_empty(Connection& conn, const std::string& stay_id) {
  // A false answer is no error: the stay remains, and only the log line is left out.
  auto purged = hotel_stay::purge_stay_if_orphan(conn, stay_id);
  if (!purged) return std::unexpected(purged.error());
  if (*purged) logger::info("[级联删除] 住宿已无有效关联票据，软删除住宿: stay_id=" + stay_id);
  return {};
}

// The order of steps differs by branch: hotel rows go before their stays are revised, ride-hailing
// rows after their trips.
RowResult<void> run_branch(Connection& conn, Branch b, const std::string& id) {
  switch (b) {
    case Branch::HotelInvoice: {
      // Deleted first, so that the stay checks below already meet this invoice as a dead row.
      if (auto r = soft_delete_by_id(conn, b, id); !r) return r;
      auto stays = find_hotel_stays_by_invoice_id(conn, id);
      if (!stays) return std::unexpected(stays.error());
      for (const auto& stay : *stays) {
        if (!stay.stay_id) continue;
        if (auto r = remove_invoice_id_from_stay(conn, *stay.stay_id, id); !r) return r;
        // Comes after the id has left the stay's list, so that the stay is judged by what it still
        // holds.
        if (auto r = drop_stay_left_empty(conn, *stay.stay_id); !r) return r;
      }
      return {};
    }
    case Branch::HotelFolio: {
      if (auto r = soft_delete_by_id(conn, b, id); !r) return r;
      auto stays = find_hotel_stays_by_folio_id(conn, id);
      if (!stays) return std::unexpected(stays.error());
      for (const auto& stay : *stays) {
        if (!stay.stay_id) continue;
        if (auto r = remove_folio_id_from_stay(conn, *stay.stay_id, id); !r) return r;
        // The dates rest on the folios, so they are worked out again once this one is off the
        // list; the invoice branch has no such step.
        if (auto r = recalculate_stay_dates_from_folios(conn, *stay.stay_id); !r) return r;
        logger::info("[级联删除] 已重新计算住宿日期: stay_id=" + *stay.stay_id);
        if (auto r = drop_stay_left_empty(conn, *stay.stay_id); !r) return r;
      }
      return {};
    }
    case Branch::RideHailingInvoice:
      // The invoice row is still live while the trips are rewritten. That works because the
      // rewrite drops the id by name and does not wait for its row to be dead.
      if (auto r = remove_invoice_id_from_trips(conn, id); !r) return r;
      return soft_delete_by_id(conn, b, id);
    case Branch::RideHailingItinerary:
      if (auto r = remove_itinerary_id_from_trips(conn, id); !r) return r;
      return soft_delete_by_id(conn, b, id);
    // Train, flight and dining rows have no stay or trip list to be taken out of here, so the row
    // alone goes.
    default: return soft_delete_by_id(conn, b, id);
  }
}

}  // namespace

// Example: a trip lists invoices A and B and itinerary C, and B's row is already deleted. Removing
// A leaves no invoice; with C live the trip stays and keeps C alone, with C dead the trip is
// soft-deleted.
RowResult<void> rewrite_trip_id_lists(Connection& conn, const TripIdLists& trip,
                                      std::optional<std::string_view> removed_invoice_id,
                                      std::optional<std::string_view> removed_itinerary_id) {
  auto invoices = split_id_list(trip.related_invoice_ids);
  auto itineraries = split_id_list(trip.related_itinerary_ids);
  // Compares whole ids and takes out every occurrence, so an id listed twice goes completely.
  auto drop = [](std::vector<std::string>& ids, std::string_view removed) {
    std::erase_if(ids, [&](const std::string& id) { return id == removed; });
  };
  if (removed_invoice_id) drop(invoices, *removed_invoice_id);
  if (removed_itinerary_id) drop(itineraries, *removed_itinerary_id);
  // Both lists are filtered, also the one nothing was removed from, which clears references left
  // by earlier deletes. The removed id must be dropped before this: its row may still be live and
  // would pass the filter.
  invoices = keep_ids_with_row(
      conn, "SELECT 1 FROM ride_hailing_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL LIMIT 1", invoices);
  itineraries = keep_ids_with_row(
      conn, "SELECT 1 FROM ride_hailing_itineraries WHERE itinerary_id = ?1 AND deleted_at IS NULL LIMIT 1",
      itineraries);

  // One live member in either list is enough to keep the trip. A trip deleted here keeps its old
  // list texts, since only deleted_at is written.
  if (invoices.empty() && itineraries.empty()) {
    if (auto r =
            conn.execute("UPDATE ride_hailing_trips SET deleted_at = datetime('now') WHERE trip_id = ?1", trip.trip_id);
        !r)
      return r;
    logger::info("[级联删除] 网约车行程已无有效关联票据，软删除行程: trip_id=" + trip.trip_id);
    return {};
  }
  if (auto r = conn.execute(
          "UPDATE ride_hailing_trips SET related_invoice_ids = ?1, related_itinerary_ids = ?2 WHERE trip_id = ?3",
          join_id_list(invoices), join_id_list(itineraries), trip.trip_id);
      !r)
    return r;
  if (removed_invoice_id)
    logger::info(
        fmt::format("[级联删除] 已从行程中移除发票引用: trip_id={}, invoice_id={}", trip.trip_id, *removed_invoice_id));
  else
    logger::info(fmt::format("[级联删除] 已从行程中移除行程单引用: trip_id={}, itinerary_id={}", trip.trip_id,
                             removed_itinerary_id.value_or("")));
  return {};
}

// `invoice_id` must not be empty: the pattern would become '%%' and select every live trip whose
// invoice list is not NULL. Trips with a NULL list are never selected.
RowResult<void> remove_invoice_id_from_trips(Connection& conn, std::string_view invoice_id) {
  return remove_id_from_trips(conn,
                              "SELECT trip_id, related_invoice_ids, related_itinerary_ids FROM ride_hailing_trips "
                              "WHERE deleted_at IS NULL AND related_invoice_ids LIKE '%' || ?1 || '%'",
                              invoice_id, true);
}

RowResult<void> remove_itinerary_id_from_trips(Connection& conn, std::string_view itinerary_id) {
  return remove_id_from_trips(conn,
                              "SELECT trip_id, related_invoice_ids, related_itinerary_ids FROM ride_hailing_trips "
                              "WHERE deleted_at IS NULL AND related_itinerary_ids LIKE '%' || ?1 || '%'",
                              itinerary_id, false);
}

RowResult<void> drop_row_of_former_type(Connection& conn, std::string_view ticket_record_id,
                                        std::string_view former_type, std::string_view new_type) {
  const Branch b = branch_of(former_type);
  // From 火车票 to 餐饮发票 the train row goes; from 机票 to 飞机行程单 both are Flight and nothing happens. A
  // new type without a table is None, which differs from the former branch, so the row goes then
  // too.
  if (b == Branch::None || b == branch_of(new_type)) return {};
  auto typed_id = live_typed_row_id(conn, b, ticket_record_id);
  // A repeated call ends here, as the row is no longer live.
  if (!typed_id) return {};
  logger::info(fmt::format("[票据明细] 票据类型由 {} 改为 {}，移除原类型的明细: ticket_record_id={}", former_type,
                           new_type, ticket_record_id));
  return run_branch(conn, b, *typed_id);
}

RowResult<CascadeDeleteResult> cascade_delete_ticket(Connection& conn, std::string_view ticket_record_id) {
  const std::string id(ticket_record_id);
  CascadeDeleteResult result;
  auto ticket = load_archive_ticket_by_record_id(conn, id);
  if (!ticket) return std::unexpected(ticket.error());
  // The outer result carries a database error, the inner optional a missing ticket; the latter
  // counts as success with every flag false.
  if (!*ticket) {
    logger::warn("[级联删除] 票据不存在，跳过删除: ticket_record_id=" + id);
    return result;
  }
  // Refers into `ticket`, which must not be moved from or reassigned while `type` is in use.
  const std::string& type = (*ticket)->ticket_type;
  logger::info("[级联删除] 票据类型: " + type + ", ticket_record_id: " + id);

  Branch b = branch_of(type);
  if (b == Branch::None) {
    logger::info("[级联删除] 票据类型 '" + type + "' 无关联明细表，只删除主记录");
  } else if (auto typed_id = live_typed_row_id(conn, b, id)) {
    if (auto r = run_branch(conn, b, *typed_id); !r) return std::unexpected(r.error());
    set_branch_flag(result, b);
  }

  // These rows are really deleted, so clearing deleted_at later does not bring them back.
  if (auto r = conn.execute("DELETE FROM ticket_embeddings WHERE ticket_record_id = ?1", id); !r)
    return std::unexpected(r.error());
  // changes() tells of the latest write only, so it is read before the next statement runs.
  if (int n = conn.changes(); n > 0)
    logger::info(fmt::format("[级联删除] 已清理 {} 条 embedding 记录: ticket_record_id={}", n, id));

  if (auto r = conn.execute("UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1 AND "
                            "deleted_at IS NULL",
                            id);
      !r)
    return std::unexpected(r.error());
  // The deleted_at test in the UPDATE makes this false when no live row was left to mark;
  // delete_ticket_by_user depends on that.
  result.ticket = conn.changes() > 0;
  logger::info(
      fmt::format("[级联删除] 完成: ticket_record_id={}, 主记录删除={}", id, result.ticket ? "true" : "false"));
  return result;
}

RowResult<CascadeDeleteResult> cascade_delete_ticket_in_savepoint(Connection& conn, std::string_view ticket_record_id) {
  // Needs the caller's open transaction: without one, SQLite lets SAVEPOINT begin a transaction
  // and RELEASE commit it.
  if (auto r = conn.exec("SAVEPOINT ticket_cascade"); !r) return std::unexpected(r.error());
  auto result = cascade_delete_ticket(conn, ticket_record_id);
  // ROLLBACK TO undoes the writes but leaves the savepoint in place, so RELEASE follows on both
  // paths. After a success RELEASE hands the writes to the enclosing transaction, which can still
  // undo them.
  if (!result) (void)conn.exec("ROLLBACK TO ticket_cascade");
  (void)conn.exec("RELEASE ticket_cascade");
  return result;
}

// Takes the connection lock through its frame, so a body already running in a frame must call
// cascade_delete_ticket instead.
StoreResult<CascadeDeleteResult> delete_ticket_in_transaction(const std::string& ticket_record_id) {
  return run_store_operation("删除票据失败: ",
                             [&](Connection& conn) { return cascade_delete_ticket(conn, ticket_record_id); });
}

// Has to follow the cascade: on a ticket that is still live the condition matches nothing, and the
// call succeeds without a change.
RowResult<void> record_users_delete(Connection& conn, std::string_view ticket_record_id) {
  return conn.execute("UPDATE archive_tickets SET deleted_by = 'user' WHERE ticket_record_id = ?1 AND "
                      "deleted_at IS NOT NULL",
                      ticket_record_id);
}

StoreResult<CascadeDeleteResult> delete_ticket_by_user(const std::string& ticket_record_id) {
  return run_store_operation("删除票据失败: ", [&](Connection& conn) -> RowResult<CascadeDeleteResult> {
    auto done = cascade_delete_ticket(conn, ticket_record_id);
    if (!done) return done;
    // A ticket that was not live keeps the deleted_by it had. If the recording fails, the error
    // makes the frame roll the cascade back as well, so no ticket is left deleted without the
    // user's mark.
    if (done->ticket)
      if (auto r = record_users_delete(conn, ticket_record_id); !r) return std::unexpected(r.error());
    return done;
  });
}

}  // namespace kvr::archive_record_service
