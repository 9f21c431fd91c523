#include "ai/plan/dw_folio_details.h"

#include "ai/plan/dw_support.h"
#include "ai/rag_engine/amount_text.h"
#include "ai/statistics/date_place.h"
#include "archive_record_service/id_list.h"
#include "city_mapping/activity_city.h"
#include "city_mapping/english_names.h"
#include "db/folio_check_in_sql.h"
#include "db/sql_order_key.h"
#include "db/stay_list_sql.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace kvr::ai::plan {

namespace {

using archive_record_service::split_id_list;

std::optional<std::string> present(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  const auto t = util::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The refresh's reading of a stay date: trimmed, then the statistics forms.
std::optional<std::string> folio_date(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const auto t = util::text::trim(*raw);
  if (t.empty()) return std::nullopt;
  return statistics::normalize_statistics_date(t);
}

// ASCII letters folded to lower case, every other byte kept: LIKE's folding.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::int64_t day_number(std::string_view date) {
  return statistics::date_parts_to_day_number(date.substr(0, 4), date.substr(5, 2), date.substr(8, 2));
}

struct StayPlace {
  std::optional<std::string> city, hotel;
};

struct Candidate {
  std::string folio_id;
  FolioDetail detail;
};

// Of `ids`, those that are live hotel invoices; 500 bound ids per statement.
DwResult<std::unordered_set<std::string>> live_invoice_ids(Connection& conn, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> live;
  constexpr std::size_t kChunk = 500;
  for (std::size_t from = 0; from < ids.size(); from += kChunk) {
    const std::size_t n = std::min(kChunk, ids.size() - from);
    const std::string marks = placeholders(n);
    auto st = conn.prepare(
        fmt::format("SELECT invoice_id FROM hotel_invoices WHERE deleted_at IS NULL AND invoice_id IN ({})", marks));
    if (!st) return std::unexpected(dw_database_error(st.error()));
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                         ids.begin() + static_cast<std::ptrdiff_t>(from + n));
    if (auto b = bind_texts(*st, 1, chunk); !b) return std::unexpected(dw_database_error(b.error()));
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) break;
      std::string id;
      if (read_required_text(*st, 0, id)) live.insert(std::move(id));
    }
  }
  return live;
}

// A live stay that may list one of the period's folios: its place in
// stay_id order (as SQL sorts the id, then the rowid), then its place and its
// two lists.
struct ListingStay {
  std::pair<db::SqlOrderKey, std::int64_t> key;
  std::optional<std::string> city, hotel, invoices, folios;
};

