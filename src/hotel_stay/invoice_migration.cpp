#include "hotel_stay/invoice_migration.h"

#include "city_mapping/hotel_name.h"
#include "db/invoice_amount_sql.h"
#include "db/invoice_date_sql.h"
#include "db/stay_list_sql.h"
#include "hotel_stay/member_lists.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/number.h"
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

namespace kvr::hotel_stay {

namespace {

constexpr std::string_view kTag = "[住宿关联-水单]";

struct InvoiceCandidate {
  std::string invoice_id;
  std::optional<std::string> invoice_date;
  std::optional<std::string> seller_name;
  std::optional<std::string> total_amount;
};

// Whether the row's first four columns read as a candidate: an id text and
// texts or NULLs.
bool candidate_types_fit(const Statement& st) {
  if (st.column_type(0) != SQLITE_TEXT) return false;
  for (int c = 1; c < 4; ++c)
    if (st.column_type(c) != SQLITE_TEXT && st.column_type(c) != SQLITE_NULL) return false;
  return true;
}

Result<InvoiceCandidate> read_candidate(const Statement& st) {
  if (!candidate_types_fit(st)) return std::unexpected(std::string("invalid column type"));
  return InvoiceCandidate{*st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

std::optional<std::chrono::year_month_day> parse_invoice_date(std::string text) {
  if (text.find("年") != std::string::npos) {
    for (std::string_view from : {"年", "月"})
      for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p)) text.replace(p, from.size(), "-");
    for (auto p = text.find("日"); p != std::string::npos; p = text.find("日", p)) text.erase(p, 3);
  }
  return parse_normalized_date(util::text::trim(text));
}

bool stays_empty(const HotelStay& s) {
  auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  return blank(s.related_invoice_ids) && blank(s.related_folio_ids);
}

// Takes the invoice out of one source stay and soft-deletes the source when
// that leaves it with no members. False when the removal failed.
bool take_invoice_from_source(Connection& conn, std::string_view invoice_id, const std::string& source) {
  auto removed = archive_record_service::remove_invoice_id_from_stay(conn, source, invoice_id);
  if (!removed) {
    logger::log_lazy(logger::Level::Error, [&] { return fmt::format("{} 从原住宿移除发票失败: {}", kTag, removed.error()); });
    return false;
  }
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 已从原住宿移除发票: stay_id={}", kTag, source); });
  auto reread = archive_record_service::get_hotel_stay_by_id(conn, source);
  if (reread && *reread && stays_empty(**reread)) {
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 原住宿记录变成孤儿记录，准备删除: stay_id={}", kTag, source); });
    if (auto d = soft_delete_stay(conn, source); d)
      logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} ✅ 已删除孤儿住宿记录: stay_id={}", kTag, source); });
    else
      logger::log_lazy(logger::Level::Error, [&] { return fmt::format("{} 删除孤儿住宿记录失败: {}", kTag, d.error()); });
  }
  return true;
}

enum class Added { Yes, AlreadyThere, Failed };

// Appends the invoice to the target's list.
Added add_invoice_to_target(Connection& conn, std::string_view invoice_id, std::string_view target) {
  auto stay = archive_record_service::get_hotel_stay_by_id(conn, target);
  if (!stay || !*stay) {
    logger::log_lazy(logger::Level::Error, [&] { return fmt::format("{} 添加发票到新住宿失败: {}", kTag, stay ? "无法找到住宿记录" : stay.error()); });
    return Added::Failed;
  }
  auto ids = split_id_list((*stay)->related_invoice_ids);
  if (std::find(ids.begin(), ids.end(), invoice_id) != ids.end()) return Added::AlreadyThere;
  ids.emplace_back(invoice_id);
  auto r = update_relations(conn, target, join_id_list(ids), (*stay)->related_folio_ids);
  if (!r) {
    logger::log_lazy(logger::Level::Error, [&] { return fmt::format("{} 添加发票到新住宿失败: {}", kTag, r.error()); });
    return Added::Failed;
  }
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} ✅ 发票已迁移到新住宿: invoice_id={}", kTag, invoice_id); });
  return Added::Yes;
}

