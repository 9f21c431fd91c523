#include "archive_record_service/hotel_stays.h"

#include "archive_record_service/id_list.h"
#include "db/stay_list_sql.h"
#include "date_utils/date_utils.h"
#include "hotel_stay/folio_linking.h"

namespace kvr::archive_record_service {

namespace {

// The live stays whose list (one of the two member columns) holds the id as a
// LIKE substring, in table order: the lists are tested on the index of the
// live stays' lists (step 45), first by the id's caseless run, and only the
// stays that pass are read.
#define KVR_STAYS_WHOSE_LIST_IS_LIKE(column)                                                                       \
  "SELECT * FROM hotel_stays WHERE rowid IN ( SELECT rowid FROM hotel_stays WHERE deleted_at IS NULL AND " column \
  " IS NOT NULL AND " KVR_LIST_LIKE_ID(column) " ) ORDER BY rowid"

// The stays `sql` reads with ?1 the id (and ?2 `also`, when given).
RowResult<std::vector<HotelStay>> find_stays(Connection& conn, const char* sql, std::string_view id,
                                             std::optional<std::string_view> also = std::nullopt) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
  if (also)
    if (auto b = st->bind(2, *also); !b) return std::unexpected(b.error());
  std::vector<HotelStay> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto stay = map_hotel_stay_row(*st);
    if (!stay) return std::unexpected(stay.error());
    out.push_back(std::move(*stay));
  }
}

// The stored list of one stay: absent for NULL, the no-rows error without a row.
RowResult<OptText> read_stay_list(Connection& conn, const char* sql, std::string_view stay_id) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, stay_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(std::string(kQueryReturnedNoRows));
  return db::read_optional_text(*st, 0);
}

RowResult<void> remove_id_from_stay(Connection& conn, const char* select_sql, const char* update_sql,
                                    std::string_view stay_id, std::string_view id) {
  auto list = read_stay_list(conn, select_sql, stay_id);
  if (!list) return std::unexpected(list.error());
  if (!*list) return {};
  std::vector<std::string> kept;
  for (auto& item : split_id_list(*list))
    if (item != id) kept.push_back(std::move(item));
  return conn.execute(update_sql, join_id_list(kept), stay_id);
}

}  // namespace

// Digits, "-", ".", "," and blanks: no case folding changes them and no LIKE
// wildcard is among them, so a list holding the id as a LIKE substring, with
// or without ASCII case, holds the run exactly. Empty for an id with a NUL
// byte, where LIKE reads the pattern only up to it, or one too long for a
// LIKE pattern.
std::string caseless_run(std::string_view id) {
  if (id.find('\0') != std::string_view::npos || id.size() > 1000) return {};
  std::string_view best;
  size_t start = 0;
  for (size_t i = 0; i <= id.size(); ++i) {
    char c = i < id.size() ? id[i] : '\0';
    bool keeps = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ',' || c == ' ';
    if (keeps) continue;
    if (i - start > best.size()) best = id.substr(start, i - start);
    start = i + 1;
  }
  return std::string(best);
}

RowResult<HotelStay> map_hotel_stay_row(const util::sqlite::Statement& st) {
  HotelStay s;
  FieldReader f(st);
  f.text(s.stay_id, "stay_id");
  f.text(s.city_name, "city_name");
  f.text(s.hotel_name_cn, "hotel_name_cn");
  f.text(s.stay_start_date, "stay_start_date");
  f.text(s.stay_end_date, "stay_end_date");
  f.i32(s.nights, "nights");
  f.text(s.related_invoice_ids, "related_invoice_ids");
  f.text(s.related_folio_ids, "related_folio_ids");
  f.text(s.deleted_at, "deleted_at");
  f.text(s.created_at, "created_at");
  return f.done(std::move(s));
}

RowResult<std::optional<HotelStay>> get_hotel_stay_by_id(Connection& conn, std::string_view stay_id) {
  auto stays = find_stays(conn, "SELECT * FROM hotel_stays WHERE stay_id = ?1 AND deleted_at IS NULL", stay_id);
  if (!stays) return std::unexpected(stays.error());
  if (stays->empty()) return std::optional<HotelStay>{};
  return std::optional<HotelStay>(std::move(stays->front()));
}

RowResult<std::vector<HotelStay>> find_hotel_stays_by_folio_id(Connection& conn, std::string_view folio_id) {
  return find_stays(conn, KVR_STAYS_WHOSE_LIST_IS_LIKE("related_folio_ids"), folio_id, caseless_run(folio_id));
}

