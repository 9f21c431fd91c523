#include "hotel_stay/stay_candidates.h"

#include "city_mapping/hotel_name.h"
#include "date_utils/date_utils.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>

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

bool within_folio_window(std::string_view date, std::string_view check_in, std::string_view check_out) {
  auto d = parse_normalized_date(date);
  auto in = parse_normalized_date(check_in);
  auto out = parse_normalized_date(check_out);
  if (!d || !in || !out) return false;
  auto sd = std::chrono::sys_days{*d};
  return std::chrono::sys_days{*in} <= sd && sd <= std::chrono::sys_days{*out} + std::chrono::days{2};
}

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
  auto st = conn.prepare(
      "SELECT hs.stay_id, hs.city_name, hs.hotel_name_cn, hs.stay_start_date, hs.stay_end_date, hs.nights, "
      "hs.related_invoice_ids, hs.related_folio_ids, hs.deleted_at, hs.created_at FROM hotel_stays hs "
      "WHERE hs.deleted_at IS NULL AND hs.related_folio_ids IS NOT NULL AND hs.related_folio_ids != '' "
      "ORDER BY hs.created_at DESC");
  if (!st) return std::unexpected("准备SQL失败: " + st.error());
  auto stays = collect_stays(*st);
  if (!stays) return std::unexpected("解析结果失败: " + stays.error());
  info("找到 {} 个有水单的住宿记录", stays->size());

  const std::string norm_amount = normalize_amount_text(*amount);
  std::optional<std::string> norm_date;  // computed on the first amount match
  for (auto& stay : *stays) {
    if (!stay.related_folio_ids) continue;
    for (const auto& folio_id : split_id_list(stay.related_folio_ids)) {
      auto folio = get_hotel_folio_by_id(conn, folio_id);
      if (!folio || !*folio) continue;
      const HotelFolio& f = **folio;
      std::string folio_amount = f.total_amount.value_or("");
      std::string norm_folio = normalize_amount_text(folio_amount);
      info("比较 - 住宿: {}, 发票金额(原始): {}, 发票金额(标准化): {}, 水单金额(原始): {}, 水单金额(标准化): {}, "
           "水单日期: {}至{}",
           stay.stay_id.value_or(""), *amount, norm_amount, folio_amount, norm_folio, f.check_in_date.value_or(""),
           f.check_out_date.value_or(""));
      if (norm_amount.empty() || norm_amount != norm_folio) continue;
      if (!norm_date)
        norm_date = date_utils::normalize_date(invoice_date, date_utils::ShortDateHint::UnambiguousOnly);
      std::string in = date_utils::normalize_date(f.check_in_date.value_or(""), date_utils::ShortDateHint::DayFirst);
      std::string out = date_utils::normalize_date(f.check_out_date.value_or(""), date_utils::ShortDateHint::DayFirst);
      auto pd = parse_normalized_date(*norm_date), pi = parse_normalized_date(in), po = parse_normalized_date(out);
      bool date_ok = pd && pi && po && std::chrono::sys_days{*pi} <= std::chrono::sys_days{*pd} &&
                     std::chrono::sys_days{*pd} <= std::chrono::sys_days{*po} + std::chrono::days{2};
      if (!date_ok) {
        info("金额匹配但日期不匹配: 原始发票日期={}, 标准化={}, 水单日期={}至{}", invoice_date, *norm_date, in, out);
        continue;
      }
      if (!invoice_city.empty()) {
        std::string stay_city = get_stay_city(stay);
        auto a = util::text::trim(invoice_city), b = util::text::trim(stay_city);
        if (!stay_city.empty() && !(!a.empty() && !b.empty() && a == b)) {
          info("金额和日期匹配但城市不同: 发票城市='{}', 住宿城市='{}', 跳过", invoice_city, stay_city);
          continue;
        }
      }
      info("✅ 找到金额和日期匹配的住宿: stay_id={}, 金额={}, 发票日期={}, 水单日期={}至{}", stay.stay_id.value_or(""),
           norm_amount, *norm_date, in, out);
      result.push_back(stay);
      break;
    }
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