// One move as a unit: when the target cannot take the invoice, the removal
// from the source (and the source's soft delete) is undone, so the invoice
// never ends up in no stay. True when the invoice moved.
bool move_invoice(Connection& conn, std::string_view invoice_id, const std::string& source, std::string_view target) {
  if (!conn.exec("SAVEPOINT move_invoice")) return false;
  Added added = Added::Failed;
  if (take_invoice_from_source(conn, invoice_id, source)) added = add_invoice_to_target(conn, invoice_id, target);
  if (added == Added::Failed) {
    (void)conn.exec("ROLLBACK TO move_invoice");
    (void)conn.exec("RELEASE move_invoice");
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 迁移未完成，发票留在原住宿: invoice_id={}, stay_id={}", kTag, invoice_id, source); });
    return false;
  }
  if (!conn.exec("RELEASE move_invoice")) return false;
  return added == Added::Yes;
}

// How a candidate invoice fits the target stay, judged on the invoice alone:
// dated outside the stay (start to end + 2 days), of another amount than the
// stay's folios, of a hotel in another city, or a fit.
enum class Fit { Outside, AmountDiffers, OtherCity, Yes };

template <class AmountMatches>
Fit fit_of(const InvoiceCandidate& c, const std::optional<std::chrono::year_month_day>& start,
           const std::optional<std::chrono::year_month_day>& end, const AmountMatches& amount_matches,
           const std::string& stay_hotel) {
  if (!c.invoice_date) return Fit::Outside;
  auto date = parse_invoice_date(*c.invoice_date);
  if (!date || !start || !end) return Fit::Outside;
  if (days_between(*start, *date) < 0 || days_between(*end, *date) > 2) return Fit::Outside;
  if (c.total_amount && !amount_matches(normalize_amount_text(*c.total_amount))) return Fit::AmountDiffers;
  std::string inv_hotel = city_mapping::normalize_hotel_name(c.seller_name.value_or(""));
  if (!inv_hotel.empty() && !stay_hotel.empty() && inv_hotel != stay_hotel &&
      inv_hotel.find(stay_hotel) == std::string::npos && stay_hotel.find(inv_hotel) == std::string::npos) {
    std::string inv_city = city_mapping::extract_city_from_hotel_name(inv_hotel);
    std::string stay_city = city_mapping::extract_city_from_hotel_name(stay_hotel);
    if (!inv_city.empty() && !stay_city.empty() && util::text::trim(inv_city) != util::text::trim(stay_city))
      return Fit::OtherCity;
  }
  return Fit::Yes;
}

// Whether ",list," holds ",id,": the byte test that instr makes in SQL.
bool holds_element(const std::string& list, std::string_view id) {
  return ("," + list + ",").find(fmt::format(",{},", id)) != std::string::npos;
}

