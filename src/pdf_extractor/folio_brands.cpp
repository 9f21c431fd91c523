/*
 * Applies brand-specific rules to folio text for charges and hotel names. Charge reading tries
 * line shapes from the most to the least specific and appends to the list it is given, using the
 * record's check-in date where a line shape supplies none. The name fills leave a usable name
 * alone and otherwise go from strict patterns to looser fallbacks. The Holiday Inn fill can change
 * more than the name, because it first merges a full parse when the text is an information
 * invoice.
 */
#include "pdf_extractor/folio_brands.h"

#include "pdf_extractor/folio_common.h"
#include "util/regex.h"
#include "util/text.h"

#include <charconv>

namespace kvr::pdf_extractor {

using namespace folio;
namespace text = util::text;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The macro brings its own capture group, which shifts the numbers after it: the amount is group 4
// in format 1, group 3 in format 2 and group 2 in format 3.
#define KVR_CP_CATEGORIES "(房费|餐饮费|洗衣费|洗衣|迷你吧|电话费|其他|客人湿洗|服务费|增值税|城市税)"

}  // namespace

// A line adds at most one charge. Format 3 has to come after the dated formats: it would also
// match 「01/05/24 房费 500.00」, but would lose the printed date and use the check-in date instead.
void extract_crowne_plaza_charges(ParsedHotelFolio& record, const std::vector<std::string_view>& lines) {
  log_info("[PDF提取-皇冠假日] 开始提取皇冠假日酒店消费明细，共 {} 行文本", lines.size());
  const auto& f1 = KVR_REGEX(kCpFormat1, R"((\d{1,2}[/-]\d{1,2}[/-]\d{2,4})\s+(.+?)\s+)" KVR_CP_CATEGORIES R"(\s+(\d+\.\d{2}))");
  const auto& f2 = KVR_REGEX(kCpFormat2, R"((\d{2}[/-]\d{2}[/-]\d{2,4})\s+)" KVR_CP_CATEGORIES R"(\s+(\d+\.\d{2}))");
  const auto& f3 = KVR_REGEX(kCpFormat3, KVR_CP_CATEGORIES R"(\s+(\d+\.\d{2}))");
  // An amount with thousands separators keeps its whole value ("1,376.00" is 1376.00).
  const auto& f4 = KVR_REGEX(kCpFormat4, R"(((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2})\s*$)");
  const auto& f5 = KVR_REGEX(kCpFormat5, R"(((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))");
  const std::size_t before = record.charges.size();
  auto default_room_charge = [&](std::string_view amount) {
    record.charges.push_back({record.check_in_date, std::string("房费"), std::string(amount)});
  };
  for (std::size_t p = 0; p < lines.size(); ++p) {
    const std::string_view t = text::trim(lines[p]);
    if (t.empty()) continue;
    // Encoded data lines can contain digits that look like amounts, so they are dropped before any
    // format is tried.
    if (has_any(t, {"F#:", "FA:", "FC:", "NL:", "BHC:", "~{"})) {
      log_debug("[PDF提取-皇冠假日] 跳过编码数据行[{}]: {}", p, t);
      continue;
    }
    if (auto m = f1.find(t)) {
      // Group 2, the text between date and category, is left out: 「01/05/24 1203 房费 500.00」 is
      // stored as 01/05/24, 房费, 500.00.
      record.charges.push_back({std::string(m->str(1)), std::string(m->str(3)), std::string(m->str(4))});
      log_info("[PDF提取-皇冠假日] 格式1提取到消费项[{}]: {} {} {}", p, m->str(1), m->str(3), m->str(4));
      continue;
    }
    if (auto m = f2.find(t)) {
      record.charges.push_back({std::string(m->str(1)), std::string(m->str(2)), std::string(m->str(3))});
      log_info("[PDF提取-皇冠假日] 格式2提取到消费项[{}]: {} {} {}", p, m->str(1), m->str(2), m->str(3));
      continue;
    }
    if (auto m = f3.find(t)) {
      record.charges.push_back({record.check_in_date, std::string(m->str(1)), std::string(m->str(2))});
      log_info("[PDF提取-皇冠假日] 格式3提取到消费项[{}]: {} {}", p, m->str(1), m->str(2));
      continue;
    }
    // No `continue` is needed after a hit: the charge just added makes the list non-empty, which
    // also keeps format 5 from firing on the same line.
    if (auto m = f4.find(t); m && record.charges.empty()) {
      const std::string a = without_commas(m->str(1));
      default_room_charge(a);
      log_info("[PDF提取-皇冠假日] 格式4提取到金额[{}]，添加默认房费: {}", p, a);
    }
    if (auto m = f5.find(t); m && record.charges.empty()) {
      const std::string a = without_commas(m->str(1));
      double v = 0;
      auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
      // Format 5 takes an amount anywhere in the line, so small figures are refused: 10.00 is
      // skipped and 10.01 accepted. A skipped line leaves the list empty, and a later line can
      // still supply the room charge.
      if (ec == std::errc() && end == a.data() + a.size() && v > 10.0) {
        default_room_charge(a);
        log_info("[PDF提取-皇冠假日] 格式5提取到金额[{}]，添加默认房费: {}", p, a);
      }
    }
  }
  log_info("[PDF提取-皇冠假日] 消费明细提取完成，共提取 {} 条记录", record.charges.size() - before);
}

