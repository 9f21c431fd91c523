/*
 * Answers the page's commands on archive records, from a record down through its details and
 * emails to its tickets. Each command takes its arguments out of the call, returns the first error
 * it meets, and then either calls a service function or runs its own query in a lambda given to
 * run_store_operation along with an error prefix. Results leave as JSON: records through to_json,
 * new ids as text, and null where a write has nothing to report. The list queries skip
 * soft-deleted rows, and an unknown parent id gives an empty list, not an error.
 */
#include "lib/archive_record_commands.h"

#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_soft_delete.h"
#include "archive_record_service/archive_statistics.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/store_operation.h"
#include "lib/args.h"
#include "ticket_store/readers.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kvr::lib {
namespace {

namespace ars = archive_record_service;
using ars::Connection;
using ars::RowResult;
using Json = nlohmann::ordered_json;

// Maps every row of `sql` (one text argument) with `map` into a JSON array of
// the records' page forms; the first failing row fails the whole list.
template <class Map>
RowResult<Json> mapped_list(Connection& conn, std::string_view sql, const std::string& id, Map map) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
  // Must start as an array: a default-constructed value would reach the page as null when there
  // are no rows, where it now gets [].
  Json out = Json::array();
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto row = map(*st);
    if (!row) return std::unexpected(row.error());
    out.push_back(ars::to_json(*row));
  }
  return out;
}

