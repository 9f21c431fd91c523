/*
 * Repairs the links between ride-hailing trips, invoices and itineraries in a fixed order. Links
 * to soft-deleted rows go first, live trips left with no link are then soft-deleted, and trips
 * left with an itinerary but no invoice are matched to a free invoice by date and amount. The
 * orphan functions share one stepping routine over a statement that the caller prepares. No
 * transaction is opened here, so after an error part-way the earlier writes are the caller's to
 * commit or roll back.
 */
#include "db/rows_ride_hailing_links.h"

#include "db/migration_steps.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::db {

using util::sqlite::Connection;
using util::sqlite::Statement;

namespace {

// True when `sql` with ?1 = `id` yields a row; a failing probe is "no row".
bool probe_with_id(Connection& conn, std::string_view sql, std::string_view id) {
  auto st = conn.prepare(sql);
  if (!st || !st->bind(1, id)) return false;
  auto has = st->step();
  return has && *has;
}

// Reads every first-column text of a query whose ?1 is `key` (no key when
// empty); unreadable rows are skipped and a stepping failure ends the list.
std::expected<std::vector<std::string>, std::string> read_ids(Connection& conn, std::string_view sql,
                                                              std::optional<std::string_view> key) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (key)
    if (auto b = st->bind(1, *key); !b) return std::unexpected(b.error());
  std::vector<std::string> ids;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    ids.push_back(st->column_text_or_empty(0));
  }
  return ids;
}

// `from` must not be empty, since an empty match would never let the loop end. The position moves
// past the inserted text, so a replacement is not searched again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Brings a date to the form that the invoice query builds in SQL: "2024年03月05日" and "2024/03/05"
// both give "2024-03-05". Only the separators change; digits are not padded. Blank text gives no
// key.
std::optional<std::string> date_key(const std::optional<std::string>& apply_date) {
  if (!apply_date) return std::nullopt;
  std::string s(util::text::trim(*apply_date));
  if (s.empty()) return std::nullopt;
  s = replace_all(std::move(s), "/", "-");
  s = replace_all(std::move(s), "年", "-");
  s = replace_all(std::move(s), "月", "-");
  return replace_all(std::move(s), "日", "");
}

// " ¥1,234.50 " becomes "1234.50". The second trim removes a space that stood between the sign and
// the digits, as in "¥ 88.00".
std::optional<std::string> amount_key(const std::optional<std::string>& total_amount) {
  if (!total_amount) return std::nullopt;
  std::string s(util::text::trim(*total_amount));
  if (s.empty()) return std::nullopt;
  s = replace_all(std::move(s), "\u00A5", "");
  s = replace_all(std::move(s), "\uFFE5", "");
  s = replace_all(std::move(s), ",", "");
  return std::string(util::text::trim(s));
}

// Links one itinerary-only trip; only a failing link insert or list update
// is an error, every other miss moves on to the next trip.
std::expected<void, std::string> relink_trip(Connection& conn, const std::string& trip_id) {
  auto itineraries = read_ids(conn, "SELECT itinerary_id FROM trip_itinerary_links WHERE trip_id = ?1", trip_id);
  if (!itineraries) return std::unexpected(itineraries.error());
  if (itineraries->empty()) return {};

  std::optional<std::string> date, amount;
  {
    auto st = conn.prepare(
        "SELECT apply_date, total_amount FROM ride_hailing_itineraries WHERE itinerary_id = ?1 AND deleted_at IS NULL");
    // Only the first itinerary returned stands for the trip, even when several are linked; if that
    // one is soft-deleted, the trip is left as it is.
    if (!st || !st->bind(1, itineraries->front())) return {};
    auto has = st->step();
    if (!has || !*has) return {};
    date = date_key(st->column_text(0));
    amount = amount_key(st->column_text(1));
  }
  if (!date || !amount) return {};

  std::string invoice_id;
  {
    // These REPLACE chains must strip the same characters as date_key and amount_key, or equal
    // values stop matching. The NOT EXISTS clause keeps one invoice from going to two trips: when
    // two trips share a date and amount and a single invoice fits, the trip handled first takes
    // it.
    auto st = conn.prepare(
        "SELECT i.invoice_id FROM ride_hailing_invoices i WHERE i.deleted_at IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM trip_invoice_links l WHERE l.invoice_id = i.invoice_id) "
        "AND REPLACE(REPLACE(REPLACE(REPLACE(i.invoice_date, '/', '-'), '年', '-'), '月', '-'), '日', '') = ?1 "
        "AND TRIM(REPLACE(REPLACE(REPLACE(i.total_amount, '¥', ''), '￥', ''), ',', '')) = ?2 LIMIT 1");
    if (!st || !st->bind_all(*date, *amount)) return {};
    auto has = st->step();
    if (!has || !*has || st->column_type(0) != SQLITE_TEXT) return {};
    invoice_id = st->column_text_or_empty(0);
  }

  if (auto r = conn.execute("INSERT OR IGNORE INTO trip_invoice_links (trip_id, invoice_id) VALUES (?1, ?2)", trip_id,
                            invoice_id);
      !r)
    return r;
  // The link table and the comma-separated list on the trip are updated together: an empty list
  // becomes "B", and "A" becomes "A,B".
  std::string old_list;
  if (auto cur = conn.query_text("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = ?1", trip_id);
      cur && *cur)
    old_list = **cur;
  std::string new_list = old_list.empty() ? invoice_id : fmt::format("{},{}", old_list, invoice_id);
  return conn.execute("UPDATE ride_hailing_trips SET related_invoice_ids = ?1 WHERE trip_id = ?2", new_list, trip_id);
}

}  // namespace