bool is_holiday_inn_donghua_folio(std::string_view t) {
  // The title is matched in its exact case and is required; a brand or place hint alone is not
  // enough. Latin hints are compared in upper case.
  if (!has(t, "INFORMATION INVOICE")) return false;
  const std::string upper = text::to_upper(t);
  return has(upper, "HOLIDAY INN") || has(t, "假日酒店") || has(upper, "IHG") || has(t, "东华") || has(upper, "DONGHUA");
}

ParsedHotelFolio parse_holiday_inn_donghua_folio(std::string_view t) {
  ParsedHotelFolio r;
  const std::string upper = text::to_upper(t);
  if (has(t, "深圳东华") || has(upper, "SHENZHEN DONGHUA") || (has(t, "东华") && has(t, "假日"))) {
    r.hotel_name = "深圳东华假日酒店";
  } else if (auto m = group1(KVR_REGEX(kHiName, R"((?i)(Holiday\s*Inn\s+[A-Za-z][A-Za-z\s\-]{2,40}))"), t)) {
    r.hotel_name = trimmed(*m);
  }
  if (auto m = group1(KVR_REGEX(kHiGuest, R"((?i)Guest\s*Name\s*:?\s*([A-Za-z][A-Za-z .'-]{1,40}))"), t)) {
    r.guest_name = trimmed(*m);
  } else {
    // Serves names that do not begin with a Latin letter, which the pattern above refuses: "Guest
    // Name" with 张三 on the next line gives 张三.
    const auto lines = split_document_lines(t);
    // Writing the bound as i + 1 avoids the wrap-around that size() - 1 would cause on an empty
    // list.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string_view lt = text::trim(lines[i]);
      const std::string lower = text::to_lower(lt);
      if (lower != "guest name" && !lower.starts_with("guest name:")) continue;
      const std::string_view next = text::trim(lines[i + 1]);
      // A following line that mentions an address is the next label, not a name; the loop then
      // looks for another guest label.
      if (!next.empty() && next.size() <= 40 && !has(text::to_lower(next), "address")) {
        r.guest_name = std::string(next);
        break;
      }
    }
  }
  r.room_number = group1(KVR_REGEX(kHiRoom, R"((?i)Room\s*No\.?\s*:?\s*(\d{3,5}))"), t);
  r.check_in_date = group1(KVR_REGEX(kHiArrival, R"((?i)Arrival\s*:?\s*(\d{2}/\d{2}/\d{2,4}))"), t);
  r.check_out_date = group1(KVR_REGEX(kHiDeparture, R"((?i)Departure\s*:?\s*(\d{2}/\d{2}/\d{2,4}))"), t);
  r.folio_number = group1(KVR_REGEX(kHiConf, R"((?i)Conf\s*No\.?\s*:?\s*(\d{4,12}))"), t);
  // A balance marked CNY takes precedence over total charges. "Balance: 1,376.00 CNY" is stored as
  // 1376.00.
  if (auto m = group1(KVR_REGEX(kHiBalance, R"((?i)Balance\s*:?\s*([\d,]+\.\d{2})\s*CNY)"), t)) {
    r.total_amount = without_commas(*m);
  } else if (auto m2 = group1(KVR_REGEX(kHiTotal, R"((?i)Total\s*:?\s*Charges\s*:?\s*([\d,]+\.\d{2}))"), t)) {
    r.total_amount = without_commas(*m2);
  }
  // Takes the first room charge row only, so this parse holds at most one charge. Its amount
  // becomes the total when neither pattern above matched.
  if (auto m = KVR_REGEX(kHiRoomCharge, R"((\d{2}/\d{2}/\d{2,4})\s+Room\s+Charge\s+([\d,]+\.\d{2}))").find(t)) {
    const std::string amount = without_commas(m->str(2));
    r.charges.push_back({std::string(m->str(1)), std::string("Room Charge"), amount});
    if (!r.total_amount) r.total_amount = amount;
  }
  r.currency = "CNY";
  return r;
}