// One COUNT(*)-style value; a missing row counts 0.
RowResult<std::int64_t> count_of(Connection& conn, std::string_view sql) {
  auto v = conn.query_int64(sql);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

// Caps large counts instead of letting them wrap: 2147483648 becomes 2147483647. There is no lower
// bound because the values passed in are COUNT results, which can't be negative.
std::int32_t as_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Shared by the plain count and the statistics, so both apply the same rule for which records are
// live.
constexpr std::string_view kLiveRecordCount = "SELECT COUNT(*) FROM archive_records WHERE deleted_at IS NULL";
// Counts distinct mails, not rows: a mail archived in two runs under the same email_uid counts
// once. COUNT(DISTINCT) also leaves out NULL uids. The joins climb from the email to its record,
// so that the emails of a soft-deleted record drop out even when their own rows are not marked.
constexpr std::string_view kTotalEmails =
    "SELECT COUNT(DISTINCT ae.email_uid) \n"
    "                     FROM archive_emails ae\n"
    "                     INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id\n"
    "                     INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id\n"
    "                     WHERE ae.deleted_at IS NULL AND ar.deleted_at IS NULL";
// The query for all emails with one more condition, so a mail counted here is also counted there
// and this number can't exceed the total.
constexpr std::string_view kTicketEmails =
    "SELECT COUNT(DISTINCT ae.email_uid) \n"
    "                     FROM archive_emails ae\n"
    "                     INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id\n"
    "                     INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id\n"
    "                     WHERE ae.deleted_at IS NULL AND ar.deleted_at IS NULL AND ae.ticket_type IS NOT NULL";
// Counts distinct ticket names: two tickets that are both named "a.pdf" add 1, even when they
// belong to different emails. One more join than the email queries leads from the ticket to its
// record.
constexpr std::string_view kTotalAttachments =
    "SELECT COUNT(DISTINCT at.ticket_name) \n"
    "                     FROM archive_tickets at\n"
    "                     INNER JOIN archive_emails ae ON at.email_record_id = ae.email_record_id\n"
    "                     INNER JOIN archive_details ad ON ae.detail_id = ad.detail_id\n"
    "                     INNER JOIN archive_records ar ON ad.archive_id = ar.archive_id\n"
    "                     WHERE at.deleted_at IS NULL AND ar.deleted_at IS NULL";

CommandResult create_record(const CommandCall& call) {
  Args a(call.name, call.args);
  auto mode = a.required<std::string>("runMode");
  if (!mode) return std::unexpected(mode.error());
  std::optional<std::string> texts[5];
  // Position links these keys to texts, and texts to the parameters of create_archive_record:
  // index 2, for example, is archiveDirAbsolute in both. All five share one type, so the compiler
  // won't notice a changed order; change the keys and the call together.
  const char* keys[5] = {"emailStartDate", "emailEndDate", "archiveDirAbsolute", "archiveDirRelative",
                         "archiveDirCloud"};
  for (int i = 0; i < 5; ++i) {
    auto v = a.optional<std::string>(keys[i]);
    // An absent value is no error here: it leaves the entry empty, and that is passed on. A failed
    // read ends the command before a record is created.
    if (!v) return std::unexpected(v.error());
    texts[i] = std::move(*v);
  }
  auto id = ars::create_archive_record(*mode, texts[0], texts[1], texts[2], texts[3], texts[4]);
  if (!id) return std::unexpected(id.error());
  return Json(*id);
}

CommandResult update_statistics(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("archiveId");
  if (!id) return std::unexpected(id.error());
  // Filled completely before use, since the loop returns at the first key that can't be read. A
  // partial set of counts therefore doesn't reach the store.
  std::int32_t n[6];
  // The order must match the arguments of update_archive_statistics: n[0] is totalEmailCount, n[5]
  // ocrApiCallCount. Six integers in a row give no compile error when two are swapped.
  const char* keys[6] = {"totalEmailCount", "ticketEmailCount", "nonTicketEmailCount",
                         "attachmentCount", "downloadedCount",  "ocrApiCallCount"};
  for (int i = 0; i < 6; ++i) {
    auto v = a.required<std::int32_t>(keys[i]);
    if (!v) return std::unexpected(v.error());
    n[i] = *v;
  }
  auto r = ars::update_archive_statistics(*id, n[0], n[1], n[2], n[3], n[4], n[5]);
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

CommandResult complete_task(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("archiveId");
  if (!id) return std::unexpected(id.error());
  auto status = a.required<std::string>("status");
  if (!status) return std::unexpected(status.error());
  // Optional, so that a task can be completed without a message; id and status must both be
  // present.
  auto message = a.optional<std::string>("errorMessage");
  if (!message) return std::unexpected(message.error());
  auto r = ars::complete_archive_task(*id, *status, *message);
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

CommandResult get_record(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("archiveId");
  if (!id) return std::unexpected(id.error());
  auto r = ars::run_store_operation("查询归档记录失败: ", [&](Connection& conn) -> RowResult<Json> {
    auto row = ars::first_mapped_row(conn, "SELECT * FROM archive_records WHERE archive_id = ?1 AND deleted_at IS NULL",
                                     ars::map_archive_record_row, *id);
    if (!row) return std::unexpected(row.error());
    // A missing or soft-deleted record is a successful answer of null. The row is an optional
    // inside a result: the line above handles the failed read, this one the empty optional.
    return *row ? ars::to_json(**row) : Json(nullptr);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult list_records(const CommandCall& call) {
  Args a(call.name, call.args);
  auto limit = a.required<std::int64_t>("limit");
  if (!limit) return std::unexpected(limit.error());
  auto r = ars::run_store_operation("查询归档记录列表失败: ", [&](Connection& conn) -> RowResult<Json> {
    // Newest records come first, so the limit cuts off the oldest. The value goes to SQLite
    // unchecked by this function: 0 gives an empty list, and a negative LIMIT means no limit in
    // SQLite.
    auto st = conn.prepare(
        "SELECT * FROM archive_records \n             WHERE deleted_at IS NULL \n             ORDER BY created_at "
        "DESC \n             LIMIT ?1");
    if (!st) return std::unexpected(st.error());
    // Binds an integer; mapped_list binds a text argument, which is why this command has its own
    // copy of the row loop.
    if (auto b = st->bind(1, *limit); !b) return std::unexpected(b.error());
    Json out = Json::array();
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto row = ars::map_archive_record_row(*st);
      // One row that can't be mapped fails the whole list, as in mapped_list, so the page doesn't
      // get a shortened list without notice.
      if (!row) return std::unexpected(row.error());
      out.push_back(ars::to_json(*row));
    }
    return out;
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult soft_delete_record(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("archiveId");
  if (!id) return std::unexpected(id.error());
  auto r = ars::run_store_operation("级联软删除归档记录失败: ", [&](Connection& conn) -> RowResult<Json> {
    auto counts = ars::soft_delete_archive_record_cascade(conn, *id);
    if (!counts) return std::unexpected(counts.error());
    // Answers with the counts that the cascade returns, where the other updating commands answer
    // null.
    return ars::to_json(*counts);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult get_details(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("archiveId");
  if (!id) return std::unexpected(id.error());
  // The lambda needs no explicit return type because mapped_list already returns the result type;
  // the lambdas that mix errors and JSON values have to name it. Details come oldest first.
  auto r = ars::run_store_operation("查询归档明细失败: ", [&](Connection& conn) {
    return mapped_list(conn,
                       "SELECT * FROM archive_details WHERE archive_id = ?1 AND deleted_at IS NULL ORDER BY created_at",
                       *id, ars::map_archive_detail_row);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult get_emails(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("detailId");
  if (!id) return std::unexpected(id.error());
  // The same path one level further down: the key is the id of a detail, not of an archive record.
  auto r = ars::run_store_operation("查询邮件明细失败: ", [&](Connection& conn) {
    return mapped_list(conn,
                       "SELECT * FROM archive_emails \n             WHERE detail_id = ?1 AND deleted_at IS NULL \n    "
                       "         ORDER BY created_at",
                       *id, ars::map_archive_email_row);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult get_tickets(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("emailRecordId");
  if (!id) return std::unexpected(id.error());
  auto r = ars::run_store_operation("查询票据明细失败: ", [&](Connection& conn) -> RowResult<Json> {
    // The tickets come from the ticket store as a complete list, so any read error shows up before
    // the first one is converted, and the loop below has no failure to handle.
    auto tickets = ticket_store::list_archive_tickets_by_email_record_id(conn, *id);
    if (!tickets) return std::unexpected(tickets.error());
    Json out = Json::array();
    for (const auto& t : *tickets) out.push_back(ars::to_json(t));
    return out;
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult get_count(const CommandCall&) {
  auto r = ars::run_store_operation("查询归档数量失败: ",
                                    [&](Connection& conn) { return count_of(conn, kLiveRecordCount); });
  if (!r) return std::unexpected(r.error());
  // Sent as the full 64-bit count, whereas total_records in the statistics is capped by as_i32.
  return Json(*r);
}

CommandResult get_statistics(const CommandCall&) {
  auto r = ars::run_store_operation("获取归档统计信息失败: ", [&](Connection& conn) -> RowResult<Json> {
    Json out = Json::object();
    // The keys are the field names the page receives. The JSON type keeps insertion order, so the
    // order of this table is also the order of the fields in the answer.
    const std::pair<const char*, std::string_view> queries[] = {{"total_records", kLiveRecordCount},
                                                                {"total_emails", kTotalEmails},
                                                                {"ticket_emails", kTicketEmails},
                                                                {"total_attachments", kTotalAttachments}};
    for (const auto& [key, sql] : queries) {
      auto n = count_of(conn, sql);
      // One failed count discards the ones already gathered; the page gets either all four numbers
      // or an error.
      if (!n) return std::unexpected(n.error());
      out[key] = as_i32(*n);
    }
    return out;
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

CommandResult get_trend_statistics(const CommandCall&) {
  // Called directly and without an error prefix from here; its error text goes to the page as it
  // is.
  auto r = ars::get_archive_trend_statistics();
  if (!r) return std::unexpected(r.error());
  return ars::to_json(*r);
}

}  // namespace

// These names, like the argument keys read above, are what the page calls by, so renaming one here
// needs the same change on the page. The handlers keep no state between calls; everything they
// need comes with the call or from the store.
void register_archive_record_commands(CommandRegistry& registry) {
  registry.add("db_create_archive_record", create_record);
  registry.add("db_update_archive_statistics", update_statistics);
  registry.add("db_complete_archive_task", complete_task);
  registry.add("db_get_archive_record", get_record);
  registry.add("db_list_archive_records", list_records);
  registry.add("db_soft_delete_archive_record", soft_delete_record);
  registry.add("db_get_archive_details", get_details);
  registry.add("db_get_archive_emails", get_emails);
  registry.add("db_get_archive_tickets", get_tickets);
  registry.add("db_get_archive_count", get_count);
  registry.add("db_get_archive_statistics", get_statistics);
  registry.add("db_get_archive_trend_statistics", get_trend_statistics);
}

}  // namespace kvr::lib
