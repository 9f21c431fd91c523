/*
 * Repairs the links between stays and their invoices and folios, which a stay holds as id lists in
 * text columns. Edits, purges and de-duplication work on the connection they are given: they split
 * a list, change it in memory and write the whole list back. The batch relinks instead list the
 * live ids first, then take the database lock anew for each record and release it before the
 * linking flow runs. One record's failure there is logged and counted, while a poisoned lock ends
 * the batch. Folio batches also queue behind one another through a process-wide turn.
 */
#include "hotel_stay/stay_maintenance.h"

#include "archive_record_service/store_operation.h"
#include "city_mapping/hotel_name.h"
#include "hotel_stay/hotel_name_match.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kvr::hotel_stay {

namespace {

namespace ars = archive_record_service;

// Turns "no such stay" into an error next to the database's own errors, so that a caller past its
// check has a stay to edit.
Result<HotelStay> live_stay(Connection& conn, std::string_view stay_id) {
  auto stay = ars::get_hotel_stay_by_id(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  if (!*stay) return ars::plain_failure("住宿不存在");
  return std::move(**stay);
}

// Replaces the whole column, so `ids` must be the complete new list. The UPDATE does not test
// deleted_at; both callers have gone through live_stay first.
Result<void> write_invoice_list(Connection& conn, std::string_view stay_id, const std::vector<std::string>& ids) {
  return conn.execute("UPDATE hotel_stays SET related_invoice_ids = ? WHERE stay_id = ?", join_id_list(ids), stay_id);
}

// Whether `sql` (?1 = id) yields a row; a failing check counts as a row.
bool member_live_or_unknown(Connection& conn, const char* sql, const std::string& id) {
  // Prepare, bind and step failures all answer true, because the answer decides a soft delete: an
  // unreadable member must keep its stay.
  auto st = conn.prepare(sql);
  if (!st) return true;
  if (!st->bind(1, id)) return true;
  auto has = st->step();
  return !has || *has;
}

// The folio batch relink's turn: held by the running batch, waited for by
// the next. Not the database lock, which each folio's transaction takes and
// releases, so that other saves go on between two folios.
struct RelinkTurns {
  // Guards `held` and `waiting`. It is locked just long enough to read or change them, not for the
  // length of a batch, so waiting() can answer while one runs.
  std::mutex mutex;
  std::condition_variable freed;
  bool held = false;
  int waiting = 0;
};

RelinkTurns& relink_turns() {
  // A function-local static is built once, on first use, even when two threads arrive together, so
  // all turns share one state.
  static RelinkTurns turns;
  return turns;
}

}  // namespace

FolioRelinkTurn::FolioRelinkTurn() {
  auto& t = relink_turns();
  std::unique_lock lock(t.mutex);
  ++t.waiting;
  // The predicate is tested under the mutex, before sleeping and after each wake-up. A turn that
  // arrives between the release and the wake-up may take `held` first, and the woken one then
  // sleeps again. When nothing is held the mutex is not let go, so waiting() does not see the
  // brief count of a turn that passes straight through.
  t.freed.wait(lock, [&] { return !t.held; });
  --t.waiting;
  t.held = true;
}

FolioRelinkTurn::~FolioRelinkTurn() {
  auto& t = relink_turns();
  {
    // The inner scope ends the lock before the notify, so the woken thread does not run straight
    // into a mutex still held here.
    std::lock_guard lock(t.mutex);
    t.held = false;
  }
  // One wake-up is enough, since a single waiter can take the turn; its own destructor wakes the
  // next.
  t.freed.notify_one();
}

int FolioRelinkTurn::waiting() {
  auto& t = relink_turns();
  std::lock_guard lock(t.mutex);
  return t.waiting;
}

Result<void> remove_invoice_from_stay(Connection& conn, std::string_view invoice_id, std::string_view stay_id) {
  auto stay = live_stay(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  if (!stay->related_invoice_ids) return {};
  std::vector<std::string> kept;
  // Drops every occurrence of the id. The list is written back even when the id was not in it.
  for (auto& id : split_id_list(stay->related_invoice_ids))
    if (id != invoice_id) kept.push_back(std::move(id));
  return write_invoice_list(conn, stay_id, kept);
}

Result<void> add_invoice_to_stay(Connection& conn, std::string_view invoice_id, std::string_view stay_id) {
  auto stay = live_stay(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  auto ids = split_id_list(stay->related_invoice_ids);
  // An id already listed is not added again, but the list is still rewritten: [A, B] plus A stays
  // [A, B], plus C becomes [A, B, C].
  if (std::find(ids.begin(), ids.end(), invoice_id) == ids.end()) ids.emplace_back(invoice_id);
  return write_invoice_list(conn, stay_id, ids);
}

std::unexpected<std::string> folio_not_found_error() { return ars::plain_failure("水单不存在"); }
std::unexpected<std::string> folio_id_empty_error() { return ars::plain_failure("水单ID为空"); }
std::unexpected<std::string> invoice_not_found_error() { return ars::plain_failure("发票不存在"); }
std::unexpected<std::string> invoice_id_empty_error() { return ars::plain_failure("发票ID为空"); }

namespace {

// Whether any listed invoice or folio is live (a failing check counts as live).
bool stay_has_live_member(Connection& conn, const std::optional<std::string>& invoices,
                          const std::optional<std::string>& folios) {
  // Stops at the first live member, invoices before folios. With nothing in either list no query
  // runs and the stay counts as having no live member.
  for (const auto& id : split_id_list(invoices))
    if (member_live_or_unknown(conn, "SELECT 1 FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL LIMIT 1",
                               id))
      return true;
  for (const auto& id : split_id_list(folios))
    if (member_live_or_unknown(conn, "SELECT 1 FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL LIMIT 1",
                               id))
      return true;
  return false;
}

}  // namespace

Result<std::int64_t> purge_orphan_stay_relations(Connection& conn) {
  struct Row {
    std::string id;
    std::optional<std::string> invoices, folios;
  };
  // The stays are read in full before any member is checked. A column that cannot be read ends the
  // purge with its error, before anything is deleted.
  auto rows = db::all_mapped_rows(
      conn, "SELECT stay_id, related_invoice_ids, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL",
      [](const Statement& st) -> Result<Row> {
        auto id = db::read_required_text(st, 0);
        if (!id) return std::unexpected(id.error());
        auto inv = db::read_optional_text(st, 1);
        if (!inv) return std::unexpected(inv.error());
        auto fol = db::read_optional_text(st, 2);
        if (!fol) return std::unexpected(fol.error());
        return Row{std::move(*id), std::move(*inv), std::move(*fol)};
      });
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> orphans;
  for (const auto& r : *rows)
    if (!stay_has_live_member(conn, r.invoices, r.folios)) orphans.push_back(r.id);
  // Returns before the statement is built, so the IN list below holds at least one placeholder.
  if (orphans.empty()) return 0;
  std::string sql = "UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id IN (";
  // One placeholder per orphan, the comma before all but the first: three orphans give "?,?,?".
  // Parameters count from 1, hence i + 1 in the binding loop.
  for (size_t i = 0; i < orphans.size(); ++i) sql += i ? ",?" : "?";
  sql += ") AND deleted_at IS NULL";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (size_t i = 0; i < orphans.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), orphans[i]); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return conn.changes();
}

Result<bool> purge_stay_if_orphan(Connection& conn, std::string_view stay_id) {
  auto stay = ars::get_hotel_stay_by_id(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  // False covers both a stay that was not found and one that still has a live member; the caller
  // cannot tell them apart.
  if (!*stay || stay_has_live_member(conn, (*stay)->related_invoice_ids, (*stay)->related_folio_ids)) return false;
  if (auto r = conn.execute("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = ?1 AND "
                            "deleted_at IS NULL",
                            stay_id);
      !r)
    return std::unexpected(r.error());
  // Reports what the UPDATE really changed, so a stay it did not match gives false.
  return conn.changes() > 0;
}

Result<std::int64_t> cleanup_orphan_hotel_stays() {
  return ars::run_store_operation("清理孤儿住宿记录失败: ",
                                  [](Connection& conn) { return purge_orphan_stay_relations(conn); });
}

Result<std::pair<std::int64_t, std::int64_t>> relink_all_hotel_folios() {
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  // Two batches at once would relink every folio twice, each holding the
  // other's saves back; the second starts from what the first left.
  FolioRelinkTurn turn;
  auto ids = ars::run_store_operation("枚举水单失败: ", [](Connection& conn) -> Result<std::vector<std::string>> {
    auto st = conn.prepare("SELECT folio_id FROM hotel_folios WHERE deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    while (true) {
      auto has = st->step();
      if (!has || !*has) break;
      // An id not stored as text is left out of the batch and appears in neither count.
      if (st->column_type(0) == SQLITE_TEXT) out.push_back(st->column_text_or_empty(0));
    }
    return out;
  });
  if (!ids) return std::unexpected(ids.error());
  auto log = [](logger::Level l, const std::string& m) {
    logger::log_lazy(l, [&] { return "[酒店水单批量重链] " + m; });
  };
  std::int64_t ok = 0, failed = 0;
  for (const auto& id : *ids) {
    Result<std::optional<HotelFolio>> folio;
    {
      // The guard lives just for this read. Linking below takes the database lock for its own
      // transaction, so it must be free by then.
      auto guard = manager->connection().lock();
      if (guard.was_poisoned()) return std::unexpected(std::string(ars::kPoisonedLockError));
      folio = get_hotel_folio_by_id(*guard, id);
    }
    if (!folio) {
      log(logger::Level::Error, fmt::format("读取水单失败 folio_id={}: {}", id, folio.error()));
      ++failed;
      continue;
    }
    // Deleted since the ids were listed: counted neither way. Ten listed, one deleted meanwhile
    // and two failing give (7, 2).
    if (!*folio) continue;
    if (auto r = ars::link_folio_to_stay_in_transaction(id, **folio); !r) {
      log(logger::Level::Error, fmt::format("关联失败 folio_id={}: {}", id, r.error()));
      ++failed;
    } else {
      ++ok;
    }
  }
  log(logger::Level::Info, fmt::format("完成: 成功={} 失败={}", ok, failed));
  return std::pair{ok, failed};
}

Result<std::pair<std::int64_t, std::int64_t>> relink_all_hotel_invoices() {
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  std::vector<std::string> ids;
  {
    // The statement is declared after the guard and so destroyed before it, which finishes the
    // listing while the lock is still held. Unlike a single invoice's failure later on, an error
    // in this listing ends the run.
    auto guard = manager->connection().lock();
    if (guard.was_poisoned()) return std::unexpected(std::string(ars::kPoisonedLockError));
    auto st = guard->prepare("SELECT invoice_id FROM hotel_invoices WHERE deleted_at IS NULL ORDER BY created_at ASC");
    if (!st) return std::unexpected("枚举酒店发票失败: " + st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected("枚举酒店发票失败: " + has.error());
      if (!*has) break;
      auto id = db::read_required_text(*st, 0);
      if (!id) return std::unexpected("枚举酒店发票失败: " + id.error());
      ids.push_back(std::move(*id));
    }
  }
  auto log = [](logger::Level l, const std::string& m) {
    logger::log_lazy(l, [&] { return "[酒店发票批量重链] " + m; });
  };
  std::int64_t ok = 0, failed = 0;
  for (const auto& id : ids) {
    Result<std::optional<HotelInvoice>> invoice;
    {
      auto guard = manager->connection().lock();
      if (guard.was_poisoned()) return std::unexpected(std::string(ars::kPoisonedLockError));
      invoice = get_hotel_invoice_by_id(*guard, id);
      // Counted as failed, and the batch goes on; `continue` leaves the scope and so releases the
      // lock too.
      if (!invoice) {
        log(logger::Level::Error, fmt::format("读取发票失败 invoice_id={}: {}", id, invoice.error()));
        ++failed;
        continue;
      }
    }
    if (!*invoice) continue;
    if (auto r = link_hotel_invoice_to_stay(id, **invoice); !r) {
      log(logger::Level::Error, fmt::format("关联失败 invoice_id={}: {}", id, r.error()));
      ++failed;
    } else {
      ++ok;
    }
  }
  log(logger::Level::Info, fmt::format("完成: 成功={} 失败={}", ok, failed));
  return std::pair{ok, failed};
}

Result<std::int64_t> dedupe_stay_invoices(Connection& conn) {
  std::map<std::string, std::vector<std::string>> holders;  // invoice id -> stay ids
  {
    auto st = conn.prepare("SELECT stay_id, related_invoice_ids FROM hotel_stays WHERE deleted_at IS NULL "
                           "AND related_invoice_ids IS NOT NULL AND related_invoice_ids != ''");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
      std::string stay_id = st->column_text_or_empty(0);
      for (auto& id : split_id_list(st->column_text(1))) holders[id].push_back(stay_id);
    }
  }
  std::int64_t updates = 0;
  for (const auto& [invoice_id, stays] : holders) {
    if (stays.size() < 2) continue;
    auto st = conn.prepare("SELECT hi.invoice_id, hi.invoice_date, hi.seller_name, hi.total_amount, "
                           "hi.ticket_record_id FROM hotel_invoices hi WHERE hi.invoice_id = ?1");
    // An invoice whose row cannot be read stays in all its stays: without its date and seller
    // there is nothing to choose by.
    if (!st || !st->bind(1, invoice_id)) continue;
    auto has = st->step();
    if (!has || !*has) continue;
    auto date_col = db::read_optional_text(*st, 1);
    auto seller = db::read_optional_text(*st, 2);
    if (!date_col || !seller) continue;
    std::string date;
    // Brings the date to the dashed form of the stay dates, as they are compared as text:
    // "2024年05月03日" becomes "2024-05-03". The erase takes 3 bytes, the length of "日" in UTF-8.
    if (*date_col) {
      date = **date_col;
      if (date.find("年") != std::string::npos || date.find("月") != std::string::npos ||
          date.find("日") != std::string::npos) {
        for (std::string_view from : {"年", "月"})
          for (auto p = date.find(from); p != std::string::npos; p = date.find(from)) date.replace(p, from.size(), "-");
        for (auto p = date.find("日"); p != std::string::npos; p = date.find("日")) date.erase(p, 3);
      } else if (date.size() >= 10) {
        // Cuts off a time of day. Left on, "2024-05-03 12:00" would sort after a stay's end of
        // "2024-05-03" and count as outside it.
        date = std::string(util::text::substr_chars(date, 0, 10));
      }
    }
    std::string seller_hotel = *seller ? city_mapping::normalize_hotel_name(**seller) : std::string();
    // Below the lowest score, so that even a stay scoring 0 is taken; it stays -1 when none of the
    // stays could be read.
    int best = -1;
    std::string keep;
    for (const auto& stay_id : stays) {
      auto s = ars::get_hotel_stay_by_id(conn, stay_id);
      if (!s || !*s) continue;
      // For an invoice of 2024-05-03, a stay from 05-03 to 05-05 scores 15 and one from 05-01 to
      // 05-04 scores 10. A matching hotel name adds 3, so 13 still loses to 15: the name decides
      // between stays whose dates fit equally well. A missing date on either side leaves the name
      // alone to count.
      int score = 0;
      std::string start = (*s)->stay_start_date.value_or(""), end = (*s)->stay_end_date.value_or("");
      if (!date.empty() && !start.empty() && !end.empty()) {
        if (date < start)
          score = 0;
        else if (date <= end)
          score = date == start ? 15 : 10;
        else
          score = date == start ? 5 : 0;
      }
      if (*seller && (*s)->hotel_name_cn && hotel_names_match(seller_hotel, *(*s)->hotel_name_cn)) score += 3;
      // Strictly greater, so on a tie the stay met first keeps the invoice.
      if (score > best) {
        best = score;
        keep = stay_id;
      }
    }
    if (best < 0) continue;
    for (const auto& stay_id : stays) {
      if (stay_id == keep) continue;
      // Read again rather than kept from the scoring or the first query: an earlier invoice's pass
      // may have rewritten this stay's list, and writing back an older copy would restore the ids
      // taken out then.
      auto s = ars::get_hotel_stay_by_id(conn, stay_id);
      if (!s || !*s) continue;
      std::vector<std::string> kept;
      for (auto& id : split_id_list((*s)->related_invoice_ids))
        if (id != invoice_id) kept.push_back(std::move(id));
      // The folio list is passed back as just read, so that only the invoices change. A failure
      // returns at once, leaving the rewrites already made to the caller's transaction.
      auto r = update_relations(conn, stay_id, join_id_list(kept), (*s)->related_folio_ids);
      if (!r) return std::unexpected(r.error());
      // Counts rewritten stays, not invoices: one invoice listed by three readable stays adds 2.
      ++updates;
    }
  }
  return updates;
}

}  // namespace kvr::hotel_stay
