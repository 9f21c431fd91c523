/*
 * Turns extracted folio text into a ParsedHotelFolio. Text with the script's Chinese labels goes
 * to a reader of labelled lines and a charge section; other text passes through a fixed chain of
 * hotel-name, brand-layout, date, total and charge steps that all write to one record. Many steps
 * fill only what is still empty and some overwrite, so reordering the chain changes results. Both
 * routes end with the Shangri-La and Holiday Inn name steps, which also see the whole text.
 */
#include "pdf_extractor/folio_parser.h"

#include "pdf_extractor/folio_brands.h"
#include "pdf_extractor/folio_common.h"
#include "pdf_extractor/folio_layouts.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::pdf_extractor {

using namespace folio;
namespace text = util::text;

namespace {

// Splits at runs of Unicode white space.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  // Leading white space makes an empty first piece; dropping it keeps the date at the front. The
  // views point into s and are valid only as long as its text.
  for (const auto& piece : KVR_REGEX(kWhiteRuns, R"(\s+)").split(s))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

void find_hotel_name_line(const Lines& lines, ParsedHotelFolio& r) {
  for (auto line : lines) {
    const std::string upper = text::to_upper(line);
    if (!has_any(upper, {"HOTEL", "酒店", "SHERATON", "MARRIOTT", "HILTON", "HOLIDAY"})) continue;
    if (has_any(upper, {"IHG REWARDS", "USER ID"})) continue;
    if (line.size() < 4 || line.size() > 99) continue;
    const std::string_view t = text::trim(line);
    // A label line is skipped, not taken as the end of the search, so a real name further down is
    // still found.
    if (is_folio_label_noise(t)) continue;
    r.hotel_name = std::string(t);
    return;
  }
}

void correct_sheraton_hotel_name(ParsedHotelFolio& r) {
  // Works only when a greeting line was taken for the hotel name; a proper name is left as it is.
  if (!r.hotel_name || !has_any(*r.hotel_name, {"感谢您选择", "Thank you for staying at"})) return;
  auto m = KVR_REGEX(kSheratonCity, R"(Sheraton\s+([A-Za-z]+)\s+Hotel)").find(*r.hotel_name);
  if (!m) return;
  constexpr std::pair<std::string_view, std::string_view> cities[] = {
      {"Xuzhou", "徐州喜来登酒店"},   {"Qingdao", "青岛喜来登酒店"},  {"Beijing", "北京喜来登酒店"},
      {"Chengdu", "成都喜来登酒店"},  {"Nanjing", "南京喜来登酒店"},  {"Shanghai", "上海喜来登酒店"},
      {"Shenzhen", "深圳喜来登酒店"}, {"Hangzhou", "杭州喜来登酒店"}, {"Changsha", "长沙喜来登酒店"},
      {"Guangzhou", "广州喜来登酒店"}};
  const std::string_view city = m->str(1);
  // Cities not in the table keep their Latin spelling: "Sheraton Wuhan Hotel" becomes
  // "Wuhan喜来登酒店", whereas Xuzhou becomes "徐州喜来登酒店".
  std::string name = fmt::format("{}喜来登酒店", city);
  for (const auto& [word, full] : cities)
    if (word == city) name = std::string(full);
  log_debug("[PDF 提取 - 喜来登] 修正酒店名称: {} -> {}", *r.hotel_name, name);
  r.hotel_name = std::move(name);
}

void repair_crowne_plaza_hotel_name(const Lines& lines, ParsedHotelFolio& r) {
  // A full Chinese brand name in the text overrides the name found before, whatever that was.
  for (auto line : lines) {
    if (auto m = KVR_REGEX(kCpCnName, R"(([\u{4e00}-\u{9fa5}]+皇冠假日酒店))").find(line)) {
      r.hotel_name = std::string(text::trim(m->str(1)));
      log_debug("[PDF 提取 - 皇冠假日] 从 OCR 提取到酒店名称：{}", *r.hotel_name);
      break;
    }
  }
  // The mixed Chinese and English form is tried only if there is still no name or just the
  // placeholder.
  if (!r.hotel_name || has(*r.hotel_name, "HOTELS RESORTS")) {
    for (auto line : lines) {
      if (!has(line, "Crowne Plaza")) continue;
      auto m = KVR_REGEX(kCpMixedName, R"(([\u{4e00}-\u{9fa5}]{4,})\s*Crowne Plaza)").find(line);
      if (!m) continue;
      const std::string captured(text::trim(m->str(1)));
      if (!has_any(captured, {"皇冠", "程日"})) continue;
      std::string repaired = captured;
      // Corrects a misread character: "皇冠程日酒店" becomes "皇冠假日酒店". The 6 is the byte length of the
      // two UTF-8 characters replaced, and the loop ends because each round removes one
      // misreading.
      for (std::size_t pos; (pos = repaired.find("程日")) != std::string::npos;) repaired.replace(pos, 6, "假日");
      r.hotel_name = fmt::format("{} Crowne Plaza", repaired);
      log_debug("[PDF 提取 - 皇冠假日] 从 OCR 提取并修正酒店名称：{} -> {}", captured, repaired);
      break;
    }
  }
  if (r.hotel_name && has(*r.hotel_name, "HOTELS RESORTS")) {
    r.hotel_name.reset();
    log_debug("[PDF 提取 - 皇冠假日] 无效占位酒店名已清空，避免误匹配");
  }
}

}  // namespace