// In table order, the rows of the live stays whose invoice list holds one of
// the ids as a whole element, and the target's row; none when a read fails,
// and the caller then asks per invoice. The lists that are not a single id
// are read once for all the ids, the single-id lists by each id.
std::optional<std::vector<std::int64_t>> rows_of_possible_holders(Connection& conn, const std::vector<std::string>& ids,
                                                                  std::string_view target) {
  static const std::string kOthers = other_lists(MemberList::invoices, "rowid, related_invoice_ids", "");
  static const std::string kSingles = single_id_lists_equal_to_id(MemberList::invoices, "rowid, related_invoice_ids", "");
  std::vector<std::int64_t> rows;
  // Each row whose list (as ",list,") holds one of the needles.
  auto collect = [&](Statement& st, const std::vector<std::string>& needles) {
    std::string list;
    while (true) {
      auto has = st.step();
      if (!has) return false;
      if (!*has) return true;
      list.assign(",").append(st.column_text_or_empty(1)).append(",");
      if (std::any_of(needles.begin(), needles.end(),
                      [&](const std::string& n) { return list.find(n) != std::string::npos; }))
        rows.push_back(st.column_int64(0).value_or(0));
    }
  };
  std::vector<std::string> needles;
  for (const auto& id : ids) needles.push_back(fmt::format(",{},", id));
  auto others = conn.prepare(kOthers);
  if (!others || !collect(*others, needles)) return std::nullopt;
  auto singles = conn.prepare(kSingles);
  if (!singles) return std::nullopt;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    singles->reset();
    if (!singles->bind(1, ids[i]) || !collect(*singles, {needles[i]})) return std::nullopt;
  }
  auto t = conn.query_int64("SELECT rowid FROM hotel_stays WHERE stay_id = ?1", target);
  if (!t) return std::nullopt;
  if (*t) rows.push_back(**t);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The stay window: its days as "YYYY-MM-DD" and as "YYYY年MM月DD日", the two
// date forms whose text sorts by date.
struct WindowBounds {
  std::string_view iso_lo, iso_hi, cn_lo, cn_hi;
};

// The window read: the invoices PARTS name (rowid reads, each through an
// index; the partial indexes are taken only for their conditions as written
// there), with columns saying how each fits the stay: by seller, by amount (a
// total the target does not hold yet), by a stay of the name listing it alone.
// The stays are asked only where the rest of the column leaves it open: SQLite
// works out both sides of an AND.
#define KVR_WINDOW_READ(PARTS)                                                                                      \
  "SELECT invoice_id, invoice_date, seller_name, total_amount, seller_match, amount_match, listed_alone FROM ( "     \
  "SELECT invoice_id, invoice_date, seller_name, total_amount, created_at, hotel_invoices.rowid AS scan_order, "    \
  "( ?2 AND seller_name != '' AND ( instr(lower(seller_name), lower(?1)) > 0 "                                      \
  "OR instr(lower(?1), lower(seller_name)) > 0 ) ) AS seller_match, "                                               \
  "CASE WHEN ?3 AND total_amount IS NOT NULL AND trim(total_amount) != '' THEN NOT EXISTS ( "                       \
  "SELECT 1 FROM hotel_stays hs WHERE hs.stay_id = ?4 AND hs.deleted_at IS NULL "                                   \
  "AND instr(',' || hs.related_invoice_ids || ',', ',' || hotel_invoices.invoice_id || ',') > 0 ) ELSE 0 END "      \
  "AS amount_match, " /* A stay of the name whose list is this invoice alone (as a piece: never the empty id),   \
                         sought by the id in the single-id index. */                                                \
  "CASE WHEN ?2 AND hotel_invoices.invoice_id != '' THEN EXISTS ( SELECT 1 FROM hotel_stays WHERE deleted_at IS NULL AND " \
  KVR_SINGLE_ID_LIST("related_invoice_ids") " AND related_invoice_ids = hotel_invoices.invoice_id COLLATE NOCASE "  \
  "AND related_invoice_ids = hotel_invoices.invoice_id AND hotel_name_cn = ?1 ) ELSE 0 END AS listed_alone "        \
  "FROM hotel_invoices WHERE rowid IN ( " PARTS " ) "                                                               \
  "AND deleted_at IS NULL AND invoice_date IS NOT NULL ) "                                                          \
  "WHERE ?2 OR amount_match ORDER BY created_at DESC, scan_order"
// Dated in a window in either sorted form: "YYYY-MM-DD..." by its first ten
// characters, "YYYY年MM月DD日" by its whole text (parameters as SQL text).
#define KVR_WINDOW_ISO_DAYS(lo, hi) "substr(invoice_date, 1, 10) BETWEEN " lo " AND " hi
#define KVR_WINDOW_CN_DAYS(lo, hi) \
  "NOT ( invoice_date GLOB '" KVR_ISO_DATE_GLOB "' ) AND invoice_date BETWEEN " lo " AND " hi

