// Upkeep of the groupings from the page: a hand move between hotel stays, the
// batch relinks, the orphan clean-ups, and where ticket files lie.
#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_readers.h"
#include "date_utils/strict_date.h"
#include "hotel_stay/stay_maintenance.h"
#include "hotel_stay/stay_repository.h"
#include "lib/args.h"
#include "lib/ticket_commands.h"
#include "logger/logger.h"
#include "ride_hailing/trip_listing.h"
#include "ticket_dedup/folio_cleanup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <exception>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kvr::lib {

namespace {

namespace ars = archive_record_service;
using ars::Connection;
using ars::OptText;
using Json = nlohmann::ordered_json;

// ---- Manual transfer -------------------------------------------------------------

bool blank(const OptText& v) { return !v || v->empty(); }

// Widens the target stay's dates so that they cover the folio's stay.
Result<void> widen_stay_dates(Connection& conn, const ars::HotelStay& stay, const std::string& stay_id,
                              const db::HotelFolioRow& folio) {
  // A folio lacking either date says nothing certain about the stay, so the target keeps its dates
  // and the move still succeeds. A date that is present but cannot be parsed fails the transfer
  // instead.
  if (blank(folio.check_in_date) || blank(folio.check_out_date)) return {};
  const std::string& in_text = *folio.check_in_date;
  const std::string& out_text = *folio.check_out_date;
  auto in = date_utils::parse_strict_ymd(in_text);
  if (!in) return ars::plain_failure(fmt::format("水单入住日期格式无效 '{}': {}", in_text, in.error()));
  auto out = date_utils::parse_strict_ymd(out_text);
  if (!out) return ars::plain_failure(fmt::format("水单离店日期格式无效 '{}': {}", out_text, out.error()));
  // An empty optional means the stay has no date on that side; the folio's date is then taken as
  // it is.
  std::optional<std::chrono::year_month_day> start, end;
  if (!blank(stay.stay_start_date)) {
    auto d = date_utils::parse_strict_ymd(*stay.stay_start_date);
    if (!d) return ars::plain_failure(fmt::format("目标住宿开始日期格式无效 '{}': {}", *stay.stay_start_date, d.error()));
    start = *d;
  }
  if (!blank(stay.stay_end_date)) {
    auto d = date_utils::parse_strict_ymd(*stay.stay_end_date);
    if (!d) return ars::plain_failure(fmt::format("目标住宿结束日期格式无效 '{}': {}", *stay.stay_end_date, d.error()));
    end = *d;
  }
  // The range only grows. A stay of 2024-03-05 to 2024-03-07 given a folio of 2024-03-04 to
  // 2024-03-06 becomes 2024-03-04 to 2024-03-07. The comparison uses parsed dates, but the stored
  // text is reused, and on equal dates the stay's own text is kept.
  const std::string new_start = start && *start <= *in ? *stay.stay_start_date : in_text;
  const std::string new_end = end && *end >= *out ? *stay.stay_end_date : out_text;
  // Skips the write when nothing changes. A missing stay date counts as empty text here and the
  // folio's texts are not empty, so a missing date still leads to the update.
  if (new_start == stay.stay_start_date.value_or("") && new_end == stay.stay_end_date.value_or("")) return {};
  return conn.execute("UPDATE hotel_stays SET stay_start_date = ?, stay_end_date = ? WHERE stay_id = ?", new_start,
                      new_end, stay_id);
}

// Moves one folio or invoice between two stays. Both stays are looked up before anything is
// written, so an unknown id ends the call with no link changed. All steps share the caller's
// connection, and the first error stops the rest.
Result<void> transfer(Connection& conn, const std::string& ticket_record_id, const std::string& ticket_type,
                      const std::string& source, const std::string& target) {
  auto source_stay = ars::get_hotel_stay_by_id(conn, source);
  if (!source_stay) return std::unexpected(source_stay.error());
  if (!*source_stay) return ars::plain_failure("源住宿不存在");
  auto target_stay = ars::get_hotel_stay_by_id(conn, target);
  if (!target_stay) return std::unexpected(target_stay.error());
  if (!*target_stay) return ars::plain_failure("目标住宿不存在");

  if (ticket_type == "hotel_folio") {
    auto folio = ars::load_hotel_folio_by_ticket_record_id(conn, ticket_record_id);
    if (!folio) return std::unexpected(folio.error());
    if (!*folio) return hotel_stay::folio_not_found_error();
    if (!(*folio)->folio_id) return hotel_stay::folio_id_empty_error();
    const std::string& folio_id = *(*folio)->folio_id;
    // The link to the source goes first and the new one is added after it, so these two steps do
    // not leave the folio asked for in both stays in between.
    if (auto r = hotel_stay::remove_folio_from_stay(conn, folio_id, source); !r) return r;
    if (auto r = hotel_stay::add_folio_to_stay(conn, folio_id, target); !r) return r;
    // The target row was loaded before the link was added, so the widening compares against the
    // dates it had at that point. The source stay's dates are not narrowed here.
    if (auto r = widen_stay_dates(conn, **target_stay, target, **folio); !r) return r;
  } else if (ticket_type == "hotel_invoice") {
    // Follows the same steps as a folio, except that an invoice does not touch the target's dates.
    auto invoice = ars::load_hotel_invoice_by_ticket_record_id(conn, ticket_record_id);
    if (!invoice) return std::unexpected(invoice.error());
    if (!*invoice) return hotel_stay::invoice_not_found_error();
    if (!(*invoice)->invoice_id) return hotel_stay::invoice_id_empty_error();
    const std::string& invoice_id = *(*invoice)->invoice_id;
    if (auto r = hotel_stay::remove_invoice_from_stay(conn, invoice_id, source); !r) return r;
    if (auto r = hotel_stay::add_invoice_to_stay(conn, invoice_id, target); !r) return r;
  }
  // Has to come after the move, so that it sees the links as they now stand. Its result is only
  // checked for an error, and an error here fails the whole transfer.
  auto purged = hotel_stay::purge_orphan_stay_relations(conn);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

CommandResult db_manual_transfer_ticket(const CommandCall& call) {
  Args args(call.name, call.args);
  auto id = args.required<std::string>("ticketRecordId");
  if (!id) return std::unexpected(id.error());
  auto type = args.required<std::string>("ticketType");
  if (!type) return std::unexpected(type.error());
  auto source = args.required<std::string>("sourceStayId");
  if (!source) return std::unexpected(source.error());
  auto target = args.required<std::string>("targetStayId");
  if (!target) return std::unexpected(target.error());
  // Nothing to move, so this succeeds without opening the store. It is tested before the next
  // rule, so a move from the uncategorized stay to itself also succeeds.
  if (*source == *target) return Json(nullptr);
  // Only the target is barred: a ticket may be taken out of the uncategorized stay by hand but not
  // put into it.
  if (*target == hotel_stay::kUncategorizedStayId) return std::unexpected(std::string("不能将票据转移到未分类住宿"));
  auto r = ars::run_store_operation("转移票据失败: ",
                                    [&](Connection& conn) { return transfer(conn, *id, *type, *source, *target); });
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// ---- Relinks and clean-ups -----------------------------------------------------------

// Runs a relink job to its end; an escaped fault is answered as the job's
// abnormal end.
template <class Job>
CommandResult run_relink_job(Job job) {
  // Declared outside the try block because the result is read after it; each catch returns, so the
  // code below sees only what the job gave back.
  Result<std::pair<std::int64_t, std::int64_t>> r;
  try {
    r = job();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("任务执行失败: ") + e.what());
  } catch (...) {
    // Catches whatever does not derive from std::exception. There is no text to read from it, so a
    // fixed one is used.
    return std::unexpected(std::string("任务执行失败: 任务异常结束"));
  }
  // An error the job returns normally is passed on unchanged, without the prefix used for
  // exceptions.
  if (!r) return std::unexpected(r.error());
  return Json::array({r->first, r->second});
}

CommandResult db_relink_hotel_folios_to_stays(const CommandCall&) {
  return run_relink_job([]() -> Result<std::pair<std::int64_t, std::int64_t>> {
    // The redundant folios are cleaned up first, so that the relink works on what remains. If the
    // clean-up fails, no relink is started. The two numbers in the answer come from the relink
    // alone.
    if (auto cleaned = ticket_dedup::cleanup_redundant_folios(); !cleaned) return std::unexpected(cleaned.error());
    return hotel_stay::relink_all_hotel_folios();
  });
}

CommandResult db_relink_hotel_invoices_to_stays(const CommandCall&) {
  // Invoices have no clean-up step before them, so the job is the relink call by itself.
  return run_relink_job([] { return hotel_stay::relink_all_hotel_invoices(); });
}

CommandResult db_cleanup_orphan_hotel_stays(const CommandCall&) {
  auto n = hotel_stay::cleanup_orphan_hotel_stays();
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

// Nothing is bound before the rows are read, so the SQL must have no parameters, and it should
// select just the one text id column.
Result<std::vector<std::string>> live_ids(Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return ride_hailing::collect_text_column(*st);
}

// One soft-delete statement per kind, one bound id per orphan.
Result<std::int64_t> soft_delete_ids(Connection& conn, const char* head, const std::vector<std::string>& ids) {
  // With no orphans no statement is built or run, and the count is 0.
  if (ids.empty()) return 0;
  // The head must end with an open parenthesis, which is closed below. Three ids turn "IN (" into
  // "IN (?,?,?)".
  std::string sql = head;
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  // SQLite numbers its parameters from 1, hence the i + 1.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), ids[i]); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Read directly after the update, since a later write on the same connection would replace the
  // number.
  return conn.changes();
}

CommandResult db_cleanup_orphan_ride_hailing_records(const CommandCall&) {
  auto counts = ars::run_store_operation(
      "清理遗留网约车记录失败: ", [](Connection& conn) -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto invoices = live_ids(conn, "SELECT invoice_id FROM ride_hailing_invoices WHERE deleted_at IS NULL");
        if (!invoices) return std::unexpected(invoices.error());
        auto itineraries =
            live_ids(conn, "SELECT itinerary_id FROM ride_hailing_itineraries WHERE deleted_at IS NULL");
        if (!itineraries) return std::unexpected(itineraries.error());
        // Both filters work on the lists in place, and what they leave is what gets marked
        // deleted. They run before either update, so the choice of orphan itineraries is not
        // influenced by the invoices this same call is about to delete.
        ride_hailing::filter_orphan_ride_hailing_invoice_ids(conn, *invoices);
        ride_hailing::filter_orphan_ride_hailing_itinerary_ids(conn, *itineraries);
        auto n_inv = soft_delete_ids(
            conn, "UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id IN (", *invoices);
        if (!n_inv) return std::unexpected(n_inv.error());
        auto n_iti = soft_delete_ids(
            conn, "UPDATE ride_hailing_itineraries SET deleted_at = CURRENT_TIMESTAMP WHERE itinerary_id IN (",
            *itineraries);
        if (!n_iti) return std::unexpected(n_iti.error());
        return std::pair{*n_inv, *n_iti};
      });
  if (!counts) return std::unexpected(counts.error());
  // The order is fixed: invoices first, then itineraries.
  return Json::array({counts->first, counts->second});
}

// ---- Local paths -------------------------------------------------------------------

CommandResult get_ticket_local_paths(const CommandCall& call) {
  auto ids = Args(call.name, call.args).required<std::vector<std::string>>("ticketRecordIds");
  if (!ids) return std::unexpected(ids.error());
  logger::info(fmt::format("[命令] 获取票据本地路径: ticket_record_ids.len()={}", ids->size()));
  // An id given twice matches its row once, also when the list goes to
  // SQLite in pieces (a statement takes at most 32,766 parameters).
  std::vector<std::string> distinct;
  {
    // The views point into the strings of *ids, which stay unchanged while the set lives; the
    // block ends the set right after use. First-seen order is kept: a, b, a gives a, b.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : *ids)
      if (seen.insert(id).second) distinct.push_back(id);
  }
  constexpr std::size_t kIdChunk = 500;
  // Builds the answer from rows found, not from ids asked for. Unknown and soft-deleted ids have
  // no entry, and the query sets no order, so a caller has to match entries by ticket_record_id.
  auto entries = ars::run_with_direct_lock([&](Connection& conn) -> Result<Json> {
    Json out = Json::array();
    // Each pass handles one piece: 1,200 distinct ids go out as 500, 500 and 200. With no ids the
    // loop does not run and the answer is an empty array.
    for (std::size_t from = 0; from < distinct.size(); from += kIdChunk) {
      const std::size_t n = std::min(kIdChunk, distinct.size() - from);
      std::string sql = "SELECT ticket_record_id, ticket_name, ticket_type, local_path FROM archive_tickets "
                        "WHERE ticket_record_id IN (";
      for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
      sql += ") AND deleted_at IS NULL";
      auto fail = [](const std::string& e) { return std::unexpected("查询票据本地路径失败: " + e); };
      auto st = conn.prepare(sql);
      if (!st) return fail(st.error());
      // Every piece prepares its own statement, so parameter numbers start again at 1 while from +
      // i walks on through the whole list.
      for (std::size_t i = 0; i < n; ++i)
        if (auto b = st->bind(static_cast<int>(i + 1), distinct[from + i]); !b) return fail(b.error());
      while (true) {
        auto has = st->step();
        if (!has) return fail(has.error());
        if (!*has) break;
        auto rid = db::read_required_text(*st, 0);
        if (!rid) return fail(rid.error());
        auto name = db::read_required_text(*st, 1);
        if (!name) return fail(name.error());
        auto type = db::read_required_text(*st, 2);
        if (!type) return fail(type.error());
        auto path = db::read_optional_text(*st, 3);
        if (!path) return fail(path.error());
        struct stat sb {};
        // False for a ticket with no path and also whenever stat fails, for example on a directory
        // that may not be searched. True means that something lies at the path, which could also
        // be a directory.
        const bool exists = *path && ::stat((*path)->c_str(), &sb) == 0;
        Json e;
        e["ticket_record_id"] = std::move(*rid);
        e["ticket_name"] = std::move(*name);
        e["ticket_type"] = std::move(*type);
        e["local_path"] = ars::opt_json(*path);
        e["file_exists"] = exists;
        out.push_back(std::move(e));
      }
    }
    logger::info(fmt::format("[命令] 获取票据本地路径成功: result.len()={}", out.size()));
    return out;
  });
  if (!entries) return std::unexpected(entries.error());
  // The move is written out because *entries is not a plain local variable and would not be moved
  // by the return itself.
  return std::move(*entries);
}

}  // namespace

void register_ticket_stay_commands(CommandRegistry& r) {
  r.add("db_manual_transfer_ticket", db_manual_transfer_ticket);
  r.add("db_relink_hotel_folios_to_stays", db_relink_hotel_folios_to_stays);
  r.add("db_relink_hotel_invoices_to_stays", db_relink_hotel_invoices_to_stays);
  r.add("db_cleanup_orphan_hotel_stays", db_cleanup_orphan_hotel_stays);
  r.add("db_cleanup_orphan_ride_hailing_records", db_cleanup_orphan_ride_hailing_records);
  r.add("get_ticket_local_paths", get_ticket_local_paths);
}

}  // namespace kvr::lib
