// The ticket, train, flight, hotel-stay and ride-hailing lists and the three
// counts. All of them only read.
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/store_operation.h"
#include "lib/args.h"
#include "lib/ticket_commands.h"
#include "logger/logger.h"
#include "ride_hailing/trip_listing.h"
#include "ticket_store/flight_ticket_store.h"
#include "ticket_store/hotel_stay_list.h"
#include "ticket_store/train_ticket_store.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::lib {

namespace {

namespace ars = archive_record_service;
using Json = nlohmann::ordered_json;
using ars::Connection;

// Reads the one argument that the five list commands share. Each of them calls this first, so a
// bad limit is answered before any database work starts. The number is passed on as given, with no
// range check here.
std::expected<std::int64_t, std::string> limit_arg(const CommandCall& call) {
  return Args(call.name, call.args).required<std::int64_t>("limit");
}

// An absent value becomes the empty string. A ticket whose email row was not found by the LEFT
// JOIN therefore still carries text in its three email fields.
Json text_or_empty(const ars::OptText& v) { return Json(v.value_or(std::string())); }

// The order of the assignments is the order of the keys in the answer, because ordered_json keeps
// insertion order. Moving a line here changes the output.
Json list_entry(const ars::ArchiveTicketWithEmail& row) {
  const ars::ArchiveTicket& t = row.ticket;
  Json j;
  j["ticketRecordId"] = t.ticket_record_id;
  j["emailRecordId"] = t.email_record_id;
  j["ticketName"] = t.ticket_name;
  j["ticketType"] = t.ticket_type;
  j["localPath"] = ars::opt_json(t.local_path);
  j["cloudPath"] = ars::opt_json(t.cloud_path);
  j["ocrStatus"] = t.ocr_status;
  j["ocrContent"] = ars::opt_json(t.ocr_content);
  j["emailSubject"] = text_or_empty(row.email_subject);
  j["senderName"] = text_or_empty(row.sender_name);
  j["receivedTime"] = text_or_empty(row.received_time);
  j["createdAt"] = ars::opt_json(t.created_at);
  return j;
}

CommandResult db_list_tickets(const CommandCall& call) {
  auto limit = limit_arg(call);
  if (!limit) return std::unexpected(limit.error());
  auto rows = ars::run_store_operation("查询票据列表失败: ", [&](Connection& conn) {
    // The LEFT JOIN keeps tickets that have no matching email; an inner join would drop them from
    // the list. The limit is bound as ?1 and counts joined rows, newest first.
    return db::all_mapped_rows(conn,
                               "SELECT t.*, e.email_subject, e.sender_name, e.received_time FROM archive_tickets t "
                               "LEFT JOIN archive_emails e ON t.email_record_id = e.email_record_id "
                               "WHERE t.deleted_at IS NULL ORDER BY t.created_at DESC LIMIT ?1",
                               ars::map_archive_ticket_with_email_row, *limit);
  });
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  // Rows with an empty record id are dropped after the LIMIT has been applied, so the answer can
  // be shorter than asked: limit 20 with one such row among the 20 gives 19 entries.
  for (const auto& row : *rows)
    if (!row.ticket.ticket_record_id.empty()) out.push_back(list_entry(row));
  return out;
}

// One COUNT(*) in the shared transaction wrapper.
CommandResult count_in_transaction(const char* prefix, const char* sql) {
  auto n = ars::run_store_operation(prefix, [&](Connection& conn) -> ars::StoreResult<std::int64_t> {
    auto r = conn.query_int64(sql);
    if (!r) return std::unexpected(r.error());
    // COUNT(*) yields one row even for an empty table; the fallback to 0 only covers an empty
    // optional from query_int64.
    return r->value_or(0);
  });
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

// Runs under run_with_direct_lock instead of run_store_operation, which is given no message
// prefix, so a failed query gets its prefix by hand below. The type is bound as a parameter and
// must equal the stored text exactly.
CommandResult db_get_other_ticket_count(const CommandCall&) {
  auto n = ars::run_with_direct_lock([](Connection& conn) -> ars::StoreResult<std::int64_t> {
    auto r = conn.query_int64("SELECT COUNT(*) FROM archive_tickets WHERE ticket_type = ?1 AND deleted_at IS NULL",
                              "其他");
    if (!r) return std::unexpected("查询其他票据数量失败: " + r.error());
    const std::int64_t count = r->value_or(0);
    logger::info(fmt::format("[命令] 获取其他票据数量: count={}", count));
    return count;
  });
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

// The train and flight lists: the typed rows in one unit of work, then one
// lookup unit per row for its live archive ticket (rows without one are left
// out; a failing lookup fails the whole list).
template <class Row, class ListFn>
CommandResult list_typed_with_tickets(const CommandCall& call, const char* list_prefix, const char* key,
                                      ListFn list) {
  auto limit = limit_arg(call);
  if (!limit) return std::unexpected(limit.error());
  // Checked before the first unit of work, so that a missing database manager is answered with the
  // plain text, ahead of any use of list_prefix.
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  // The limit bounds the typed rows, not the finished pairs: with limit 10 and three rows lacking
  // a live ticket, the answer holds 7 pairs.
  auto rows = ars::run_store_operation(list_prefix, [&](Connection& conn) { return list(conn, *limit); });
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& row : *rows) {
    // The list call has already returned, so this lookup is not nested in it. A ticket deleted
    // between the two units simply comes back empty and its row is skipped.
    auto tickets = ars::run_store_operation(
        "查询票据失败: ", [&](Connection& conn) { return ars::get_archive_ticket_by_record_id(conn, row.ticket_record_id); });
    if (!tickets) return std::unexpected(tickets.error());
    if (tickets->empty()) continue;
    Json pair;
    pair["ticket"] = ars::to_json(tickets->front());
    // The second key is the caller's word, "train" or "flight", while the first is "ticket" for
    // both lists.
    pair[key] = ticket_store::to_json(row);
    out.push_back(std::move(pair));
  }
  return out;
}

CommandResult db_list_train_tickets(const CommandCall& call) {
  // Row has to be named here because it appears only in the template's body and cannot be deduced
  // from the arguments.
  return list_typed_with_tickets<ticket_store::TrainTicket>(
      call, "查询火车票列表失败: ", "train",
      [](Connection& conn, std::int64_t limit) { return ticket_store::list_train_tickets(conn, limit); });
}

CommandResult db_list_flight_tickets(const CommandCall& call) {
  return list_typed_with_tickets<ticket_store::FlightTicket>(
      call, "查询机票列表失败: ", "flight",
      [](Connection& conn, std::int64_t limit) { return ticket_store::list_flight_tickets(conn, limit); });
}

CommandResult db_list_hotel_stays(const CommandCall& call) {
  auto limit = limit_arg(call);
  if (!limit) return std::unexpected(limit.error());
  // The listing takes only the limit and no connection, so unlike the ticket lists nothing is
  // wrapped in run_store_operation here.
  auto stays = ticket_store::list_hotel_stays_with_details(*limit);
  if (!stays) return std::unexpected(stays.error());
  return ticket_store::to_json(*stays);
}

CommandResult db_list_ride_hailing_trips(const CommandCall& call) {
  auto limit = limit_arg(call);
  if (!limit) return std::unexpected(limit.error());
  auto trips = ride_hailing::list_ride_hailing_trips(*limit);
  if (!trips) return std::unexpected(trips.error());
  // Starts as an array so that an empty trip list is answered as [] and not as null, which a
  // default Json would be.
  Json out = Json::array();
  for (const auto& t : *trips) out.push_back(ride_hailing::to_json(t));
  return out;
}

}  // namespace

// Binds the command names to their handlers. The two plain counts are lambdas because they differ
// only in message and SQL.
void register_ticket_list_commands(CommandRegistry& r) {
  r.add("db_list_tickets", db_list_tickets);
  r.add("db_get_ticket_count", [](const CommandCall&) {
    return count_in_transaction("查询票据数量失败: ", "SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL");
  });
  r.add("db_get_hotel_stay_count", [](const CommandCall&) {
    return count_in_transaction("查询住宿数量失败: ", "SELECT COUNT(*) FROM hotel_stays WHERE deleted_at IS NULL");
  });
  r.add("db_get_other_ticket_count", db_get_other_ticket_count);
  r.add("db_list_train_tickets", db_list_train_tickets);
  r.add("db_list_flight_tickets", db_list_flight_tickets);
  r.add("db_list_hotel_stays", db_list_hotel_stays);
  r.add("db_list_ride_hailing_trips", db_list_ride_hailing_trips);
}

// Single entry point for the ticket command groups; a new group joins this set by having its
// register function called here.
void register_ticket_commands(CommandRegistry& r) {
  register_ticket_list_commands(r);
  register_ticket_detail_commands(r);
  register_ticket_edit_commands(r);
  register_ticket_delete_commands(r);
  register_ticket_stay_commands(r);
  register_ticket_import_commands(r);
}

}  // namespace kvr::lib