void fill_holiday_inn_hotel_name(ParsedHotelFolio& record, std::string_view t) {
  // Has to happen before the blank test below; otherwise a label mistaken for a name would count
  // as a name and stop the fill.
  if (record.hotel_name && is_folio_label_noise(*record.hotel_name)) record.hotel_name.reset();
  if (is_holiday_inn_donghua_folio(t)) merge_folio_parse_results(record, parse_holiday_inn_donghua_folio(t));
  if (!is_blank(record.hotel_name)) return;
  if (auto m = group1(KVR_REGEX(kHiFillCn, R"(([\u{4e00}-\u{9fa5}]{2,24}(?:东华)?假日酒店(?:有限公司)?))"), t)) {
    record.hotel_name = trimmed(*m);
    log_info("[PDF提取-假日酒店-补漏] 已填入酒店名称(中文): {}", *record.hotel_name);
    return;
  }
  if (auto m = group1(KVR_REGEX(kHiFillEn, R"((?i)(Holiday\s*Inn(?:\s+[A-Za-z][A-Za-z\s\-]{2,40})?))"), t)) {
    std::string name = trimmed(*m);
    // The pattern bounds the place part but not the white space between words, so a match can
    // still grow too long. Then the line scan below decides.
    if (name.size() >= 8 && name.size() <= 80) {
      log_info("[PDF提取-假日酒店-补漏] 已填入酒店名称(英文): {}", name);
      record.hotel_name = std::move(name);
      return;
    }
  }
  // Last resort, which takes the whole line as the name. It is also the only step that accepts IHG
  // HOTELS; the 99-byte limit keeps long running text out.
  for (auto line : split_document_lines(t)) {
    const std::string_view lt = text::trim(line);
    if (lt.empty() || lt.size() > 99) continue;
    const std::string upper = text::to_upper(lt);
    if (has(upper, "HOLIDAY INN") || has(upper, "IHG HOTELS")) {
      record.hotel_name = std::string(lt);
      log_info("[PDF提取-假日酒店-补漏] 已填入酒店名称(行匹配): {}", lt);
      return;
    }
  }
}

