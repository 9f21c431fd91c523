#include "hotel_stay/stay_candidates.h"

#include "city_mapping/hotel_name.h"
#include "date_utils/date_utils.h"
#include "db/folio_amount_sql.h"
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
#include <charconv>
#include <cmath>

namespace kvr::hotel_stay {

namespace {

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  logger::log_lazy(logger::Level::Info, [&] {
    return "[find_stays_by_amount_and_date] " + fmt::format(f, std::forward<Args>(args)...);
  });
}

bool read_digits(std::string_view s, size_t& i, size_t min, size_t max, int& out) {
  size_t start = i;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') ++i;
  if (i - start < min) return false;
  std::from_chars(s.data() + start, s.data() + i, out);
  return true;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_ymd(std::string_view s) {
  size_t i = 0;
  int y = 0, m = 0, d = 0;
  if (!read_digits(s, i, 4, 4, y) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_digits(s, i, 1, 2, m) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_digits(s, i, 1, 2, d) || i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string format_ymd(std::chrono::year_month_day d, int days) {
  std::chrono::year_month_day r{std::chrono::sys_days{d} + std::chrono::days{days}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(r.year()), static_cast<unsigned>(r.month()),
                     static_cast<unsigned>(r.day()));
}

namespace {

// Whether `day` lies from the check-in to two days after the check-out (both
// as normalize_date writes them): the days a folio's invoice is dated on.
bool day_in_folio_window(std::chrono::sys_days day, std::string_view check_in, std::string_view check_out) {
  auto in = parse_normalized_date(check_in);
  auto out = parse_normalized_date(check_out);
  return in && out && std::chrono::sys_days{*in} <= day && day <= std::chrono::sys_days{*out} + std::chrono::days{2};
}

}  // namespace

bool within_folio_window(std::string_view date, std::string_view check_in, std::string_view check_out) {
  auto d = parse_normalized_date(date);
  return d && day_in_folio_window(std::chrono::sys_days{*d}, check_in, check_out);
}

bool folio_meets_invoice(const HotelFolio& folio, std::string_view normalized_amount,
                         std::chrono::year_month_day invoice_day) {
  if (normalized_amount.empty() || normalized_amount != normalize_amount_text(folio.total_amount.value_or("")))
    return false;
  return day_in_folio_window(
      std::chrono::sys_days{invoice_day},
      date_utils::normalize_date(folio.check_in_date.value_or(""), date_utils::ShortDateHint::DayFirst),
      date_utils::normalize_date(folio.check_out_date.value_or(""), date_utils::ShortDateHint::DayFirst));
}

bool stay_in_invoice_city(const HotelStay& stay, std::string_view invoice_city) {
  if (invoice_city.empty()) return true;
  std::string stay_city = get_stay_city(stay);
  auto a = util::text::trim(invoice_city), b = util::text::trim(stay_city);
  return stay_city.empty() || (!a.empty() && !b.empty() && a == b);
}

namespace {

// The live folios that may meet an invoice of the amount ?1 (its normalised
// text) on the day ?4: those of the plain totals within ?2 of its value whose
// check-out is on or after ?3 (two days before the invoice) and whose
// check-in, when it starts "YYYY-MM-DD", is not after the day; and every
// folio of another form (db/folio_amount_sql.h). A folio of a plain total
// meets only an amount whose value is its own within a rounding to cents
// (text of digits and dots that is no number: the same text, so the same
// value), so the value's own folios, nearly all of them, are sought by their
// check-out day and the rest of the margin apart.
#define KVR_FOLIO_CANDIDATE_DAYS \
  " AND check_out_date >= ?3 AND NOT ( check_in_date GLOB '" KVR_ISO_DATE_GLOB "' AND substr(check_in_date, 1, 10) > ?4 )"
constexpr const char* kCandidateFolios =
    "SELECT * FROM hotel_folios WHERE rowid IN ( "
    "SELECT rowid FROM hotel_folios WHERE " KVR_FOLIO_VALUE_DATES_CONDITION " AND " KVR_INVOICE_AMOUNT_VALUE
    " = CAST(?1 AS REAL)" KVR_FOLIO_CANDIDATE_DAYS " UNION ALL "
    "SELECT rowid FROM hotel_folios WHERE " KVR_FOLIO_VALUE_DATES_CONDITION " AND " KVR_INVOICE_AMOUNT_VALUE
    " >= CAST(?1 AS REAL) - ?2 AND " KVR_INVOICE_AMOUNT_VALUE " < CAST(?1 AS REAL)" KVR_FOLIO_CANDIDATE_DAYS
    " UNION ALL "
    "SELECT rowid FROM hotel_folios WHERE " KVR_FOLIO_VALUE_DATES_CONDITION " AND " KVR_INVOICE_AMOUNT_VALUE
    " > CAST(?1 AS REAL) AND " KVR_INVOICE_AMOUNT_VALUE " <= CAST(?1 AS REAL) + ?2" KVR_FOLIO_CANDIDATE_DAYS
    " UNION ALL "
    "SELECT rowid FROM hotel_folios WHERE " KVR_FOLIO_UNUSUAL_CONDITION " )";
#undef KVR_FOLIO_CANDIDATE_DAYS

// The stays ?1 names (a JSON array of rowids) in the order of the read they
// replace: every live stay with folios through the index of such lists,
// sorted by creation, newest first, so that ties keep the list's order.
constexpr const char* kStaysInOrder =
    "SELECT hs.stay_id, hs.city_name, hs.hotel_name_cn, hs.stay_start_date, hs.stay_end_date, hs.nights, "
    "hs.related_invoice_ids, hs.related_folio_ids, hs.deleted_at, hs.created_at FROM hotel_stays hs "
    "WHERE hs.rowid IN ( SELECT value FROM json_each(?1) ) ORDER BY hs.created_at DESC, hs.related_folio_ids, hs.rowid";

// The ids of the live folios that meet the amount and day.
Result<std::vector<std::string>> folios_meeting(Connection& conn, const std::string& norm_amount,
                                                std::chrono::year_month_day day) {
  auto st = conn.prepare(kCandidateFolios);
  if (!st) return std::unexpected("准备SQL失败: " + st.error());
  // Cents round within 0.005; huge values' doubles lie further apart.
  const double margin = std::max(0.006, std::fabs(util::parse_decimal(norm_amount).value_or(0.0)) * 1e-9);
  if (auto b = st->bind_all(norm_amount, margin, format_ymd(day, -2), format_ymd(day)); !b)
    return std::unexpected("准备SQL失败: " + b.error());
  std::vector<std::string> ids;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected("查询失败: " + has.error());
    if (!*has) break;
    // A row that does not read as a folio, or has no id, is no folio a list names.
    auto folio = db::map_hotel_folio_row(*st);
    if (!folio || !folio->folio_id || !folio_meets_invoice(*folio, norm_amount, day)) continue;
    info("水单金额和日期匹配: folio_id={}, 水单金额={}, 水单日期={}至{}", *folio->folio_id,
         folio->total_amount.value_or(""), folio->check_in_date.value_or(""), folio->check_out_date.value_or(""));
    ids.push_back(std::move(*folio->folio_id));
  }
  return ids;
}

// The rowids of the live stays listing one of the folios, as a JSON array.
Result<std::string> stays_listing_folios(Connection& conn, const std::vector<std::string>& folio_ids) {
  static const std::string kSql = live_stays_whose_list_passes(MemberList::folios, "rowid, related_folio_ids",
                                                               "instr(related_folio_ids, ?1) > 0");
  auto st = conn.prepare(kSql);
  if (!st) return std::unexpected("准备SQL失败: " + st.error());
  std::vector<std::int64_t> rowids;
  for (const auto& id : folio_ids) {
    st->reset();
    if (auto b = st->bind_all(id, 0); !b) return std::unexpected("准备SQL失败: " + b.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected("查询失败: " + has.error());
      if (!*has) break;
      if (id_list_contains(st->column_text(1), id)) rowids.push_back(st->column_int64(0).value_or(0));
    }
  }
  return fmt::format("[{}]", fmt::join(rowids, ","));
}

}  // namespace

Result<std::vector<HotelStay>> find_stays_by_amount_and_date(Connection& conn,
                                                             const std::optional<std::string>& amount,
                                                             std::string_view invoice_date,
                                                             std::string_view seller_name) {
  std::string invoice_city = seller_name.empty() ? std::string() : city_mapping::extract_city_from_text(seller_name);
  std::vector<HotelStay> result;
  if (!amount || amount->empty()) {
    info("发票金额为空，无法使用金额匹配");
    return result;
  }
  info("开始查询: 金额='{}', 发票日期='{}'", *amount, invoice_date);
  const std::string norm_amount = normalize_amount_text(*amount);
  auto day = parse_normalized_date(date_utils::normalize_date(invoice_date, date_utils::ShortDateHint::UnambiguousOnly));
  if (norm_amount.empty() || !day) {
    info("发票金额或日期无法比较: 金额(标准化)='{}', 发票日期='{}'", norm_amount, invoice_date);
    return result;
  }
  auto folio_ids = folios_meeting(conn, norm_amount, *day);
  if (!folio_ids) return std::unexpected(folio_ids.error());
  if (folio_ids->empty()) {
    info("共找到 0 个金额和日期匹配的住宿");
    return result;
  }
  auto rowids = stays_listing_folios(conn, *folio_ids);
  if (!rowids) return std::unexpected(rowids.error());
  auto st = conn.prepare(kStaysInOrder);
  if (!st) return std::unexpected("准备SQL失败: " + st.error());
  if (auto b = st->bind(1, *rowids); !b) return std::unexpected("准备SQL失败: " + b.error());
  auto stays = collect_stays(*st);
  if (!stays) return std::unexpected("解析结果失败: " + stays.error());
  for (auto& stay : *stays) {
    if (!stay_in_invoice_city(stay, invoice_city)) {
      info("金额和日期匹配但城市不同: 发票城市='{}', 住宿城市='{}', 跳过", invoice_city, get_stay_city(stay));
      continue;
    }
    info("✅ 找到金额和日期匹配的住宿: stay_id={}, 金额={}, 发票日期={}", stay.stay_id.value_or(""), norm_amount,
         format_ymd(*day));
    result.push_back(std::move(stay));
  }
  info("共找到 {} 个金额和日期匹配的住宿", result.size());
  return result;
}

bool stay_has_live_folio(Connection& conn, const HotelStay& stay) {
  if (!stay.related_folio_ids) return false;
  for (const auto& id : split_id_list(stay.related_folio_ids)) {
    auto f = get_hotel_folio_by_id(conn, id);
    if (f && *f) return true;
  }
  return false;
}

}  // namespace kvr::hotel_stay