std::optional<std::string> next_orphan_ride_hailing_trip_id(Connection& conn, Statement& trip_ids) {
  for (;;) {
    auto has = trip_ids.step();
    if (!has || !*has) return std::nullopt;
    auto id = trip_ids.column_text(0);
    // A TEXT primary key in SQLite can still hold NULL or a blob, and neither would find its row
    // again when bound as text.
    if (!id || trip_ids.column_type(0) == SQLITE_BLOB) continue;
    bool invoice_link = probe_with_id(conn, "SELECT 1 FROM trip_invoice_links WHERE trip_id = ?1 LIMIT 1", *id);
    bool itinerary_link = probe_with_id(conn, "SELECT 1 FROM trip_itinerary_links WHERE trip_id = ?1 LIMIT 1", *id);
    if (!invoice_link && !itinerary_link) return id;
  }
}

std::vector<std::string> collect_orphan_ride_hailing_trip_ids(Connection& conn, Statement& trip_ids) {
  std::vector<std::string> out;
  while (auto id = next_orphan_ride_hailing_trip_id(conn, trip_ids)) out.push_back(std::move(*id));
  trip_ids.reset();
  return out;
}

std::expected<void, std::string> relink_itinerary_only_ride_hailing_trips(Connection& conn) {
  // The ids are read into memory before any trip is linked, because each new link changes a table
  // that this query reads.
  auto trips = read_ids(conn,
                        "SELECT t.trip_id FROM ride_hailing_trips t WHERE t.deleted_at IS NULL "
                        "AND EXISTS (SELECT 1 FROM trip_itinerary_links l WHERE l.trip_id = t.trip_id) "
                        "AND NOT EXISTS (SELECT 1 FROM trip_invoice_links l WHERE l.trip_id = t.trip_id)",
                        std::nullopt);
  if (!trips) return std::unexpected(trips.error());
  for (const auto& trip_id : *trips)
    if (auto r = relink_trip(conn, trip_id); !r) return r;
  return {};
}

StepResult cleanup_ride_hailing_trip_links(Connection& conn) {
  // The deletes cover both ends of both link tables. Foreign-key cascades fire only on real
  // deletes, so a row that merely has deleted_at set keeps its links until this runs.
  static constexpr std::string_view kStaleLinkDeletes[] = {
      "DELETE FROM trip_invoice_links WHERE invoice_id IN "
      "(SELECT invoice_id FROM ride_hailing_invoices WHERE deleted_at IS NOT NULL)",
      "DELETE FROM trip_itinerary_links WHERE itinerary_id IN "
      "(SELECT itinerary_id FROM ride_hailing_itineraries WHERE deleted_at IS NOT NULL)",
      "DELETE FROM trip_invoice_links WHERE trip_id IN "
      "(SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NOT NULL)",
      "DELETE FROM trip_itinerary_links WHERE trip_id IN "
      "(SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NOT NULL)",
  };
  for (auto sql : kStaleLinkDeletes)
    if (auto r = conn.execute(sql); !r) return r;

  std::vector<std::string> orphans;
  {
    auto live = conn.prepare("SELECT trip_id FROM ride_hailing_trips WHERE deleted_at IS NULL");
    if (!live) return std::unexpected(live.error());
    orphans = collect_orphan_ride_hailing_trip_ids(conn, *live);
  }
  // One UPDATE per chunk keeps the bound parameters below SQLite's limit.
  constexpr std::size_t kChunk = 500;
  // With 1,200 orphans the passes take 500, 500 and 200 ids. orphans[start + i] goes to parameter
  // i + 1 because SQLite counts parameters from 1.
  for (std::size_t start = 0; start < orphans.size(); start += kChunk) {
    std::size_t n = std::min(kChunk, orphans.size() - start);
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    auto st = conn.prepare(fmt::format(
        "UPDATE ride_hailing_trips SET deleted_at = CURRENT_TIMESTAMP WHERE trip_id IN ({}) AND deleted_at IS NULL",
        marks));
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < n; ++i)
      if (auto b = st->bind(static_cast<int>(i + 1), orphans[start + i]); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  // Relinking comes last, since the deletes above can leave a trip with an itinerary but no
  // invoice.
  return relink_itinerary_only_ride_hailing_trips(conn);
}

}  // namespace kvr::db