// Every invoice of the window: dated in it in either sorted form, or dated
// in any other form.
constexpr const char* kWholeWindowRead = KVR_WINDOW_READ(
    "SELECT rowid FROM hotel_invoices WHERE " KVR_WINDOW_ISO_DAYS("?5", "?6") " UNION ALL "
    "SELECT rowid FROM hotel_invoices WHERE " KVR_WINDOW_CN_DAYS("?7", "?8") " UNION ALL "
    "SELECT rowid FROM hotel_invoices WHERE " KVR_UNUSUAL_INVOICE_DATE_CONDITION);

// The invoices of the window that can be taken: those whose total is no
// plain number (by the indexes of such totals), the ones of any other date
// form, and the rows ?9 names (a JSON array of rowids).
constexpr const char* kTakeableRowsRead = KVR_WINDOW_READ(
    "SELECT rowid FROM hotel_invoices WHERE " KVR_WINDOW_ISO_DAYS("?5", "?6") " AND " KVR_UNVALUED_AMOUNT_CONDITION
    " UNION ALL "
    "SELECT rowid FROM hotel_invoices WHERE " KVR_WINDOW_CN_DAYS("?7", "?8") " AND " KVR_UNVALUED_AMOUNT_CONDITION
    " UNION ALL "
    "SELECT rowid FROM hotel_invoices WHERE " KVR_UNUSUAL_INVOICE_DATE_CONDITION " UNION ALL "
    "SELECT value FROM json_each(?9)");

// The invoices whose total reads as a value in [?1, ?3], each with whether
// it is dated in the window in a sorted form (days ?4 to ?8, or ?6 to ?7 as
// "YYYY年MM月DD日"). Those of the value ?2 itself, nearly all of them, are
// sought by their date in the window instead of all being read: a text whose
// first ten characters are days ?4 to ?8 sorts from ?4 up to ?5, the text
// just after every one beginning with ?8, and no other text does.
#define KVR_IN_SORTED_WINDOW "( " KVR_WINDOW_ISO_DAYS("?4", "?8") " OR ( " KVR_WINDOW_CN_DAYS("?6", "?7") " ) )"
constexpr const char* kValueRows =
    "SELECT rowid, " KVR_IN_SORTED_WINDOW " FROM hotel_invoices WHERE " KVR_VALUED_AMOUNT_CONDITION
    " AND " KVR_INVOICE_AMOUNT_VALUE " >= ?1 AND " KVR_INVOICE_AMOUNT_VALUE " < ?2 UNION ALL "
    "SELECT rowid, " KVR_IN_SORTED_WINDOW " FROM hotel_invoices WHERE " KVR_VALUED_AMOUNT_CONDITION
    " AND " KVR_INVOICE_AMOUNT_VALUE " > ?2 AND " KVR_INVOICE_AMOUNT_VALUE " <= ?3 UNION ALL "
    "SELECT rowid, 1 FROM hotel_invoices WHERE " KVR_VALUED_AMOUNT_CONDITION " AND " KVR_INVOICE_AMOUNT_VALUE
    " = ?2 AND invoice_date >= ?4 AND invoice_date < ?5 UNION ALL "
    "SELECT rowid, 1 FROM hotel_invoices WHERE " KVR_VALUED_AMOUNT_CONDITION " AND " KVR_INVOICE_AMOUNT_VALUE
    " = ?2 AND " KVR_WINDOW_CN_DAYS("?6", "?7");
// A unity batch goes on after this source.
#undef KVR_IN_SORTED_WINDOW
#undef KVR_WINDOW_CN_DAYS
#undef KVR_WINDOW_ISO_DAYS
#undef KVR_WINDOW_READ

