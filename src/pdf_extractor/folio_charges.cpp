// Charge passes and currency of the folio text parser.
#include "pdf_extractor/folio_brands.h"
#include "pdf_extractor/folio_common.h"
#include "pdf_extractor/folio_layouts.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::pdf_extractor {

using namespace folio;
namespace text = util::text;

// Reads tables whose cells were each extracted onto a line of their own. Descriptions, dates and
// amounts are gathered separately and paired by position, so the k-th of each forms one charge.
void collect_vertical_charge_table(const FolioLines& lines, ParsedHotelFolio& r) {
  std::vector<std::string_view> descriptions, dates, amounts;
  for (auto line : lines) {
    const std::string_view t = text::trim(line);
    if (has_any(t, {"DATE", "DESCRIPTION", "CHARGES", "日期", "账目说明", "消费", "~{", "Total", "Balance"})) continue;
    const Words table_words = {"房费", "洗衣", "其他", "餐饮费", "洗衣费", "迷你吧", "电话费"};
    // The whole line must equal a category. 「房费 500.00」 is therefore not collected here and is
    // left to the line patterns.
    if (std::find(table_words.begin(), table_words.end(), t) != table_words.end()) {
      descriptions.push_back(t);
      log_debug("[PDF提取-水单] 收集描述: {}", t);
    } else if (KVR_REGEX(kVtDate, R"(^\d{2}[/-]\d{2}[/-]\d{2}$)").is_match(t)) {
      dates.push_back(t);
      log_debug("[PDF提取-水单] 收集日期: {}", t);
    } else if (KVR_REGEX(kVtAmount, R"(^\d+\.\d{2}$)").is_match(t)) {
      amounts.push_back(t);
      log_debug("[PDF提取-水单] 收集金额: {}", t);
    }
  }
  log_debug("[PDF提取-水单] 收集结果: {} 描述, {} 日期, {} 金额", descriptions.size(), dates.size(), amounts.size());
  // Cells without a partner are dropped: two descriptions, three dates and two amounts give two
  // charges. One empty column gives none, which sends the caller on to the next method.
  const std::size_t n = std::min({descriptions.size(), dates.size(), amounts.size()});
  for (std::size_t k = 0; k < n; ++k) {
    r.charges.push_back({std::string(dates[k]), std::string(descriptions[k]), std::string(amounts[k])});
    log_debug("[PDF提取-水单] 添加消费项: {} {} {}", dates[k], descriptions[k], amounts[k]);
  }
}

bool is_non_consumption_charge(std::string_view d) {
  return has_any(d, {"非银行接口", "银行接口", "预授权", "押金", "退款", "调整", "转账"});
}

void parse_charge_line_patterns(const FolioLines& lines, ParsedHotelFolio& r) {
  const auto& two = KVR_REGEX(kLpTwo, R"((\d{1,2}[/-]\d{1,2}[/-]\d{2,4})\s+(.+?)\s+([\d,]+\.\d{2})\s+(\d+\.\d{2})\s*$)");
  const auto& one = KVR_REGEX(kLpOne, R"((\d{1,2}[/-]\d{1,2}[/-]\d{2,4})\s+(.+?)\s+([\d,]+\.\d{2})\s*$)");
  const auto& horizontal = KVR_REGEX(
      kLpHorizontal, R"((\d{2}[/-]\d{2}[/-]\d{2,4})\s+(房费|餐饮费|洗衣费|洗衣|迷你吧|电话费|其他)\s+([\d,]+\.\d{2}))");
  for (auto line : lines) {
    const std::string_view t = text::trim(line);
    if (has_any(t, {"~{", "$Folio", "G#:", "RN:", "FOLIO:"})) continue;
    // The two-amount pattern must go first. On 「01/05/24 房费 1,376.00 0.00」 it takes 1,376.00,
    // while the one-amount pattern would take 0.00 and leave 1,376.00 in the description.
    auto m = two.find(t);
    const bool two_amounts = m.has_value();
    if (!m) m = one.find(t);
    if (m) {
      const std::string date(m->str(1));
      const std::string description = extract_cjk_runs(std::string(text::trim(m->str(2))));
      const std::string amount(m->str(3));
      if (is_non_consumption_charge(description)) {
        log_debug("[PDF提取-水单] 排除非消费项目: {}", description);
        // Leaves the line altogether, so the horizontal pattern below cannot add an excluded item
        // after all.
        continue;
      }
      if (two_amounts)
        log_debug("[PDF提取-水单] 皇冠假日格式(双金额): {} {} {}", date, description, amount);
      else
        log_debug("[PDF提取-水单] 皇冠假日格式: {} {} {}", date, description, amount);
      r.charges.push_back({date, description, amount});
      continue;
    }
    // Not tied to the line end, so it catches rows with text after the amount, such as 「01/05/24
    // 房费 500.00 CNY」, which both patterns above refuse.
    if (auto h = horizontal.find(t)) {
      log_debug("[PDF提取-水单] 水平格式添加: {} {} {}", h->str(1), h->str(2), h->str(3));
      r.charges.push_back({std::string(h->str(1)), std::string(h->str(2)), std::string(h->str(3))});
    }
  }
}