// The live stays whose folio list may hold one of `folios`' ids, in stay_id
// order: a single-id list is the id itself (db/stay_list_sql.h), so those are
// sought by the ids, 500 to a statement; every other list is read and split
// by the caller. A stay whose place or lists do not read as text is left out.
DwResult<std::vector<ListingStay>> stays_listing_folios(Connection& conn,
                                                        const std::unordered_map<std::string, std::size_t>& folios) {
  // A stay's city as the warehouse places it (its field read as the refresh
  // reads it, else its invoices' sellers, else its hotel's name), so a folio
  // row is in the city its stay's nights and invoice lines are in; a stay the
  // refresh has not read yet, by its field as the refresh reads it.
  const std::string kColumns = fmt::format(
      "SELECT rowid, stay_id, city_name, hotel_name_cn, related_invoice_ids, related_folio_ids, {} FROM hotel_stays "
      "WHERE deleted_at IS NULL AND ",
      dw_table_exists(conn, "dwd_accommodation_stay")
          ? "EXISTS (SELECT 1 FROM dwd_accommodation_stay das WHERE das.stay_id = hotel_stays.stay_id), (SELECT "
            "das.city FROM dwd_accommodation_stay das WHERE das.stay_id = hotel_stays.stay_id)"
          : "0, NULL");
  std::vector<ListingStay> out;
  auto read = [&](util::sqlite::Statement& st) -> DwResult<void> {
    for (;;) {
      auto has = st.step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) return {};
      ListingStay s;
      if (!read_optional_text(st, 2, s.city) || !read_optional_text(st, 3, s.hotel) ||
          !read_optional_text(st, 4, s.invoices) || !read_optional_text(st, 5, s.folios))
        continue;
      if (st.column_int64(6).value_or(0) != 0) s.city = st.column_text(7);
      else if (s.city) s.city = city_mapping::stay_activity_city(*s.city);
      s.key = {db::SqlOrderKey::read(st, 1), st.column_int64(0).value_or(0)};
      out.push_back(std::move(s));
    }
  };
  // An empty id is never an item of a list (split_id_list drops it).
  std::vector<std::string> ids;
  ids.reserve(folios.size());
  for (const auto& [id, at] : folios)
    if (!id.empty()) ids.push_back(id);
  constexpr std::size_t kChunk = 500;
  for (std::size_t from = 0; from < ids.size(); from += kChunk) {
    const std::size_t n = std::min(kChunk, ids.size() - from);
    auto st = conn.prepare(fmt::format("{}{} AND related_folio_ids IN ({})", kColumns,
                                       KVR_SINGLE_ID_LIST("related_folio_ids"), placeholders(n)));
    if (!st) return std::unexpected(dw_database_error(st.error()));
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                         ids.begin() + static_cast<std::ptrdiff_t>(from + n));
    if (auto b = bind_texts(*st, 1, chunk); !b) return std::unexpected(dw_database_error(b.error()));
    if (auto r = read(*st); !r) return std::unexpected(r.error());
  }
  const std::string others = kColumns + KVR_NOT_SINGLE_ID_LIST("related_folio_ids");
  auto st = conn.prepare(others);
  if (!st) return std::unexpected(dw_database_error(st.error()));
  if (auto r = read(*st); !r) return std::unexpected(r.error());
  std::sort(out.begin(), out.end(), [](const ListingStay& a, const ListingStay& b) { return a.key < b.key; });
  return out;
}

}  // namespace