struct WindowRows {
  bool whole_window = false;  // read every invoice of the window
  std::string valued_rowids;  // else: the JSON array of rowids for ?9
};

// Which invoices of the window the read must take. A candidate with a total
// fits only when its total is one of the folios' amounts after
// normalize_amount_text (an invoice of another total is only logged and left
// where it is), so the invoices with a plain-number total of no folio's
// value can never move. The rest are read: NULL and other totals through
// their own indexes, and per folio amount the invoices of its value through
// the value index. A plain-number total reads in the database as the number
// normalize_amount_text reads, and one that normalizes to an amount lies
// within half a cent of it, so a margin of 0.0151 (wider for huge values,
// whose doubles lie further apart) loses none. An amount that is no number
// after normalizing matches only the same text, whatever its value: then the
// whole window is read, as before.
Result<WindowRows> window_rows(Connection& conn, const std::vector<std::string>& normalized_amounts,
                               const WindowBounds& window) {
  WindowRows out;
  std::vector<double> values;
  for (const auto& a : normalized_amounts) {
    auto v = util::parse_decimal(a);
    if (!v) {
      out.whole_window = true;
      return out;
    }
    if (std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(*v);
  }
  std::vector<std::int64_t> rowids;
  // Without the stay's dates the window holds only the empty date, which is
  // of neither sorted form and read with the other forms.
  if (window.iso_hi.empty()) values.clear();
  // The text after every one that begins with the window's last day: its
  // last digit one higher.
  std::string after_last(window.iso_hi);
  if (!after_last.empty()) ++after_last.back();
  auto st = conn.prepare(kValueRows);
  if (!st) return std::unexpected(st.error());
  for (double v : values) {
    st->reset();
    const double margin = std::max(0.0151, std::fabs(v) * 1e-9);
    if (auto b = st->bind_all(v - margin, v, v + margin, window.iso_lo, after_last, window.cn_lo, window.cn_hi,
                              window.iso_hi);
        !b)
      return std::unexpected(b.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (st->column_int64(1).value_or(0) != 0) rowids.push_back(st->column_int64(0).value_or(0));
    }
  }
  out.valued_rowids = fmt::format("[{}]", fmt::join(rowids, ","));
  return out;
}

}  // namespace

Result<void> move_folio_from_nameless_stay(Connection& conn, std::string_view folio_id, const HotelFolio& folio,
                                           std::string_view stay_id) {
  auto read = archive_record_service::get_hotel_stay_by_id(conn, stay_id);
  if (!read) return std::unexpected(fmt::format("查询当前住宿失败: {}", read.error()));
  if (!*read) return std::unexpected(fmt::format("住宿不存在: {}", stay_id));
  const HotelStay stay = **read;
  bool nameless = city_mapping::is_generic_hotel_name(stay.hotel_name_cn) || !stay.city_name ||
                  util::text::trim(*stay.city_name).empty();
  if (!nameless) return {};
  auto inv = find_same_amount_invoice(conn, folio);
  if (!inv) return std::unexpected(inv.error());
  if (!*inv) return {};
  auto holders = find_stay_ids_by_invoice_id(conn, (*inv)->invoice_id);
  if (!holders) return std::unexpected(fmt::format("查询发票关联住宿失败: {}", holders.error()));
  std::optional<std::string> target;
  for (const auto& id : *holders)
    if (id != stay_id && id != kUncategorizedStayId) {
      target = id;
      break;
    }
  if (!target) return set_stay_hotel_name_and_city(conn, stay_id, (*inv)->hotel_name, (*inv)->city);

  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 将水单从无名住宿 {} 迁至发票住宿 {}（同金额匹配）", kTag, stay_id, *target); });
  if (auto r = remove_folio_from_stay(conn, folio_id, stay_id); !r)
    return std::unexpected(fmt::format("从原住宿移除水单失败: {}", r.error()));
  if (auto r = add_folio_to_stay(conn, folio_id, *target); !r)
    return std::unexpected(fmt::format("将水单加入目标住宿失败: {}", r.error()));
  if (auto r = set_stay_hotel_name_and_city(conn, *target, (*inv)->hotel_name, (*inv)->city); !r) return r;
  if (auto r = archive_record_service::recalculate_stay_dates_from_folios(conn, *target); !r)
    return std::unexpected(fmt::format("刷新目标住宿日期失败: {}", r.error()));
  bool keeps_members =
      id_list_has_entries(stay.related_invoice_ids) || id_list_has_other_entry(folio_id, stay.related_folio_ids);
  if (!keeps_members) {
    if (auto r = soft_delete_stay(conn, stay_id); !r) return std::unexpected(fmt::format("软删除空住宿失败: {}", r.error()));
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 已软删除迁出后的空住宿: {}", kTag, stay_id); });
  }
  return {};
}