ParsedHotelFolio parse_pdfplumber_folio_text(std::string_view t) {
  log_debug("[PDF提取-水单] 检测到 pdfplumber 结构化数据格式");
  ParsedHotelFolio r;
  const Lines lines = split_document_lines(t);
  // Maps each label to the record field it fills, so a further label needs only a new row.
  const std::pair<std::string_view, std::optional<std::string> ParsedHotelFolio::*> labels[] = {
      {"酒店名称:", &ParsedHotelFolio::hotel_name},     {"客人姓名:", &ParsedHotelFolio::guest_name},
      {"房号:", &ParsedHotelFolio::room_number},        {"入住日期:", &ParsedHotelFolio::check_in_date},
      {"离店日期:", &ParsedHotelFolio::check_out_date}, {"水单号:", &ParsedHotelFolio::folio_number},
      {"总金额:", &ParsedHotelFolio::total_amount}};
  for (auto line : lines) {
    for (const auto& [label, field] : labels) {
      if (!line.starts_with(label)) continue;
      // The first colon is the label's own, so colons in the value survive. A label with nothing
      // after it stores an empty string, not an absent value; a repeated label overwrites.
      r.*field = std::string(text::trim(line.substr(line.find(':') + 1)));
      break;
    }
  }
  bool in_section = false;
  for (auto line : lines) {
    if (!in_section) {
      in_section = has(line, "消费明细:");
      continue;
    }
    // The raw text follows the charge section; stopping here keeps its lines from being read as
    // charges.
    if (line.starts_with("原始文本:")) break;
    if (has(line, "消费明细:")) continue;
    const auto parts = pieces(line);
    // A charge needs a date, a description and an amount. "2024-03-05 Room Charge 680.00" splits
    // into four pieces, and the middle two are joined again as "Room Charge".
    if (parts.size() < 3) continue;
    const std::string_view date = parts.front(), amount = parts.back();
    if (!has_any(date, {"/", "-"}) || !reads_as_float(amount)) continue;
    std::string description;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      if (i > 1) description += ' ';
      description += parts[i];
    }
    r.charges.push_back({std::string(date), std::move(description), std::string(amount)});
  }
  log_info("[PDF提取-水单] 从 pdfplumber 格式提取完成: 酒店={}, 水单号={}, 房号={}, 客人={}, 入住={}, 离店={}, 消费项={}",
           shown(r.hotel_name), shown(r.folio_number), shown(r.room_number), shown(r.guest_name),
           shown(r.check_in_date), shown(r.check_out_date), r.charges.size());
  fill_shangri_la_hotel_name(r, t);
  fill_holiday_inn_hotel_name(r, t);
  return r;
}

ParsedHotelFolio parse_hotel_folio_text(std::string_view t, std::string_view file_name_lower) {
  // One of these labels is enough, and the file name then plays no part.
  if (has_any(t, {"酒店名称:", "水单号:", "房号:"})) return parse_pdfplumber_folio_text(t);
  ParsedHotelFolio r;
  const Lines lines = split_document_lines(t);
  // Needed before the header step returns the same hint, because the hotel name is repaired first.
  const bool crowne_plaza_hint = has(file_name_lower, "crown") || has(file_name_lower, "皇冠") ||
                                 has(t, "Crowne Plaza") || has(t, "皇冠假日") || (has(t, "F#:") && has(t, "FA:")) ||
                                 (has(t, "NL:") && has(t, "FA:"));
  find_hotel_name_line(lines, r);
  correct_sheraton_hotel_name(r);
  if (crowne_plaza_hint) repair_crowne_plaza_hotel_name(lines, r);
  // The pre-pass comes before the Crowne Plaza header, which may overwrite room and dates; the
  // second Sheraton step then fills guest and folio number only where the header left them empty.
  prefill_sheraton_coded_fields(lines, r);
  const bool hint = parse_crowne_plaza_header_line(t, lines, file_name_lower, r);
  parse_sheraton_coded_lines(lines, r);
  bool urcove_taken = false;
  // Recognised by the brand name or by two of its labels together. Taking this route switches the
  // Hilton step off.
  if (has_any(t, {"UrCove", "逸扉"}) || (has(t, "宾客姓名") && has(t, "中央预订号"))) {
    parse_urcove_folio_lines(lines, r);
    urcove_taken = true;
  }
  parse_hilton_folio_layout(t, lines, r, urcove_taken);
  // Runs after the layouts because it takes dates by position, without labels. Earlier, its
  // guesses would fill the fields and block the labelled dates of the UrCove and Hilton steps.
  fill_stay_dates_from_lines(lines, r);
  find_folio_total_amount(lines, r);
  run_folio_charge_steps(lines, r, hint);
  fill_shangri_la_hotel_name(r, t);
  fill_holiday_inn_hotel_name(r, t);
  return r;
}

}  // namespace kvr::pdf_extractor
