/*
 * Builds the stay overview: each listed stay with its invoices, folios and their tickets, followed
 * by one extra entry for documents that no live stay refers to. read_stays first collects the
 * stays and the ids linked to them; the details are then fetched in many short store operations
 * instead of one long one. A document that can't be read, or whose tickets can't be found, is left
 * out, while a failure in a main query or in the duplicate count ends the whole call with an
 * error. The to_json functions turn the result into its output form.
 */
#include "ticket_store/hotel_stay_list.h"

#include "archive_record_service/store_operation.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "ticket_store/hotel_invoice_store.h"
#include "ticket_store/readers.h"

#include <set>

namespace kvr::ticket_store {

namespace {

using archive_record_service::run_store_operation;
using util::sqlite::Connection;
// The two sets cover more stays than the vector does. With a limit of 20 and 35 live stays, 20 are
// listed but links come from all 35; otherwise documents of the other 15 would show up as
// unlinked.
struct StaysAndLinks {
  std::vector<HotelStay> stays;
  std::set<std::string> linked_invoices;
  std::set<std::string> linked_folios;
};

// The listed stays, and the members of every live stay (listed or not).
Result<StaysAndLinks> read_stays(Connection& conn, std::int64_t limit) {
  // Both queries run on the same connection within one store operation, so stays and links are
  // read together.
  StaysAndLinks out;
  auto st = conn.prepare(
      "SELECT * FROM hotel_stays WHERE deleted_at IS NULL ORDER BY stay_end_date DESC, stay_start_date DESC "
      "LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  // SQLite treats a negative LIMIT as no limit, and 0 lists no stays while the links are still
  // collected.
  if (auto b = st->bind(1, limit); !b) return std::unexpected(b.error());
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto s = archive_record_service::map_hotel_stay_row(*st);
    if (!s) return std::unexpected(s.error());
    out.stays.push_back(std::move(*s));
  }
  auto all = conn.prepare("SELECT related_invoice_ids, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL");
  if (!all) return std::unexpected(all.error());
  while (true) {
    auto has = all->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // The ids are stored as a list in one text column and have to be split before they can be
    // compared with single ids. The sets absorb an id that several stays mention.
    for (auto& id : hotel_stay::split_id_list(all->column_text(0))) out.linked_invoices.insert(std::move(id));
    for (auto& id : hotel_stay::split_id_list(all->column_text(1))) out.linked_folios.insert(std::move(id));
  }
  return out;
}

// One short transaction; a failure or an absent manager reads as "nothing".
template <class Body>
auto quietly(Body&& body) {
  // The empty prefix adds no wording, since callers drop the error text. The result still says
  // whether the read failed; treating that as "nothing" happens where it is checked.
  return run_store_operation("", std::forward<Body>(body));
}

std::optional<std::vector<ArchiveTicket>> tickets_of(const std::string& ticket_record_id) {
  // An empty id can't lead to a ticket, so no store operation is started for it.
  if (ticket_record_id.empty()) return std::nullopt;
  auto t = quietly([&](Connection& c) { return archive_record_service::get_archive_ticket_by_record_id(c, ticket_record_id); });
  if (!t) return std::nullopt;
  return std::move(*t);
}

void add_invoice(const HotelInvoice& inv, std::vector<StayInvoiceItem>& items, std::vector<ArchiveTicket>& tickets) {
  auto found = tickets_of(inv.ticket_record_id);
  // Without tickets the invoice doesn't appear at all, because each item pairs a ticket with the
  // invoice. A record with two tickets gives two items holding the same invoice, and both tickets
  // also go into the flat list.
  if (!found) return;
  for (const auto& t : *found) items.push_back(StayInvoiceItem{t, inv});
  tickets.insert(tickets.end(), found->begin(), found->end());
}

void add_folio(const HotelFolio& f, std::vector<StayFolioItem>& items, std::vector<ArchiveTicket>& tickets) {
  // Works as add_invoice does, including leaving out a folio whose tickets can't be read.
  auto found = tickets_of(f.ticket_record_id);
  if (!found) return;
  for (const auto& t : *found) items.push_back(StayFolioItem{t, f});
  tickets.insert(tickets.end(), found->begin(), found->end());
}

// Soft-deleted rows equal to the folio in its seven identifying values and
// created no earlier than it.
Result<FolioDedupInfo> count_removed_duplicates(Connection& conn, const HotelFolio& f) {
  // Stays empty if the creation time can't be read. Any text compares as >= an empty string, so
  // the time condition then excludes no row that has a text created_at.
  std::string created;
  if (auto c = conn.query_text("SELECT created_at FROM hotel_folios WHERE folio_id = ?1", f.folio_id.value_or(""));
      c && *c)
    created = **c;
  // The left joins keep a removed folio whose ticket or mail no longer exists; its email_uid is
  // then NULL. In SQL, = never matches NULL, so a row with NULL in one of the seven compared
  // columns is not counted.
  auto st = conn.prepare(
      "SELECT hf.ticket_record_id, ae.email_uid FROM hotel_folios hf "
      "LEFT JOIN archive_tickets at ON hf.ticket_record_id = at.ticket_record_id "
      "LEFT JOIN archive_emails ae ON at.email_record_id = ae.email_record_id "
      "WHERE hf.hotel_name = ?1 AND hf.guest_name = ?2 AND hf.room_number = ?3 AND hf.check_in_date = ?4 "
      "AND hf.check_out_date = ?5 AND hf.folio_number = ?6 AND hf.total_amount = ?7 "
      "AND hf.deleted_at IS NOT NULL AND hf.created_at >= ?8");
  if (!st) return std::unexpected(st.error());
  auto v = [](const std::optional<std::string>& s) { return s.value_or(""); };
  // The arguments must stay in the order of ?1 to ?8. Absent values are bound as empty text.
  if (auto b = st->bind_all(v(f.hotel_name), v(f.guest_name), v(f.room_number), v(f.check_in_date),
                            v(f.check_out_date), v(f.folio_number), v(f.total_amount), created);
      !b)
    return std::unexpected(b.error());
  FolioDedupInfo info;
  std::set<std::string> uids;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // Rows with unexpected column types are skipped rather than failing the count. A NULL uid is
    // accepted, as it means the mail is unknown.
    if (st->column_type(0) != SQLITE_TEXT) continue;
    int uid_type = st->column_type(1);
    if (uid_type != SQLITE_TEXT && uid_type != SQLITE_NULL) continue;
    ++info.removed_count;
    // Each accepted row raises the count, but a uid counts once: rows with uids "a", "a" and NULL
    // give removed_count 3 and email_source_count 1.
    if (auto uid = st->column_text(1)) uids.insert(*uid);
  }
  info.email_source_count = uids.size();
  return info;
}

}  // namespace

