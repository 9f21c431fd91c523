#include "hotel_stay/stay_matching.h"

#include "city_mapping/hotel_name.h"
#include "db/invoice_amount_sql.h"
#include "hotel_stay/stay_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

namespace kvr::hotel_stay {

namespace {

// The value of a stored amount text as the same-amount search reads it
// (trimmed, normalized, read), none when it is blank. That reading depends on
// the text alone, so each thread keeps the answers it worked out: the search
// reads every invoice whose amount is in an unusual form, once per linked folio.
std::optional<double> remembered_amount_value(const std::string& stored) {
  thread_local std::unordered_map<std::string, std::optional<double>> values;
  if (auto it = values.find(stored); it != values.end()) return it->second;
  if (values.size() >= 65536) values.clear();
  std::string r(util::text::trim(stored));
  std::optional<double> v;
  if (!r.empty()) v = amount_value(normalize_amount_text(r));
  values.emplace(stored, v);
  return v;
}

}  // namespace

std::vector<std::string> hotel_name_words(std::string_view name) {
  std::vector<std::string> tokens;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 2) tokens.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < name.size();) {
    if (name[i] == ' ' || name[i] == '-' || name[i] == '_') {
      flush();
      ++i;
    } else if (name.substr(i, 2) == "\u00b7") {
      flush();
      i += 2;
    } else {
      cur += name[i++];
    }
  }
  flush();
  return tokens;
}

Result<std::vector<HotelStay>> collect_stays(Statement& st) {
  std::vector<HotelStay> stays;
  while (true) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto stay = archive_record_service::map_hotel_stay_row(st);
    if (!stay) return std::unexpected(stay.error());
    stays.push_back(std::move(*stay));
  }
  return stays;
}

Result<std::optional<SameAmountInvoice>> find_same_amount_invoice(Connection& conn, const HotelFolio& folio) {
  std::string a(util::text::trim(folio.total_amount.value_or("")));
  if (a.empty()) return std::optional<SameAmountInvoice>{};
  double v = amount_value(normalize_amount_text(a));
  if (!(v > 0)) return std::optional<SameAmountInvoice>{};
  // Totals made only of digits, dots, commas, blanks and currency signs are
  // looked up by value through an index: with those signs, commas and blanks
  // dropped the database reads the same number as normalize_amount_text, and
  // the exact comparison below accepts only a value within 0.01 of the
  // folio's after rounding to cents (at most 0.005 more), so the window of
  // 0.0151 (wider for huge values, whose doubles lie further apart) loses
  // none. Every other form is read and judged by the comparison alone. The
  // rowid keeps the order of a scan of the table.
  auto st = conn.prepare(
      "SELECT invoice_id, seller_name, total_amount FROM hotel_invoices WHERE rowid IN ( "
      "SELECT rowid FROM hotel_invoices WHERE " KVR_VALUED_AMOUNT_CONDITION " "
      "AND " KVR_INVOICE_AMOUNT_VALUE " BETWEEN ?1 AND ?2 UNION ALL "
      "SELECT rowid FROM hotel_invoices WHERE total_amount GLOB '" KVR_ODD_AMOUNT_GLOB "' ) "
      "AND deleted_at IS NULL AND seller_name IS NOT NULL AND TRIM(seller_name) != '' ORDER BY rowid");
  if (!st) return std::unexpected(fmt::format("查询同金额发票失败: {}", st.error()));
  const double margin = std::max(0.0151, std::fabs(v) * 1e-9);
  if (auto b = st->bind_all(v - margin, v + margin); !b)
    return std::unexpected(fmt::format("读取同金额发票失败: {}", b.error()));
  std::optional<SameAmountInvoice> best;
  double best_score = -1;
  bool first = true;
  while (true) {
    auto has = st->step();
    if (!has) {
      // A failure on the first step means the query could not start; later
      // failures end the scan with what was found.
      if (first) return std::unexpected(fmt::format("读取同金额发票失败: {}", has.error()));
      break;
    }
    first = false;
    if (!*has) break;
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    int amount_type = st->column_type(2);
    if (amount_type != SQLITE_TEXT && amount_type != SQLITE_NULL) continue;
    auto w = remembered_amount_value(st->column_text_or_empty(2));
    if (!w || !(std::fabs(v - *w) < 0.01)) continue;
    std::string seller = st->column_text_or_empty(1);
    std::string h = city_mapping::normalize_hotel_name(seller);
    if (city_mapping::is_generic_hotel_name(h)) continue;
    std::string c = city_mapping::extract_city_from_hotel_name(h);
    if (c.empty()) c = city_mapping::extract_city_from_hotel_name(seller);
    double score = c.empty() ? 0.0 : 1.0;
    if (!best || score > best_score) {
      best = SameAmountInvoice{st->column_text_or_empty(0), seller, h, c};
      best_score = score;
    }
    // Only a strictly higher score replaces the best, and none is above 1.
    if (best_score >= 1.0) break;
  }
  return best;
}