// Unknown codes and codes of another length give 其他消费, so the result is never empty. The returned
// views point at string literals and stay valid after the call.
std::string_view map_folio_charge_code(std::string_view code) {
  if (text::char_count(code) != 5) return "其他消费";
  constexpr std::pair<std::string_view, std::string_view> codes[] = {
      {"99200", "房费"},   {"15100", "餐饮费"}, {"16500", "洗衣费"},  {"29121", "增值税"},
      {"29122", "城市税"}, {"29200", "服务费"}, {"29300", "其他费用"}};
  for (const auto& [c, d] : codes)
    if (c == code) return d;
  return "其他消费";
}

void parse_folio_coded_charges(const FolioLines& lines, ParsedHotelFolio& r) {
  for (auto line : lines) {
    if (!has(line, "~{") || !has(line, "FOLIO:")) continue;
    // One encoded line can hold several code and amount pairs. "99200|500.00" becomes a 房费 charge
    // of 500.00, dated with the check-in date because the pair has no date of its own.
    for (const auto& m : KVR_REGEX(kCodedCharge, R"((\d+)\|(\d+\.\d{2}))").find_all(line)) {
      if (m.str(2).empty()) continue;
      r.charges.push_back({r.check_in_date, std::string(map_folio_charge_code(m.str(1))), std::string(m.str(2))});
    }
  }
}

// The first line with a marker decides, and within a line the table order does: "USD 100 = CNY
// 700" gives CNY. Without a marker the currency stays unchanged.
void detect_folio_currency(const FolioLines& lines, ParsedHotelFolio& r) {
  constexpr std::pair<std::string_view, std::string_view> markers[] = {
      {"CNY", "CNY"}, {"RMB", "CNY"}, {"人民币", "CNY"}, {"USD", "USD"}, {"$", "USD"}, {"EUR", "EUR"}, {"€", "EUR"}};
  for (auto line : lines) {
    const std::string upper = text::to_upper(line);
    for (const auto& [marker, currency] : markers) {
      if (has(upper, marker)) {
        r.currency = std::string(currency);
        return;
      }
    }
  }
}

// Each charge method runs only while the list is empty, so one printed charge is not added twice
// by different methods. Charges already present on entry would count as a successful table read
// and skip the fallbacks.
void run_folio_charge_steps(const FolioLines& lines, ParsedHotelFolio& r, bool crowne_plaza_hint) {
  collect_vertical_charge_table(lines, r);
  if (!r.charges.empty()) {
    log_debug("[PDF提取-水单] 表格解析完成，共 {} 条消费记录", r.charges.size());
  } else {
    log_debug("[PDF提取-水单] 垂直解析失败，尝试水平格式");
    parse_charge_line_patterns(lines, r);
    log_debug("[PDF提取-水单] 表格解析完成，共 {} 条消费记录", r.charges.size());
    if (r.charges.empty()) {
      log_debug("[PDF提取-水单] 使用 FOLIO 编码数据作为备用方案");
      parse_folio_coded_charges(lines, r);
      // Either the name already read or the caller's hint opens the brand rules, so they also work
      // when no hotel name was found.
      if (r.charges.empty() && ((r.hotel_name && has(*r.hotel_name, "皇冠假日")) || crowne_plaza_hint)) {
        log_debug("[PDF提取-水单] 皇冠假日酒店专用消费明细提取");
        extract_crowne_plaza_charges(r, lines);
      }
    }
  }
  // Runs whichever charge method succeeded, and also when none did.
  detect_folio_currency(lines, r);
}

}  // namespace kvr::pdf_extractor