void migrate_matching_invoices(Connection& conn, std::string_view stay_id, std::string_view hotel_name,
                               std::string_view start_date, std::string_view end_date) {
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 检查并迁移匹配的发票: stay_id={}, 酒店='{}', 日期={}至{}", kTag, stay_id, hotel_name,
                           start_date, end_date); });
  auto start = parse_normalized_date(util::text::trim(start_date));
  auto end = parse_normalized_date(util::text::trim(end_date));
  // The stay's window (start to end + 2 days) in the two forms whose text
  // sorts by date: "YYYY-MM-DD..." and "YYYY年MM月DD日". Invoices dated in
  // either form outside it can never fit, so the database drops them before
  // they are read; dates in any other form are read and judged below.
  std::string iso_lo, iso_hi, cn_lo, cn_hi;
  if (start && end) {
    const std::chrono::year_month_day last{std::chrono::sys_days{*end} + std::chrono::days{2}};
    auto iso = [](std::chrono::year_month_day d) {
      return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    };
    auto cn = [](std::chrono::year_month_day d) {
      return fmt::format("{:04}年{:02}月{:02}日", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    };
    iso_lo = iso(*start), iso_hi = iso(last), cn_lo = cn(*start), cn_hi = cn(last);
  }

  std::vector<std::string> folio_amounts;
  if (auto target = archive_record_service::get_hotel_stay_by_id(conn, stay_id); target && *target) {
    for (const auto& fid : split_id_list((*target)->related_folio_ids)) {
      auto f = get_hotel_folio_by_id(conn, fid);
      if (!f || !*f || !(*f)->total_amount) continue;
      logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 目标住宿的水单金额: {}", kTag, *(*f)->total_amount); });
      folio_amounts.push_back(*(*f)->total_amount);
    }
  }
  std::vector<std::string> normalized_amounts;
  for (const auto& a : folio_amounts)
    if (auto n = normalize_amount_text(a); !n.empty()) normalized_amounts.push_back(n);
  auto amount_matches = [&](const std::string& n) {
    return !n.empty() && std::find(normalized_amounts.begin(), normalized_amounts.end(), n) != normalized_amounts.end();
  };

  // A generic or empty name says nothing about the hotel: it would match every
  // seller, so only the folio amounts can pull invoices into such a stay.
  bool by_name = !city_mapping::is_generic_hotel_name(std::string(hotel_name));
  bool by_amount = !folio_amounts.empty();

  // Whether a live stay that carries exactly this name lists the invoice in
  // a list of several ids (or with a blank at an end): those lists of the
  // name are read once, and only when an invoice of the window needs them.
  // A list of the invoice alone is sought by the window read itself.
  std::optional<std::unordered_set<std::string>> listed_by_other_lists;
  auto listed_by_other_list_of_name = [&](const std::string& invoice_id) {
    if (!listed_by_other_lists) {
      listed_by_other_lists.emplace();
      static const std::string kOthers = other_lists(MemberList::invoices, "related_invoice_ids", "hotel_name_cn = ?1");
      auto st = conn.prepare(kOthers);
      if (st && st->bind(1, hotel_name)) {
        while (true) {
          auto has = st->step();
          if (!has || !*has) {
            // A failed read gives no stay of the name, as a failed stay read did.
            if (!has) listed_by_other_lists->clear();
            break;
          }
          for (auto& id : split_id_list(st->column_text(0))) listed_by_other_lists->insert(std::move(id));
        }
      }
    }
    return listed_by_other_lists->contains(invoice_id);
  };

  // One read yields both candidate kinds: by hotel name (seller containing or
  // contained in the name, or listed by a stay of that exact name) and by
  // amount (invoices the target does not hold yet, matched below). Only the
  // invoices of the window that can be taken are read (see window_rows), each
  // through an index, so the read does not grow with the number of invoices;
  // the rowid keeps the order a full scan gave invoices created in the same
  // second.
  std::vector<InvoiceCandidate> candidates, amount_rows;
  std::size_t amount_rows_read = 0;
  if (by_name || by_amount) {
    const WindowBounds window{iso_lo, iso_hi, cn_lo, cn_hi};
    auto rows = window_rows(conn, normalized_amounts, window);
    if (!rows) {
      logger::log_lazy(logger::Level::Error, [&] { return fmt::format("[migrate_matching_invoices] 查询发票失败: {}", rows.error()); });
      return;
    }
    auto st = conn.prepare(rows->whole_window ? kWholeWindowRead : kTakeableRowsRead);
    if (!st) {
      logger::log_lazy(logger::Level::Error, [&] { return fmt::format("[migrate_matching_invoices] 准备SQL失败: {}", st.error()); });
      return;
    }
    auto b = st->bind_all(hotel_name, by_name ? 1 : 0, by_amount ? 1 : 0, stay_id, iso_lo, iso_hi, cn_lo, cn_hi);
    if (b && !rows->whole_window) b = st->bind(9, rows->valued_rowids);
    if (!b) {
      logger::log_lazy(logger::Level::Error, [&] { return fmt::format("[migrate_matching_invoices] 查询发票失败: {}", b.error()); });
      return;
    }
    while (true) {
      auto has = st->step();
      if (!has || !*has) {
        // A failed read drops what was found, as a failed candidate read does.
        if (!has) candidates.clear(), amount_rows.clear();
        break;
      }
      const bool amount_match = st->column_int64(5).value_or(0) != 0;
      const bool name_match =
          by_name && (st->column_int64(4).value_or(0) != 0 ||
                      (st->column_type(0) == SQLITE_TEXT && (st->column_int64(6).value_or(0) != 0 ||
                                                            listed_by_other_list_of_name(st->column_text_or_empty(0)))));
      if (!name_match && !amount_match) continue;
      if (!candidate_types_fit(*st)) {
        candidates.clear(), amount_rows.clear();
        break;
      }
      if (amount_match) ++amount_rows_read;
      // Most rows of the window are neither: only the rows that are taken
      // are copied, each amount row once its amount is one of the folios'.
      const bool amount_taken = amount_match && amount_matches(normalize_amount_text(st->column_text_or_empty(3)));
      if (!name_match && !amount_taken) continue;
      auto c = read_candidate(*st);
      if (!c) {
        candidates.clear(), amount_rows.clear();
        break;
      }
      if (name_match) candidates.push_back(*c);
      if (amount_taken) amount_rows.push_back(std::move(*c));
    }
  }
  if (by_amount) {
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 扫描 {} 条发票做金额标准化匹配", kTag, amount_rows_read); });
    std::set<std::string> listed;
    for (const auto& c : candidates) listed.insert(c.invoice_id);
    for (auto& row : amount_rows) {
      if (!listed.insert(row.invoice_id).second) continue;
      candidates.push_back(std::move(row));
    }
  }
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 找到 {} 条可能匹配的发票", kTag, candidates.size()); });

  int moved = 0;
  const std::string stay_hotel = city_mapping::normalize_hotel_name(hotel_name);
  std::vector<Fit> fits;
  std::vector<std::string> fitting_ids;
  for (const auto& c : candidates) {
    fits.push_back(fit_of(c, start, end, amount_matches, stay_hotel));
    if (fits.back() == Fit::Yes) fitting_ids.push_back(c.invoice_id);
  }
  // With several invoices to place, the stays that may hold any of them are
  // found by one read instead of one read per invoice.
  std::optional<std::vector<std::int64_t>> holder_rows;
  if (fitting_ids.size() > 1) holder_rows = rows_of_possible_holders(conn, fitting_ids, stay_id);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (fits[i] == Fit::Outside) continue;
    bool amount_ok = fits[i] != Fit::AmountDiffers;
    logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 找到匹配的发票: invoice_id={}, 日期='{}', 销售方='{}', 金额='{}', 金额匹配={}", kTag,
                             c.invoice_id, *c.invoice_date, c.seller_name.value_or(""),
                             debug_optional_text(c.total_amount), amount_ok); });
    if (!amount_ok) continue;
    if (fits[i] == Fit::OtherCity) {
      logger::log_lazy(logger::Level::Info, [&] {
        std::string inv_hotel = city_mapping::normalize_hotel_name(c.seller_name.value_or(""));
        return fmt::format("{} 跳过跨城发票迁移: invoice_id={}, 发票酒店='{}'(城市={}), 住宿酒店='{}'(城市={})", kTag,
                           c.invoice_id, inv_hotel, city_mapping::extract_city_from_hotel_name(inv_hotel), stay_hotel,
                           city_mapping::extract_city_from_hotel_name(stay_hotel));
      });
      continue;
    }

    // The stays that hold the invoice as a whole list element, in table
    // order. Only a stay that held one of the invoices before the first move,
    // or the target, can hold one now: moves take invoices out of the stays
    // holding them and put them into the target, nothing else.
    std::vector<std::string> holders;
    if (holder_rows) {
      auto st = conn.prepare("SELECT stay_id, related_invoice_ids FROM hotel_stays WHERE rowid = ?1 AND deleted_at IS NULL");
      if (!st) continue;
      for (std::int64_t row : *holder_rows) {
        st->reset();
        if (!st->bind(1, row)) break;
        auto has = st->step();
        if (!has) break;
        if (!*has || st->is_null(1) || !holds_element(st->column_text_or_empty(1), c.invoice_id)) continue;
        if (auto id = st->column_text(0)) holders.push_back(std::move(*id));
      }
    } else {
      static const std::string kHolders = live_stays_whose_list_passes(
          MemberList::invoices, "stay_id", "instr(',' || related_invoice_ids || ',', ',' || ?1 || ',') > 0");
      auto st = conn.prepare(kHolders);
      if (!st || !st->bind_all(c.invoice_id, 0)) continue;
      while (true) {
        auto has = st->step();
        if (!has || !*has) break;
        if (auto id = st->column_text(0)) holders.push_back(std::move(*id));
      }
    }
    for (const auto& holder : holders) {
      if (holder == stay_id) {
        logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 发票已在目标住宿中，无需迁移: invoice_id={}", kTag, c.invoice_id); });
        continue;
      }
      logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 迁移发票: invoice_id={} 从 stay_id={} 到 stay_id={}", kTag, c.invoice_id, holder,
                               stay_id); });
      if (move_invoice(conn, c.invoice_id, holder, stay_id)) ++moved;
    }
  }
  logger::log_lazy(logger::Level::Info, [&] { return fmt::format("{} 发票迁移完成: 共迁移 {} 张发票到 stay_id={}", kTag, moved, stay_id); });
}

}  // namespace kvr::hotel_stay