Result<std::optional<std::string>> find_stay_id_by_folio_number(Connection& conn, std::string_view folio_number,
                                                                const KnownFolioStays* known) {
  std::vector<HotelFolio> folios;
  {
    auto st = conn.prepare(
        "SELECT * FROM hotel_folios WHERE folio_number = ?1 AND deleted_at IS NULL ORDER BY created_at ASC");
    if (!st) return std::unexpected(fmt::format("按水单号查询水单失败: {}", st.error()));
    if (auto b = st->bind(1, folio_number); !b) return std::unexpected(fmt::format("按水单号查询水单失败: {}", b.error()));
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(fmt::format("按水单号查询水单失败: {}", has.error()));
      if (!*has) break;
      auto f = db::map_hotel_folio_row(*st);
      if (!f) return std::unexpected(fmt::format("按水单号查询水单失败: {}", f.error()));
      folios.push_back(std::move(*f));
    }
  }
  std::optional<std::string> best_id;
  std::string best_created;
  for (const auto& f : folios) {
    if (!f.folio_id) continue;
    Result<std::vector<HotelStay>> read;
    const Result<std::vector<HotelStay>>* stays = &read;
    if (known && known->stays && *f.folio_id == known->folio_id)
      stays = known->stays;
    else
      read = archive_record_service::find_hotel_stays_by_folio_id(conn, *f.folio_id);
    if (!*stays) return std::unexpected(fmt::format("按水单ID查询住宿失败: {}", stays->error()));
    for (const auto& s : **stays) {
      if (!s.stay_id) continue;
      std::string created = s.created_at.value_or("");
      if (!best_id || created < best_created) {
        best_id = s.stay_id;
        best_created = created;
      }
    }
  }
  return best_id;
}

Result<std::vector<HotelStay>> find_stays_by_hotel_name(Connection& conn, std::string_view hotel_name) {
  auto st = conn.prepare(
      "SELECT * FROM hotel_stays WHERE hotel_name_cn = ?1 AND deleted_at IS NULL ORDER BY stay_start_date DESC");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, hotel_name); !b) return std::unexpected(b.error());
  return collect_stays(*st);
}

Result<std::vector<HotelStay>> find_stays_by_fuzzy_hotel_name(Connection& conn, std::string_view hotel_name) {
  std::vector<HotelStay> result;
  auto tokens = hotel_name_words(hotel_name);
  if (tokens.empty()) return result;
  // Containment both ways as plain substrings (no LIKE pattern from document
  // text), ASCII letters without case; nameless stays never match. The names
  // are tested on the name index alone, and only the stays that pass are read
  // and sorted as the walk of the dates index read them (start, then end,
  // then rowid, all descending), instead of reading every stay through that
  // walk. lower() changes ASCII letters only, so for a token without one
  // (?2) the plain test answers the same and spares lowering every name.
  auto st = conn.prepare(
      "SELECT * FROM hotel_stays WHERE rowid IN ( "
      "SELECT rowid FROM hotel_stays "
      "WHERE hotel_name_cn IS NOT NULL AND hotel_name_cn != '' AND CASE WHEN ?2 "
      "THEN instr(hotel_name_cn, ?1) > 0 OR instr(?1, hotel_name_cn) > 0 "
      "ELSE instr(lower(hotel_name_cn), lower(?1)) > 0 OR instr(lower(?1), lower(hotel_name_cn)) > 0 END ) "
      "AND deleted_at IS NULL ORDER BY stay_start_date DESC, stay_end_date DESC, rowid DESC");
  if (!st) return std::unexpected(st.error());
  std::set<std::string> seen;
  for (const auto& token : tokens) {
    const bool letter_free = std::none_of(token.begin(), token.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    st->reset();
    if (auto b = st->bind_all(token, letter_free ? 1 : 0); !b) return std::unexpected(b.error());
    auto stays = collect_stays(*st);
    if (!stays) return std::unexpected(stays.error());
    for (auto& s : *stays) {
      if (!s.stay_id || !seen.insert(*s.stay_id).second) continue;
      result.push_back(std::move(s));
    }
  }
  return result;
}

std::string get_stay_city(const HotelStay& stay) {
  if (stay.city_name) {
    auto t = util::text::trim(*stay.city_name);
    if (!t.empty()) return std::string(t);
  }
  return city_mapping::extract_city_from_hotel_name(stay.hotel_name_cn.value_or(""));
}

std::string choose_hotel_name(std::string_view candidate, std::string_view current) {
  std::string k(util::text::trim(current));
  if (k.empty() || k == "酒店" || util::text::char_count(k) < 2) {
    std::string n = city_mapping::normalize_hotel_name(candidate);
    auto nt = util::text::trim(n);
    if (!nt.empty() && nt != "酒店") return n;
    return std::string(util::text::trim(candidate));
  }
  if (city_mapping::is_city_only_hotel_name(k)) {
    std::string n = city_mapping::normalize_hotel_name(candidate);
    if (!util::text::trim(n).empty() && !city_mapping::is_city_only_hotel_name(n)) return n;
    return k;
  }
  return k;
}

}  // namespace kvr::hotel_stay