std::optional<std::string> find_shangri_la_name_above(const std::vector<std::string_view>& lines, std::size_t first,
                                                      std::size_t end, const util::Regex& pattern) {
  // Walks upwards, so the match nearest to `end` wins. `i` stays one above the index it reads,
  // which lets the unsigned counter stop correctly when `first` is 0.
  for (std::size_t i = end; i > first; --i) {
    if (i - 1 >= lines.size()) continue;
    if (auto m = pattern.find(text::trim(lines[i - 1]))) {
      std::string_view v = text::trim(m->str(0));
      if (!v.empty() && v.size() <= 80) return std::string(v);
    }
  }
  return std::nullopt;
}

void fill_shangri_la_hotel_name(ParsedHotelFolio& record, std::string_view t) {
  if (!is_blank(record.hotel_name)) return;
  const std::string upper = text::to_upper(t);
  // One of three signs is enough: the invoice title, an encoded block with both markers, or a room
  // or service charge together with a balance or total word.
  const bool strong = has(t, "INFORMATION INVOICE") || (has(t, "~{") && has(t, "G#:")) ||
                      (has_any(t, {"房费", "服务费"}) && (has(t, "余额") || has(upper, "BALANCE") || has(upper, "TOTAL")));
  if (!strong) {
    log_debug("[PDF提取-香格里拉-补漏] 未触发：缺少强特征(INFORMATION INVOICE / G# 编码块 / 房费+余额等)");
    return;
  }
  // Takes just one word after the brand: "Shangri-La Hotel Shenzhen" gives "Shangri-La Hotel".
  const auto& english = KVR_REGEX(kShangriLaEn, R"((?i)Shangri-La\s+[A-Za-z]+)");
  auto chinese = [&](std::string_view tag) {
    if (!has(t, "香格里拉")) return;
    if (auto m = KVR_REGEX(kShangriLaCn, R"(([\u4e00-\u9fa5]{2,12}香格里拉(?:大酒店)?))").find(t)) {
      const std::string_view v = text::trim(m->str(1));
      if (!v.empty() && v.size() <= 40) {
        record.hotel_name = std::string(v);
        logger::log_lazy(logger::Level::Info, [&] { return fmt::format("[PDF提取-香格里拉-补漏] 已填入酒店名称({}): {}", tag, v); });
      }
    }
  };
  auto whole = english.find(t);
  if (!whole) {
    chinese("中文页眉");
    return;
  }
  const auto lines = split_document_lines(t);
  const auto& table_row = KVR_REGEX(kShangriLaRow, R"(\d{1,2}/\d{1,2}/\d{2}\s+.*房费)");
  std::optional<std::size_t> anchor;
  for (std::size_t i = 0; i < lines.size() && !anchor; ++i) {
    const std::string_view lt = text::trim(lines[i]);
    // The anchor is the first line that looks like part of the charge table: a tax line, the
    // column header or a dated 房费 row.
    if (has(lt, "Value Added Tax") || (has(lt, "日期") && has(lt, "项目")) || table_row.is_match(lt)) anchor = i;
  }
  std::optional<std::string> above = anchor ? find_shangri_la_name_above(lines, *anchor >= 10 ? *anchor - 10 : 0, *anchor, english)
                                            : find_shangri_la_name_above(lines, 0, lines.size(), english);
  if (above) {
    log_info("[PDF提取-香格里拉-补漏] 已填入酒店名称(英文表上行): {}", *above);
    record.hotel_name = std::move(above);
    return;
  }
  // Reached when the English name stands outside the searched window or is split over a line
  // break, which the whole-text match can span but a single line cannot.
  const std::string_view v = text::trim(whole->str(0));
  if (!v.empty() && v.size() <= 80) {
    record.hotel_name = std::string(v);
    log_info("[PDF提取-香格里拉-补漏] 已填入酒店名称(全文回退): {}", v);
    return;
  }
  // The English match was too long to use, so the Chinese name gets a last try.
  chinese("中文回退");
}

}  // namespace kvr::pdf_extractor
