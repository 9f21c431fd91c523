/*
 * Soft-deletes a run with all that hangs on it: its server parts, mails, tickets and the typed
 * documents of those tickets. soft_delete_archive_record_cascade sets the order; it reads the ids
 * of each level while the rows are still live, because the SELECTs that lead downwards skip
 * deleted ones. Hotel stays and ride-hailing trips can span several tickets, so they are not
 * deleted with a ticket but checked afterwards for members that are still live. Rows are stamped
 * with deleted_at, except the trip links, which are really removed. No function here begins or
 * commits a transaction, so undoing a cascade that fails halfway is up to the caller.
 */
#include "archive_record_service/archive_soft_delete.h"

#include "archive_record_service/ticket_copies.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/ticket_readers.h"
#include "db/rows_ride_hailing_links.h"
#include "hotel_stay/stay_repository.h"

#include <algorithm>

namespace kvr::archive_record_service {

namespace {

// An id without any row fails this test just like one whose row is deleted, so both drop out of a
// stay's list.
constexpr const char* kLiveHotelInvoice =
    "SELECT 1 FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL LIMIT 1";
constexpr const char* kLiveHotelFolio = "SELECT 1 FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL LIMIT 1";

// Statement text with one "?" per id between `head` and `tail`; ids are bound, never spliced.
std::string in_list_sql(std::string_view head, std::size_t n, std::string_view tail) {
  std::string sql(head);
  // Three ids give "?,?,?". `head` has to end with the opening bracket and `tail` to start with
  // the closing one.
  for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  sql += tail;
  return sql;
}

// The ids take the parameters from 1 upwards, so `head` and `tail` must not contain parameters of
// their own.
RowResult<util::sqlite::Statement> prepare_in(Connection& conn, std::string_view head,
                                              const std::vector<std::string>& ids, std::string_view tail) {
  auto st = conn.prepare(in_list_sql(head, ids.size(), tail));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), ids[i]); !b) return std::unexpected(b.error());
  return st;
}

// Id lists go to SQLite in pieces of this many: a run can hold more mails
// than a statement may have parameters (32,766).
constexpr std::size_t kIdChunk = 500;

// The ids [from, from + kIdChunk) of `ids`.
std::vector<std::string> id_chunk(const std::vector<std::string>& ids, std::size_t from) {
  // 1,200 ids make the pieces [0, 500), [500, 1000) and [1000, 1200); min keeps the last one
  // inside the list.
  const std::size_t to = std::min(ids.size(), from + kIdChunk);
  return std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                  ids.begin() + static_cast<std::ptrdiff_t>(to));
}

// Runs an UPDATE over an id list; 0 without running it for an empty list.
RowResult<std::uint64_t> update_in(Connection& conn, std::string_view head, const std::vector<std::string>& ids,
                                   std::string_view tail) {
  // Adds up the rows of all pieces. An error in a later piece is answered without undoing the
  // earlier ones. An id listed twice is counted once where `tail` asks for deleted_at IS NULL,
  // since the second piece no longer finds the row live.
  std::uint64_t changed = 0;
  for (std::size_t from = 0; from < ids.size(); from += kIdChunk) {
    auto st = prepare_in(conn, head, id_chunk(ids, from), tail);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // changes() tells about the latest statement only, so it is read before the next piece runs.
    changed += static_cast<std::uint64_t>(conn.changes());
  }
  return changed;
}

// The first column of every row as text.
RowResult<std::vector<std::string>> read_ids(util::sqlite::Statement& st) {
  // One unreadable value fails the whole read; a partial list is not answered, because the cascade
  // would then miss rows.
  std::vector<std::string> out;
  for (;;) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto id = db::read_required_text(st, 0);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
}