DwResult<std::vector<FolioDetail>> folio_details(Connection& conn, std::string_view start, std::string_view end) {
  std::vector<Candidate> found;
  std::unordered_map<std::string, std::size_t> by_folio;
  {
    // A check-in starting "DDDD-DD-DD" reads as those ten characters (see
    // folio_date), so such folios are sought by that day; every other form
    // is read and judged below. The folios are found through the check-in
    // indexes (db/folio_check_in_sql.h), which hold only live folios; the
    // outer condition is the one both of them serve.
    static const std::string sql =
        "SELECT hf.folio_id, hf.ticket_record_id, at.ticket_name, hf.check_in_date, hf.check_out_date, "
        "hf.total_amount, hf.hotel_name, at.created_at, at.ocr_content, at.local_path, EXISTS (SELECT 1 FROM "
        "hotel_invoices i WHERE i.deleted_at IS NULL AND i.ticket_record_id = hf.ticket_record_id) FROM hotel_folios "
        "hf LEFT JOIN archive_tickets at ON at.ticket_record_id = hf.ticket_record_id WHERE hf.rowid IN (SELECT rowid "
        "FROM hotel_folios WHERE " KVR_FOLIO_DAY_CHECK_IN_CONDITION " AND " KVR_FOLIO_CHECK_IN_DAY
        " BETWEEN ?1 AND ?2 UNION ALL SELECT rowid FROM hotel_folios WHERE " KVR_FOLIO_OTHER_CHECK_IN_CONDITION
        ") AND hf.deleted_at IS NULL AND (hf.check_in_date NOT GLOB '" KVR_ISO_DATE_GLOB
        "' OR substr(hf.check_in_date, 1, 10) BETWEEN ?1 AND ?2) AND at.deleted_at IS NULL ORDER BY hf.rowid";
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(dw_database_error(st.error()));
    if (auto b = st->bind_all(start, end); !b) return std::unexpected(dw_database_error(b.error()));
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) break;
      Candidate c;
      TicketDetail& d = c.detail.row;
      std::optional<std::string> check_in, check_out, amount, hotel;
      if (!read_required_text(*st, 0, c.folio_id) || !read_required_text(*st, 1, d.ticket_record_id) ||
          !read_optional_text(*st, 2, d.ticket_name) || !read_optional_text(*st, 3, check_in) ||
          !read_optional_text(*st, 4, check_out) || !read_optional_text(*st, 5, amount) ||
          !read_optional_text(*st, 6, hotel) || !read_optional_text(*st, 7, d.created_at) ||
          !read_optional_text(*st, 8, d.ocr_content) || !read_optional_text(*st, 9, d.local_path))
        continue;
      auto day = folio_date(check_in);
      if (!day || *day < start || *day > end) continue;
      d.line_type = "hotel_folio";
      d.biz_date = std::move(*day);
      d.end_date = folio_date(check_out);
      if (d.end_date)
        d.stay_nights = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            day_number(*d.end_date) - day_number(d.biz_date), 0, std::numeric_limits<std::int32_t>::max()));
      if (amount) d.amount = rag_engine::parse_amount_text(util::text::trim(*amount));
      d.hotel_name = present(std::move(hotel));
      c.detail.has_invoice = st->column_int64(10).value_or(0) != 0;
      by_folio.emplace(c.folio_id, found.size());
      found.push_back(std::move(c));
    }
  }
  if (!found.empty()) {
    // Each live stay's lists are read once, by the one list reader.
    struct StayLists {
      std::vector<std::size_t> folios;
      std::vector<std::string> invoices;
    };
    std::vector<StayLists> stays;
    std::vector<std::optional<StayPlace>> place(found.size());
    std::vector<std::string> invoice_ids;
    auto rows = stays_listing_folios(conn, by_folio);
    if (!rows) return std::unexpected(rows.error());
    for (const ListingStay& s : *rows) {
      StayLists lists;
      for (const auto& id : split_id_list(s.folios)) {
        auto it = by_folio.find(id);
        if (it == by_folio.end()) continue;
        lists.folios.push_back(it->second);
        if (!place[it->second]) place[it->second] = StayPlace{present(s.city), present(s.hotel)};
      }
      if (lists.folios.empty()) continue;
      lists.invoices = split_id_list(s.invoices);
      invoice_ids.insert(invoice_ids.end(), lists.invoices.begin(), lists.invoices.end());
      stays.push_back(std::move(lists));
    }
    std::sort(invoice_ids.begin(), invoice_ids.end());
    invoice_ids.erase(std::unique(invoice_ids.begin(), invoice_ids.end()), invoice_ids.end());
    auto live = live_invoice_ids(conn, invoice_ids);
    if (!live) return std::unexpected(live.error());
    for (const auto& s : stays)
      if (std::any_of(s.invoices.begin(), s.invoices.end(), [&](const auto& id) { return live->contains(id); }))
        for (std::size_t i : s.folios) found[i].detail.has_invoice = true;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!place[i]) continue;
      TicketDetail& d = found[i].detail.row;
      d.origin_city = place[i]->city;
      d.dest_city = place[i]->city;
      if (!d.hotel_name) d.hotel_name = place[i]->hotel;
    }
  }
  std::vector<FolioDetail> out;
  out.reserve(found.size());
  for (auto& c : found) {
    c.detail.row.service_provider = c.detail.row.hotel_name;
    out.push_back(std::move(c.detail));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FolioDetail& a, const FolioDetail& b) { return a.row.biz_date > b.row.biz_date; });
  return out;
}

bool folio_in_city(const TicketDetail& row, std::string_view city) {
  const auto variants = city_mapping::get_city_name_variants(city);
  bool names_a_city = false;
  for (const auto* field : {&row.dest_city, &row.origin_city}) {
    if (!*field || util::text::trim(**field).empty()) continue;
    names_a_city = true;
    const std::string text = ascii_lower(**field);
    for (const auto& v : variants)
      if (text.starts_with(ascii_lower(v))) return true;
  }
  if (names_a_city || !row.hotel_name) return false;
  const auto found = city_mapping::hotel_activity_city(*row.hotel_name);
  return found && std::find(variants.begin(), variants.end(), *found) != variants.end();
}

}  // namespace kvr::ai::plan