std::expected<std::vector<HotelFolio>, std::string> list_live_hotel_folios() {
  // No prefix is added here, so a caller can put its own wording before the cause. One unreadable
  // row fails the whole list.
  return run_store_operation("", [](Connection& conn) -> Result<std::vector<HotelFolio>> {
    auto st = conn.prepare("SELECT hf.* FROM hotel_folios hf WHERE hf.deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<HotelFolio> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto f = db::map_hotel_folio_row(*st);
      if (!f) return std::unexpected(f.error());
      out.push_back(std::move(*f));
    }
    return out;
  });
}

std::expected<std::vector<HotelStayWithDetails>, std::string> list_hotel_stays_with_details(std::int64_t limit) {
  if (!db::database_manager()) return std::unexpected(std::string(archive_record_service::kDatabaseNotInitialized));
  auto read = run_store_operation("查询住宿列表失败: ", [&](Connection& c) { return read_stays(c, limit); });
  if (!read) return std::unexpected(read.error());

  std::vector<HotelStayWithDetails> list;
  for (const auto& stay : read->stays) {
    // A stay without an id could not be addressed by a reader of the list, so it is passed over.
    if (!stay.stay_id) continue;
    HotelStayWithDetails entry;
    entry.stay = stay;
    for (const auto& id : hotel_stay::split_id_list(stay.related_invoice_ids)) {
      auto inv = quietly([&](Connection& c) { return hotel_stay::get_hotel_invoice_by_id(c, id); });
      // Covers both a failed read and an id with no row; a stale id in the stay's list costs just
      // that one document.
      if (!inv || !*inv) continue;
      add_invoice(**inv, entry.invoices, entry.invoice_tickets);
    }
    std::map<std::string, FolioDedupInfo> dedup;
    for (const auto& id : hotel_stay::split_id_list(stay.related_folio_ids)) {
      auto folio = quietly([&](Connection& c) { return hotel_stay::get_hotel_folio_by_id(c, id); });
      if (!folio || !*folio) continue;
      add_folio(**folio, entry.folios, entry.folio_tickets);
      auto counted = run_store_operation("查询重复水单数量失败: ",
                                         [&](Connection& c) { return count_removed_duplicates(c, **folio); });
      // Unlike the detail reads above, a failed count ends the whole call.
      if (!counted) return std::unexpected(counted.error());
      // Folios without removed duplicates get no entry, and if none has any, folio_dedup_info
      // stays unset and becomes null in the JSON.
      if (counted->removed_count > 0) dedup[id] = *counted;
    }
    if (!dedup.empty()) entry.folio_dedup_info = std::move(dedup);
    list.push_back(std::move(entry));
  }

  auto invoices = run_store_operation("查询未关联发票失败: ", [](Connection& conn) -> Result<std::vector<HotelInvoice>> {
    auto st = conn.prepare("SELECT hi.* FROM hotel_invoices hi WHERE hi.deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<HotelInvoice> out;
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto r = db::map_invoice_row(*st);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  });
  if (!invoices) return std::unexpected(invoices.error());
  auto folios = list_live_hotel_folios();
  if (!folios) {
    // The frame already put "数据库未初始化" unprefixed; a database error gets the step's wording.
    if (folios.error() == archive_record_service::kDatabaseNotInitialized) return std::unexpected(folios.error());
    return std::unexpected("查询未关联水单失败: " + folios.error());
  }

  HotelStayWithDetails unlinked;
  // A made-up stay carries the leftovers so that readers handle them like any other entry. Just
  // its id and name are set.
  unlinked.stay.stay_id = std::string(hotel_stay::kUncategorizedStayId);
  unlinked.stay.hotel_name_cn = std::string("未分类票据");
  // Compared with the links of all live stays, not merely the listed ones. Rows without an id
  // can't be matched against the sets and are skipped.
  for (const auto& inv : *invoices)
    if (inv.invoice_id && !read->linked_invoices.contains(*inv.invoice_id))
      add_invoice(inv, unlinked.invoices, unlinked.invoice_tickets);
  for (const auto& f : *folios)
    if (f.folio_id && !read->linked_folios.contains(*f.folio_id)) add_folio(f, unlinked.folios, unlinked.folio_tickets);
  // Judged by the items actually added, so leftovers without tickets don't produce an empty entry.
  // It comes last and is not counted in the limit: 20 stays can give 21 entries.
  if (!unlinked.invoices.empty() || !unlinked.folios.empty()) list.push_back(std::move(unlinked));
  return list;
}

nlohmann::ordered_json to_json(const HotelStayWithDetails& e) {
  using json = nlohmann::ordered_json;
  json j;
  j["stay"] = archive_record_service::to_json(e.stay);
  // Starting from an explicit array makes an empty list come out as [] and not null; the same
  // holds for the other three lists.
  j["invoice_tickets"] = json::array();
  for (const auto& t : e.invoice_tickets) j["invoice_tickets"].push_back(archive_record_service::to_json(t));
  j["folio_tickets"] = json::array();
  for (const auto& t : e.folio_tickets) j["folio_tickets"].push_back(archive_record_service::to_json(t));
  j["invoices"] = json::array();
  for (const auto& item : e.invoices)
    j["invoices"].push_back(json{{"ticket", archive_record_service::to_json(item.ticket)},
                                 {"invoice", item.invoice ? to_json(*item.invoice) : json()}});
  j["folios"] = json::array();
  for (const auto& item : e.folios)
    j["folios"].push_back(json{{"ticket", archive_record_service::to_json(item.ticket)},
                               {"folio", item.folio ? to_json(*item.folio) : json()}});
  if (e.folio_dedup_info) {
    // Keyed by folio id, so a reader can look up the counts for a folio in the list above.
    json d = json::object();
    for (const auto& [id, info] : *e.folio_dedup_info)
      d[id] = json{{"removed_count", info.removed_count}, {"email_source_count", info.email_source_count}};
    j["folio_dedup_info"] = std::move(d);
  } else {
    j["folio_dedup_info"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json to_json(const std::vector<HotelStayWithDetails>& list) {
  // An empty list also gives [], because the array is created before anything is added.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : list) arr.push_back(to_json(e));
  return arr;
}

}  // namespace kvr::ticket_store