RowResult<std::vector<HotelStay>> find_hotel_stays_by_invoice_id(Connection& conn, std::string_view invoice_id) {
  return find_stays(conn, KVR_STAYS_WHOSE_LIST_IS_LIKE("related_invoice_ids"), invoice_id, caseless_run(invoice_id));
}

#undef KVR_STAYS_WHOSE_LIST_IS_LIKE

RowResult<void> remove_folio_id_from_stay(Connection& conn, std::string_view stay_id, std::string_view folio_id) {
  return remove_id_from_stay(conn, "SELECT related_folio_ids FROM hotel_stays WHERE stay_id = ?1",
                             "UPDATE hotel_stays SET related_folio_ids = ?1 WHERE stay_id = ?2", stay_id, folio_id);
}

RowResult<void> remove_invoice_id_from_stay(Connection& conn, std::string_view stay_id, std::string_view invoice_id) {
  return remove_id_from_stay(conn, "SELECT related_invoice_ids FROM hotel_stays WHERE stay_id = ?1",
                             "UPDATE hotel_stays SET related_invoice_ids = ?1 WHERE stay_id = ?2", stay_id, invoice_id);
}

RowResult<void> recalculate_stay_dates_from_folios(Connection& conn, std::string_view stay_id) {
  auto list = read_stay_list(conn, "SELECT related_folio_ids FROM hotel_stays WHERE stay_id = ?1", stay_id);
  if (!list) return std::unexpected(list.error());
  auto folio_ids = split_id_list(*list);
  if (folio_ids.empty()) return {};

  OptText earliest_in, latest_out;
  for (const auto& folio_id : folio_ids) {
    // A folio that cannot be read (missing, deleted, odd column) gives no date.
    auto st = conn.prepare(
        "SELECT check_in_date, check_out_date FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL");
    if (!st || !st->bind(1, folio_id)) continue;
    auto has = st->step();
    if (!has || !*has) continue;
    auto in = db::read_optional_text(*st, 0);
    auto out = db::read_optional_text(*st, 1);
    if (!in || !out) continue;
    if (*in) {
      std::string d = date_utils::normalize_date(**in, date_utils::ShortDateHint::DayFirst);
      if (!d.empty() && (!earliest_in || d < *earliest_in)) earliest_in = d;
    }
    if (*out) {
      std::string d = date_utils::normalize_date(**out, date_utils::ShortDateHint::DayFirst);
      if (!d.empty() && (!latest_out || d > *latest_out)) latest_out = d;
    }
  }
  if (!earliest_in && !latest_out) return {};
  // Dates that are already right are not written again: relinking every
  // folio would otherwise rewrite every stay (its row, its date indexes and
  // the log) in each folio's transaction.
  return conn.execute(
      "UPDATE hotel_stays SET stay_start_date = COALESCE(?1, stay_start_date), "
      "stay_end_date = COALESCE(?2, stay_end_date) WHERE stay_id = ?3 AND ( "
      "stay_start_date IS NOT COALESCE(?1, stay_start_date) OR stay_end_date IS NOT COALESCE(?2, stay_end_date) )",
      earliest_in, latest_out, stay_id);
}

RowResult<void> soft_delete_hotel_invoice(Connection& conn, std::string_view invoice_id) {
  return conn.execute("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = ?1", invoice_id);
}

StoreResult<void> link_folio_to_stay_in_transaction(const std::string& folio_id, const db::HotelFolioRow& folio) {
  return run_store_operation("关联住宿记录事务失败: ", [&](Connection& conn) -> RowResult<void> {
    // The matching flow answers plain text; it travels as a database error.
    if (auto r = hotel_stay::link_folio_to_stay(conn, folio_id, folio); !r) return plain_failure(r.error());
    return {};
  });
}

nlohmann::ordered_json to_json(const HotelStay& s) {
  nlohmann::ordered_json j;
  j["stay_id"] = opt_json(s.stay_id);
  j["city_name"] = opt_json(s.city_name);
  j["hotel_name_cn"] = opt_json(s.hotel_name_cn);
  j["stay_start_date"] = opt_json(s.stay_start_date);
  j["stay_end_date"] = opt_json(s.stay_end_date);
  j["nights"] = opt_json(s.nights);
  j["related_invoice_ids"] = opt_json(s.related_invoice_ids);
  j["related_folio_ids"] = opt_json(s.related_folio_ids);
  j["deleted_at"] = opt_json(s.deleted_at);
  j["created_at"] = opt_json(s.created_at);
  return j;
}

}  // namespace kvr::archive_record_service
