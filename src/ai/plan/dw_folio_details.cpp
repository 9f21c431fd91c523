#include "ai/plan/dw_folio_details.h"

#include "ai/plan/dw_support.h"
#include "ai/rag_engine/amount_text.h"
#include "ai/statistics/date_place.h"
#include "archive_record_service/id_list.h"
#include "city_mapping/english_names.h"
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

}  // namespace

DwResult<std::vector<FolioDetail>> folio_details(Connection& conn, std::string_view start, std::string_view end) {
  std::vector<Candidate> found;
  std::unordered_map<std::string, std::size_t> by_folio;
  {
    // A check-in starting "DDDD-DD-DD" reads as those ten characters (see
    // folio_date), so such a folio outside the period is left out here,
    // before its ticket and invoice are looked up; every other form is read
    // and judged below.
    auto st = conn.prepare(
        "SELECT hf.folio_id, hf.ticket_record_id, at.ticket_name, hf.check_in_date, hf.check_out_date, "
        "hf.total_amount, hf.hotel_name, at.created_at, at.ocr_content, at.local_path, EXISTS (SELECT 1 FROM "
        "hotel_invoices i WHERE i.deleted_at IS NULL AND i.ticket_record_id = hf.ticket_record_id) FROM hotel_folios "
        "hf LEFT JOIN archive_tickets at ON at.ticket_record_id = hf.ticket_record_id WHERE hf.deleted_at IS NULL AND "
        "(hf.check_in_date NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' OR substr(hf.check_in_date, 1, 10) "
        "BETWEEN ?1 AND ?2) AND at.deleted_at IS NULL ORDER BY hf.rowid");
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
    auto st = conn.prepare(
        "SELECT stay_id, city_name, hotel_name_cn, related_invoice_ids, related_folio_ids FROM hotel_stays WHERE "
        "deleted_at IS NULL AND related_folio_ids IS NOT NULL ORDER BY stay_id");
    if (!st) return std::unexpected(dw_database_error(st.error()));
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) break;
      std::optional<std::string> city, hotel, invoices, folios;
      if (!read_optional_text(*st, 1, city) || !read_optional_text(*st, 2, hotel) ||
          !read_optional_text(*st, 3, invoices) || !read_optional_text(*st, 4, folios))
        continue;
      StayLists lists;
      for (const auto& id : split_id_list(folios)) {
        auto it = by_folio.find(id);
        if (it == by_folio.end()) continue;
        lists.folios.push_back(it->second);
        if (!place[it->second]) place[it->second] = StayPlace{present(city), present(hotel)};
      }
      if (lists.folios.empty()) continue;
      lists.invoices = split_id_list(invoices);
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
  for (const auto* field : {&row.dest_city, &row.origin_city, &row.hotel_name}) {
    if (!*field) continue;
    const std::string text = ascii_lower(**field);
    for (const auto& v : variants)
      if (text.find(ascii_lower(v)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kvr::ai::plan