RowResult<std::vector<std::string>> select_in(Connection& conn, std::string_view head,
                                              const std::vector<std::string>& ids, std::string_view tail) {
  // The rows come piece by piece, so there is no order across the whole result. An empty id list
  // answers an empty one without a query.
  std::vector<std::string> out;
  for (std::size_t from = 0; from < ids.size(); from += kIdChunk) {
    auto st = prepare_in(conn, head, id_chunk(ids, from), tail);
    if (!st) return std::unexpected(st.error());
    auto part = read_ids(*st);
    if (!part) return std::unexpected(part.error());
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  return out;
}

// Soft-deletes the live hotel invoice and folio of each ticket; answers H.
RowResult<std::vector<std::string>> soft_delete_hotel_documents(Connection& conn,
                                                                const std::vector<std::string>& tickets,
                                                                ArchiveSoftDeleteCounts& counts) {
  // Invoice and folio ids share one list, as repair_stays_of looks for each id in both member
  // columns.
  std::vector<std::string> removed;
  // Before a document is deleted, its read must have worked, a row must have been found and that
  // row must have an id. A failed write, unlike a failed read, ends the cascade. A ticket with
  // both documents adds one to each of the two counters.
  for (const auto& t : tickets) {
    // A ticket whose typed row cannot be read keeps it; the cascade goes on.
    if (auto inv = load_hotel_invoice_by_ticket_record_id(conn, t); inv && *inv && (*inv)->invoice_id) {
      if (auto r = soft_delete_hotel_invoice(conn, *(*inv)->invoice_id); !r) return std::unexpected(r.error());
      ++counts.hotel_invoices;
      removed.push_back(*(*inv)->invoice_id);
    }
    if (auto folio = load_hotel_folio_by_ticket_record_id(conn, t); folio && *folio && (*folio)->folio_id) {
      if (auto r = conn.execute("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = ?1",
                                *(*folio)->folio_id);
          !r)
        return std::unexpected(r.error());
      ++counts.hotel_folios;
      removed.push_back(*(*folio)->folio_id);
    }
  }
  return removed;
}

// The condition keeps the first deletion time of a stay that is already deleted.
RowResult<void> soft_delete_stay(Connection& conn, const std::string& stay_id) {
  return conn.execute("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = ?1 AND deleted_at IS NULL",
                      stay_id);
}

// Rewrites the stays that listed a removed document to their live members, or
// soft-deletes them; answers how many distinct stays were found.
RowResult<std::uint64_t> repair_stays_of(Connection& conn, const std::vector<std::string>& removed) {
  std::vector<std::string> stays;
  for (const auto& id : removed) {
    // LIKE finds the id anywhere in the stored list text, so a stay can also turn up because a
    // longer id contains this one. Such a stay is counted and rewritten to the live members it
    // has.
    auto st = conn.prepare(
        "SELECT stay_id FROM hotel_stays WHERE deleted_at IS NULL AND "
        "(related_invoice_ids LIKE ?1 OR related_folio_ids LIKE ?1)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, "%" + id + "%"); !b) return std::unexpected(b.error());
    auto found = read_ids(*st);
    if (!found) return std::unexpected(found.error());
    stays.insert(stays.end(), found->begin(), found->end());
  }
  // A stay that listed two removed documents was found twice. unique drops only equal neighbours,
  // hence the sort: B, A, B becomes A, B, B and then A, B, which counts as two.
  std::sort(stays.begin(), stays.end());
  stays.erase(std::unique(stays.begin(), stays.end()), stays.end());

  for (const auto& stay_id : stays) {
    auto stay = get_hotel_stay_by_id(conn, stay_id);
    // A stay that cannot be read or is gone is passed over without ending the cascade; it remains
    // in the answered count.
    if (!stay || !*stay) continue;
    // The members are checked against the database, not against `removed`, so the documents must
    // be deleted before this runs. Invoices a and b with b just deleted leave a; a member deleted
    // on an earlier occasion drops out as well.
    auto invoices = keep_live_hotel_invoice_ids(conn, split_id_list((*stay)->related_invoice_ids));
    auto folios = keep_live_hotel_folio_ids(conn, split_id_list((*stay)->related_folio_ids));
    // One live member on either side keeps the stay: with no invoice left but one folio, it is
    // rewritten, not deleted.
    if (invoices.empty() && folios.empty()) {
      if (auto r = soft_delete_stay(conn, stay_id); !r) return std::unexpected(r.error());
    } else if (auto r = hotel_stay::update_relations(conn, stay_id, join_id_list(invoices), join_id_list(folios)); !r) {
      return std::unexpected(r.error());
    }
  }
  return stays.size();
}

RowResult<void> sweep_stays(Connection& conn) {
  // Goes over every live stay, not just those of this run. collect_stays_without_live_members
  // reads the columns by position, so their order here is fixed.
  auto st =
      conn.prepare("SELECT stay_id, related_invoice_ids, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  auto empty = collect_stays_without_live_members(conn, *st);
  if (!empty) return std::unexpected(empty.error());
  // Releases the SELECT before the table it reads is written.
  st = {};
  auto r = update_in(conn, "UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id IN (", *empty,
                     ") AND deleted_at IS NULL");
  if (!r) return std::unexpected(r.error());
  return {};
}

RowResult<void> unlink_ride_hailing_documents(Connection& conn, const std::vector<std::string>& tickets,
                                              ArchiveSoftDeleteCounts& counts) {
  // The documents are stamped first, because the SELECTs further down pick those whose links must
  // go by deleted_at IS NOT NULL.
  auto inv =
      update_in(conn, "UPDATE ride_hailing_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN (",
                tickets, ") AND deleted_at IS NULL");
  if (!inv) return std::unexpected(inv.error());
  counts.ride_hailing_invoices = *inv;
  auto iti =
      update_in(conn, "UPDATE ride_hailing_itineraries SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN (",
                tickets, ") AND deleted_at IS NULL");
  if (!iti) return std::unexpected(iti.error());
  counts.ride_hailing_itineraries = *iti;

  // Every deleted document of these tickets, also those deleted earlier.
  auto invoice_ids = select_in(conn, "SELECT invoice_id FROM ride_hailing_invoices WHERE ticket_record_id IN (",
                               tickets, ") AND deleted_at IS NOT NULL");
  if (!invoice_ids) return std::unexpected(invoice_ids.error());
  auto itinerary_ids = select_in(conn, "SELECT itinerary_id FROM ride_hailing_itineraries WHERE ticket_record_id IN (",
                                 tickets, ") AND deleted_at IS NOT NULL");
  if (!itinerary_ids) return std::unexpected(itinerary_ids.error());
  // With one invoice deleted earlier and two deleted now, the counter says 2, but the links of all
  // three are removed.
  for (const auto& id : *invoice_ids)
    if (auto r = conn.execute("DELETE FROM trip_invoice_links WHERE invoice_id = ?1", id); !r) return r;
  for (const auto& id : *itinerary_ids)
    if (auto r = conn.execute("DELETE FROM trip_itinerary_links WHERE itinerary_id = ?1", id); !r) return r;
  return {};
}

RowResult<void> soft_delete_orphan_trips(Connection& conn) {
  // Covers every live trip, so one orphaned by something other than this run is deleted as well.
  auto st = conn.prepare("SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  auto orphans = db::collect_orphan_ride_hailing_trip_ids(conn, *st);
  // The SELECT is released before the UPDATE writes ride_hailing_trips; with no orphans update_in
  // runs nothing.
  st = {};
  auto r = update_in(conn, "UPDATE ride_hailing_trips SET deleted_at = CURRENT_TIMESTAMP WHERE trip_id IN (", orphans,
                     ") AND deleted_at IS NULL");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The ids are looked up in hotel_invoices alone, so the invoice and folio lists of a stay must not
// be mixed before this call.
std::vector<std::string> keep_live_hotel_invoice_ids(Connection& conn, const std::vector<std::string>& ids) {
  return keep_ids_with_row(conn, kLiveHotelInvoice, ids);
}

std::vector<std::string> keep_live_hotel_folio_ids(Connection& conn, const std::vector<std::string>& ids) {
  return keep_ids_with_row(conn, kLiveHotelFolio, ids);
}

// Expects a statement ready to step with stay_id, invoice ids and folio ids as columns 0, 1 and 2.
// It does more than collect: stays with a live member get their lists rewritten here, while those
// without are only answered, and deleting them is left to the caller.
RowResult<std::vector<std::string>> collect_stays_without_live_members(Connection& conn,
                                                                       util::sqlite::Statement& stays) {
  struct Row {
    std::string stay_id;
    std::string invoices, folios;
  };
  // All rows are read before any stay is rewritten.
  std::vector<Row> rows;
  for (;;) {
    auto has = stays.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // Checked before column_text(0) is dereferenced below. A stay without a text id could not be
    // addressed by an UPDATE, so the whole call fails.
    if (stays.column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error(stays, 0));
    // A NULL or unreadable list becomes an empty string, so it does not end the read of the other
    // stays.
    auto list = [&](int col) {
      auto v = db::read_optional_text(stays, col);
      return v && *v ? **v : std::string();
    };
    rows.push_back({*stays.column_text(0), list(1), list(2)});
  }
  std::vector<std::string> without_members;
  for (const auto& row : rows) {
    auto invoices = split_id_list(std::string_view(row.invoices));
    auto folios = split_id_list(std::string_view(row.folios));
    // A stay with both lists empty needs no lookup and goes straight to the answer.
    if (!invoices.empty() || !folios.empty()) {
      invoices = keep_live_hotel_invoice_ids(conn, invoices);
      folios = keep_live_hotel_folio_ids(conn, folios);
    }
    // Invoice a deleted and folio f live: the stay is rewritten to no invoices and f. With f
    // deleted too, its id is answered instead. The rewrite also runs when the lists have not
    // changed.
    if (invoices.empty() && folios.empty()) {
      without_members.push_back(row.stay_id);
      continue;
    }
    // A failed rewrite leaves that stay as it was; the sweep goes on.
    (void)hotel_stay::update_relations(conn, row.stay_id, join_id_list(invoices), join_id_list(folios));
  }
  return without_members;
}

// Counts only tickets that were live until now, so a second call with the same mails answers 0.
// Their typed rows are not touched here; the cascade handles them by ticket id.
RowResult<std::uint64_t> soft_delete_archive_tickets_by_emails(Connection& conn,
                                                               const std::vector<std::string>& email_record_ids) {
  return update_in(conn, "UPDATE archive_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE email_record_id IN (",
                   email_record_ids, ") AND deleted_at IS NULL");
}

// Once this has run, a SELECT of live mails by detail id finds none of them, so the mail ids must
// be collected beforehand.
RowResult<std::uint64_t> soft_delete_archive_emails_by_details(Connection& conn,
                                                               const std::vector<std::string>& detail_ids) {
  return update_in(conn, "UPDATE archive_emails SET deleted_at = CURRENT_TIMESTAMP WHERE detail_id IN (", detail_ids,
                   ") AND deleted_at IS NULL");
}

RowResult<std::uint64_t> soft_delete_archive_details_of_record(Connection& conn, std::string_view archive_id) {
  auto r = conn.execute(
      "UPDATE archive_details SET deleted_at = CURRENT_TIMESTAMP WHERE archive_id = ?1 AND deleted_at IS NULL",
      archive_id);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(conn.changes());
}

// Has no condition on deleted_at: a run deleted before gets a new deletion time and is counted as
// 1. An unknown id answers 0.
RowResult<std::uint64_t> soft_delete_archive_record_row(Connection& conn, std::string_view archive_id) {
  auto r = conn.execute("UPDATE archive_records SET deleted_at = CURRENT_TIMESTAMP WHERE archive_id = ?1", archive_id);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(conn.changes());
}

RowResult<ArchiveSoftDeleteCounts> soft_delete_archive_record_cascade(Connection& conn, std::string_view archive_id) {
  ArchiveSoftDeleteCounts counts;
  auto detail_st = conn.prepare("SELECT detail_id FROM archive_details WHERE archive_id = ?1 AND deleted_at IS NULL");
  if (!detail_st) return std::unexpected(detail_st.error());
  if (auto b = detail_st->bind(1, archive_id); !b) return std::unexpected(b.error());
  auto details = read_ids(*detail_st);
  if (!details) return std::unexpected(details.error());
  // Releases the statement on archive_details, which is updated further down.
  detail_st = {};

  auto emails = select_in(conn, "SELECT email_record_id FROM archive_emails WHERE detail_id IN (", *details,
                          ") AND deleted_at IS NULL");
  if (!emails) return std::unexpected(emails.error());
  // A ticket another mail holds a copy of passes to that mail, rows and
  // links with it, and goes on counting once.
  if (auto passed = hand_tickets_to_their_copies(conn, *emails); !passed) return std::unexpected(passed.error());
  // Read after the handing over, so a ticket that now belongs to another mail is not in the list
  // and keeps its typed rows. It must also come before the tickets are stamped, since it selects
  // live ones only.
  auto tickets = select_in(conn, "SELECT ticket_record_id FROM archive_tickets WHERE email_record_id IN (", *emails,
                           ") AND deleted_at IS NULL");
  if (!tickets) return std::unexpected(tickets.error());
  auto ticket_count = soft_delete_archive_tickets_by_emails(conn, *emails);
  if (!ticket_count) return std::unexpected(ticket_count.error());
  counts.tickets = *ticket_count;

  auto removed_hotel_documents = soft_delete_hotel_documents(conn, *tickets, counts);
  if (!removed_hotel_documents) return std::unexpected(removed_hotel_documents.error());

  auto email_count = soft_delete_archive_emails_by_details(conn, *details);
  if (!email_count) return std::unexpected(email_count.error());
  counts.emails = *email_count;
  auto detail_count = soft_delete_archive_details_of_record(conn, archive_id);
  if (!detail_count) return std::unexpected(detail_count.error());
  counts.details = *detail_count;

  // Needs the hotel documents to be deleted already. Its count is the one reported; the sweep
  // after it looks at all live stays and reports none.
  auto repaired = repair_stays_of(conn, *removed_hotel_documents);
  if (!repaired) return std::unexpected(repaired.error());
  counts.hotel_stays_repaired = *repaired;
  if (auto r = sweep_stays(conn); !r) return std::unexpected(r.error());

  if (auto r = unlink_ride_hailing_documents(conn, *tickets, counts); !r) return std::unexpected(r.error());
  // Runs after the links are removed, so the search sees the state this deletion leaves.
  if (auto r = soft_delete_orphan_trips(conn); !r) return std::unexpected(r.error());

  // The remaining typed rows are found by ticket id alone, so one list update for each table is
  // enough.
  auto trains = update_in(conn, "UPDATE train_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN (",
                          *tickets, ") AND deleted_at IS NULL");
  if (!trains) return std::unexpected(trains.error());
  counts.train_tickets = *trains;
  auto dining = update_in(conn, "UPDATE dining_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN (",
                          *tickets, ") AND deleted_at IS NULL");
  if (!dining) return std::unexpected(dining.error());
  counts.dining_invoices = *dining;
  // Flight rows go with their tickets too; left live they would still show in
  // lists, statistics and duplicate checks.
  auto flights = update_in(conn, "UPDATE flight_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id IN (",
                           *tickets, ") AND deleted_at IS NULL");
  if (!flights) return std::unexpected(flights.error());

  // The run's own row goes last. Its row count is not looked at, so an id that matches no run is
  // not an error here.
  if (auto r = soft_delete_archive_record_row(conn, archive_id); !r) return std::unexpected(r.error());
  return counts;
}

nlohmann::ordered_json to_json(const ArchiveSoftDeleteCounts& c) {
  // An array without keys: a reader knows each number by its position, such as tickets in third
  // place, so the order is part of the format.
  return nlohmann::ordered_json::array({c.details, c.emails, c.tickets, c.hotel_invoices, c.hotel_folios,
                                        c.hotel_stays_repaired, c.ride_hailing_invoices, c.ride_hailing_itineraries,
                                        c.train_tickets, c.dining_invoices});
}

}  // namespace kvr::archive_record_service
