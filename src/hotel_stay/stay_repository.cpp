/*
 * Keeps rows of hotel_stays, above all the two comma-separated member lists that tie a stay to its
 * invoices and folios. Changing one folio's membership goes read, split, edit, join, write: the
 * list is replaced as a whole, so the caller's transaction has to hold the read and the write
 * together. Database errors come back as text in the unexpected value, in some functions behind a
 * Chinese prefix that names the failed step. The UPDATE statements match on stay_id alone, so any
 * check that the stay is live has to happen before them.
 */
#include "hotel_stay/stay_repository.h"

#include "city_mapping/hotel_name.h"
#include "hotel_stay/member_lists.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/text.h"
#include "archive_record_service/store_operation.h"

#include <fmt/format.h>

#include <cstdio>

namespace kvr::hotel_stay {

namespace {

constexpr std::string_view kNoRows = "Query returned no rows";

using ListPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Reads without a deleted_at test, so a soft-deleted stay is found too. A missing row is an error
// (kNoRows), whereas a NULL list is an absent half of the pair; callers can tell the two apart.
Result<ListPair> read_lists(Connection& conn, std::string_view stay_id) {
  auto st = conn.prepare("SELECT related_invoice_ids, related_folio_ids FROM hotel_stays WHERE stay_id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, stay_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(std::string(kNoRows));
  return ListPair{st->column_text(0), st->column_text(1)};
}

// Turns "no live stay" into an error as well, so that callers have one check to make before they
// edit a list. The result is an optional inside a Result, hence the double dereference.
Result<HotelStay> live_stay_or_missing(Connection& conn, std::string_view stay_id) {
  auto stay = archive_record_service::get_hotel_stay_by_id(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  if (!*stay) return archive_record_service::plain_failure("住宿不存在");
  return std::move(**stay);
}

// An empty vector joins to an absent value, so the column becomes NULL and not an empty text. The
// statement doesn't test deleted_at; both callers have gone through live_stay_or_missing first.
Result<void> write_folio_list(Connection& conn, std::string_view stay_id, const std::vector<std::string>& ids) {
  return conn.execute("UPDATE hotel_stays SET related_folio_ids = ? WHERE stay_id = ?", join_id_list(ids),
                      stay_id);
}

}  // namespace

Result<std::string> create_hotel_stay(Connection& conn, const HotelStay& stay) {
  // Made before the insert, so the id can be returned without reading the row back.
  std::string id = archive_record_service::new_record_id();
  auto r = conn.execute(
      "INSERT INTO hotel_stays ( stay_id, city_name, hotel_name_cn, stay_start_date, stay_end_date, "
      "related_invoice_ids, related_folio_ids ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, stay.city_name, stay.hotel_name_cn, stay.stay_start_date, stay.stay_end_date, stay.related_invoice_ids,
      stay.related_folio_ids);
  if (!r) return std::unexpected(r.error());
  return id;
}

Result<int> update_relations(Connection& conn, std::string_view stay_id,
                             const std::optional<std::string>& invoice_ids,
                             const std::optional<std::string>& folio_ids) {
  // Also serves as the existence check: an UPDATE for an unknown id would succeed with zero rows,
  // so without this read the caller would get 0 instead of an error.
  auto before = read_lists(conn, stay_id);
  if (!before) return std::unexpected(before.error());
  auto w = conn.execute("UPDATE hotel_stays SET related_invoice_ids = ?1, related_folio_ids = ?2 WHERE stay_id = ?3",
                        invoice_ids, folio_ids, stay_id);
  if (!w) return std::unexpected(w.error());
  // Taken straight after the UPDATE, because a further write on this connection would replace the
  // count. SQLite counts matched rows, so writing the values already stored still counts as a
  // change.
  int changed = conn.changes();
  // The second read feeds the log line, yet its failure fails the whole call although the UPDATE
  // has already run; the caller's rollback is what undoes it then.
  auto after = read_lists(conn, stay_id);
  if (!after) return std::unexpected(after.error());
  std::fputs(fmt::format("[REPO-DEBUG] update_relations: stay_id={}, rows_updated={}, before=({}, {}), after=({}, {})\n",
                         stay_id, changed, debug_optional_text(before->first), debug_optional_text(before->second),
                         debug_optional_text(after->first), debug_optional_text(after->second))
                 .c_str(),
             stderr);
  return changed;
}

Result<std::vector<std::string>> find_stay_ids_by_invoice_id(Connection& conn, std::string_view invoice_id) {
  // A NULL list never passes the test. Where LIKE may take another list for
  // the id, every single-id list is tested too.
  static const std::string kSql = live_stays_whose_list_passes(
      MemberList::invoices, "stay_id", "',' || related_invoice_ids || ',' LIKE '%,' || ?1 || ',%'");
  auto st = conn.prepare(kSql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(invoice_id, like_may_take_another_list(invoice_id) ? 1 : 0); !b)
    return std::unexpected(b.error());
  std::vector<std::string> ids;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    if (auto id = st->column_text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<void> set_stay_hotel_name_and_city(Connection& conn, std::string_view stay_id, std::string_view hotel_name,
                                          std::string_view city) {
  // Trimming serves this test alone; a name that passes is stored just as it was given, with any
  // outer blanks.
  if (util::text::trim(hotel_name).empty()) return {};
  auto r = conn.execute(
      "UPDATE hotel_stays SET hotel_name_cn = ?1, city_name = CASE WHEN ?2 != '' THEN ?2 ELSE city_name END "
      "WHERE stay_id = ?3",
      hotel_name, city, stay_id);
  if (!r) return std::unexpected(fmt::format("更新住宿酒店/城市失败: {}", r.error()));
  return {};
}

Result<void> remove_folio_from_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id) {
  auto stay = live_stay_or_missing(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  // A NULL list has no members, so there is nothing to remove and no write.
  if (!stay->related_folio_ids) return {};
  std::vector<std::string> kept;
  // Comparing every piece drops duplicates of the folio too: "F1,F2,F1" without F1 becomes "F2",
  // and "F1" without F1 leaves nothing, which is stored as NULL. A folio that isn't in the list
  // leaves the members as they were.
  for (auto& id : split_id_list(stay->related_folio_ids))
    if (id != folio_id) kept.push_back(std::move(id));
  return write_folio_list(conn, stay_id, kept);
}

Result<void> add_folio_to_stay(Connection& conn, std::string_view folio_id, std::string_view stay_id) {
  auto stay = live_stay_or_missing(conn, stay_id);
  if (!stay) return std::unexpected(stay.error());
  // A NULL list splits into no pieces, so the first folio added becomes the whole list. With "F1"
  // stored, adding F2 writes "F1,F2"; adding F1 again writes "F1".
  auto ids = split_id_list(stay->related_folio_ids);
  bool present = false;
  for (const auto& id : ids) present = present || id == folio_id;
  if (!present) ids.emplace_back(folio_id);
  return write_folio_list(conn, stay_id, ids);
}

Result<void> backfill_stay_hotel_name_from_folios(Connection& conn, std::string_view stay_id) {
  auto found = archive_record_service::get_hotel_stay_by_id(conn, stay_id);
  if (!found) return std::unexpected(fmt::format("查询住宿失败: {}", found.error()));
  if (!*found) return std::unexpected(fmt::format("住宿不存在: {}", stay_id));
  const HotelStay& stay = **found;
  // A specific name ends the call before any folio is read, so repeated calls don't overwrite a
  // name once it is usable.
  if (!city_mapping::is_generic_hotel_name(stay.hotel_name_cn)) return {};
  // The order of the list decides: the first folio with a usable name wins and later ones are not
  // read. A failed query ends the search instead of moving on to the next folio.
  for (const auto& folio_id : split_id_list(stay.related_folio_ids)) {
    auto name = conn.query_text("SELECT hotel_name FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL",
                                folio_id);
    if (!name) return std::unexpected(fmt::format("查询水单酒店名失败: {}", name.error()));
    if (!*name || util::text::trim(**name).empty()) continue;
    std::string normalized = city_mapping::normalize_hotel_name(**name);
    // Checked again after normalising, since a folio can itself carry a generic name; storing that
    // would leave the stay no better named and would stop the search too early.
    if (city_mapping::is_generic_hotel_name(normalized)) continue;
    auto w = conn.execute("UPDATE hotel_stays SET hotel_name_cn = ?1 WHERE stay_id = ?2", normalized, stay_id);
    if (!w) return std::unexpected(fmt::format("回填住宿酒店名失败: {}", w.error()));
    logger::info(fmt::format("[住宿主档] 已从水单回填酒店名: stay_id={}, hotel_name_cn={}", stay_id, normalized));
    return {};
  }
  // No folio had a usable name: the stay keeps its generic one, and this still counts as success.
  return {};
}

Result<std::optional<HotelFolio>> get_hotel_folio_by_id(Connection& conn, std::string_view folio_id) {
  auto st = conn.prepare("SELECT * FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, folio_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // No live row is a normal answer, an empty optional; the error side is kept for failed reads and
  // for rows that can't be mapped.
  if (!*has) return std::optional<HotelFolio>{};
  auto folio = db::map_hotel_folio_row(*st);
  if (!folio) return std::unexpected(folio.error());
  return std::optional<HotelFolio>(std::move(*folio));
}

Result<std::optional<HotelInvoice>> get_hotel_invoice_by_id(Connection& conn, std::string_view invoice_id) {
  auto st = conn.prepare("SELECT * FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, invoice_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // Same three outcomes as for a folio: an error, an empty optional for a missing or soft-deleted
  // invoice, or the record.
  if (!*has) return std::optional<HotelInvoice>{};
  auto inv = db::map_invoice_row(*st);
  if (!inv) return std::unexpected(inv.error());
  return std::optional<HotelInvoice>(std::move(*inv));
}

// The row and its member lists stay in the table. Deleting a stay twice moves deleted_at to the
// later time, and an unknown id succeeds without a change. SQLite's datetime('now') is in UTC.
Result<void> soft_delete_stay(Connection& conn, std::string_view stay_id) {
  return conn.execute("UPDATE hotel_stays SET deleted_at = datetime('now') WHERE stay_id = ?1", stay_id);
}

}  // namespace kvr::hotel_stay
