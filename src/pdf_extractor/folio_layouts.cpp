/*
 * Reads known folio layouts, line by line, into a record that the caller passes from step to step.
 * The steps share no state but that record, so their order decides which value survives: many
 * fields are set only while empty, whereas the Sheraton pre-pass, the Crowne Plaza header and the
 * total overwrite what is there. A step whose marks are missing from the text leaves the record as
 * it was. Dates and amounts stay text, in the form the folio gives them, apart from commas removed
 * from totals.
 */
#include "pdf_extractor/folio_layouts.h"

#include "pdf_extractor/folio_common.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::pdf_extractor {

using namespace folio;
namespace text = util::text;

namespace {

// Both marks must stand on the same line; on other folios the two Sheraton steps therefore change
// nothing.
bool is_sheraton_coded_line(std::string_view line) { return has(line, "~{") && has(line, "G#:"); }

}  // namespace

void prefill_sheraton_coded_fields(const FolioLines& lines, ParsedHotelFolio& r) {
  for (auto line : lines) {
    if (!is_sheraton_coded_line(line)) continue;
    // No test for an earlier value here, so each field ends with the last coded line that carries
    // it: RN:1203 followed later by RN:1508 leaves 1508. A line without the mark keeps the earlier
    // value.
    if (auto v = group1(KVR_REGEX(kShRoom, R"(RN:(\d+))"), line)) r.room_number = v;
    if (auto v = group1(KVR_REGEX(kShArrive, R"(GA:(\d{4}-\d{2}-\d{2}))"), line)) r.check_in_date = v;
    if (auto v = group1(KVR_REGEX(kShDepart, R"(GD:(\d{4}-\d{2}-\d{2}))"), line)) r.check_out_date = v;
  }
}

void parse_sheraton_coded_lines(const FolioLines& lines, ParsedHotelFolio& r) {
  for (auto line : lines) {
    if (!is_sheraton_coded_line(line)) continue;
    log_debug("[PDF 提取 - 喜来登格式] 检测到喜来登编码格式");
    // Unlike the pre-pass, this fills gaps only, so the first usable line wins and a folio number
    // from the Crowne Plaza header is kept.
    if (!r.guest_name) {
      // Each part runs up to the next bar, and both must be present: "GF:A|GN:B|" gives "A B".
      if (auto m = KVR_REGEX(kShGuest, R"(GF:([^|]+)\|GN:([^|]+))").find(line)) {
        r.guest_name = std::string(text::trim(fmt::format("{} {}", m->str(1), m->str(2))));
        log_debug("[PDF 提取 - 喜来登格式] 提取到客人姓名：{}", *r.guest_name);
      }
    }
    if (!r.folio_number) {
      if (auto v = group1(KVR_REGEX(kShFolio, R"(G#:(\d+))"), line)) {
        r.folio_number = v;
        log_debug("[PDF 提取 - 喜来登格式] 提取到水单号：{}", *v);
      }
    }
  }
}

void parse_urcove_folio_lines(const FolioLines& lines, ParsedHotelFolio& r) {
  log_debug("[PDF提取-水单] 检测到逸扉(UrCove)酒店格式");
  // Two forms of the same date: one found anywhere in a line, the other only when the line holds
  // nothing else. Month and day need two digits in both.
  const auto& date = KVR_REGEX(kUcDate, R"((\d{4}[/-]\d{2}[/-]\d{2}))");
  const auto& date_line = KVR_REGEX(kUcDateLine, R"(^(\d{4}[/-]\d{2}[/-]\d{2})$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!r.guest_name && has_any(line, {"宾客姓名", "Guest Name"})) {
      // Skips everything after the label that is not Chinese, such as "/Guest Name: ", then takes
      // two to four Chinese characters that end at white space or the line end. A longer run gives
      // no match.
      if (auto v = group1(KVR_REGEX(kUcGuest, R"((?:姓名|name)[^\u4e00-\u9fa5]*?([\u4e00-\u9fa5]{2,4})(?:\s|$))"), line)) {
        r.guest_name = v;
        log_debug("[PDF提取-水单] 逸扉格式提取到客人姓名: {}", *v);
      }
    }
    if (!r.room_number && has_any(line, {"房间号码", "Room No"})) {
      // The bilingual label is tried before its halves, and the first hit ends the search. The
      // closing non-digit or line end stops a longer number from being cut: "Room No. 12345" gives
      // no room rather than 1234.
      for (const util::Regex* re : {&KVR_REGEX(kUcRoom1, R"(房间号码/Room\s*No\.?\s*([0-9]{3,4})(?:\D|$))"),
                                    &KVR_REGEX(kUcRoom2, R"(Room\s*No\.?\s*([0-9]{3,4})(?:\D|$))"),
                                    &KVR_REGEX(kUcRoom3, R"(房间号码[\s:]?([0-9]{3,4})(?:\D|$))")}) {
        if (auto v = group1(*re, line)) {
          r.room_number = v;
          log_debug("[PDF提取-水单] 逸扉格式提取到房号: {}", *v);
          break;
        }
      }
    }
    if (!r.folio_number && has_any(line, {"CRS", "中央预订", "Reservation", "预订单号"})) {
      // In this layout the reservation number becomes the folio number. At least ten digits are
      // needed, so a short number beside the label is passed over.
      for (const util::Regex* re : {&KVR_REGEX(kUcRes1, R"(中央预订号/CRS\s*No\.?\s*([0-9]{10,20}))"),
                                    &KVR_REGEX(kUcRes2, R"(预订单号/Reservation\s*No\.?\s*([0-9]{10,20}))"),
                                    &KVR_REGEX(kUcRes3, R"(CRS\s*No\.?\s*([0-9]{10,20}))"),
                                    &KVR_REGEX(kUcRes4, R"(Reservation\s*No\.?\s*([0-9]{10,20}))"),
                                    &KVR_REGEX(kUcRes5, R"(预订单号[\s:]?([0-9]{10,20}))")}) {
        if (auto v = group1(*re, line)) {
          r.folio_number = v;
          log_debug("[PDF提取-水单] 逸扉格式提取到水单号(预订号): {}", *v);
          break;
        }
      }
    }
    if (!r.check_in_date && has_any(line, {"到店时间", "Arrival"})) {
      if (auto v = group1(date, line)) {
        r.check_in_date = v;
        log_debug("[PDF提取-水单] 逸扉格式提取到入住日期: {}", *v);
      }
    }
    if (!r.check_out_date && has_any(line, {"离店时间", "Departure"})) {
      if (auto v = group1(date, line)) {
        r.check_out_date = v;
        log_debug("[PDF提取-水单] 逸扉格式提取到离店日期: {}", *v);
      }
    }
    const std::string_view trimmed = text::trim(line);
    // Logged only; the charge step below looks back at the previous line by itself.
    if (date_line.is_match(trimmed)) log_debug("[PDF提取-水单] 逸扉格式发现日期行: {}", trimmed);
    // A charge row carries its date on the same line or alone on the line before it. "2024/03/05
    // 房费 680.00" gives all three values at once; "房费 680.00" needs the date line above.
    if (has_any(line, {"房费", "ROOM CHARGE", "手工信用卡", "Manual Credit"})) {
      auto d = group1(date, line);
      // The index test keeps the look back inside the list when the first line is a charge row.
      if (!d && i > 0) {
        d = group1(date_line, text::trim(lines[i - 1]));
        if (d) log_debug("[PDF提取-水单] 逸扉格式从上一行提取日期: {}", *d);
      }
      // The room words win when a line names both kinds of charge.
      const char* description = has_any(line, {"房费", "ROOM CHARGE"}) ? "房费" : "手工信用卡消费";
      // The first digit must be 1 to 9, so a plain "0.00" is no amount and adds no charge.
      auto amount = group1(KVR_REGEX(kUcAmount, R"(([1-9]\d*\.\d{2}))"), line);
      // A row lacking either value is dropped, so each charge added here has a date and an amount.
      if (d && amount) {
        r.charges.push_back({d, std::string(description), amount});
        log_debug("[PDF提取-水单] 逸扉格式提取到消费明细: {}", charge_debug_text(r.charges.back()));
      }
    }
  }
  log_info("[PDF提取-水单] 逸扉格式解析完成: 酒店={}, 客人={}, 房号={}, 水单号={}, 入住={}, 离店={}, 消费项={}",
           shown(r.hotel_name), shown(r.guest_name), shown(r.room_number), shown(r.folio_number),
           shown(r.check_in_date), shown(r.check_out_date), r.charges.size());
}

void parse_hilton_folio_layout(std::string_view t, const FolioLines& lines, ParsedHotelFolio& r, bool urcove_taken) {
  // Text already read as UrCove is left alone even if it also names one of these brands.
  if (urcove_taken || !has_any(t, {"Hilton", "希尔顿", "Hampton", "欢朋"})) return;
  log_debug("[PDF提取-水单] 检测到希尔顿格式");
  const auto& date = KVR_REGEX(kHlDate, R"((\d{4}[/-]\d{1,2}[/-]\d{1,2}))");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lower case serves the label tests only; values are taken from the original lines.
    const std::string label = text::to_lower(lines[i]);
    const bool has_next = i + 1 < lines.size();
    // On the last line this is an empty view, and has_next keeps the rules from treating it as a
    // value.
    const std::string_view next = has_next ? text::trim(lines[i + 1]) : std::string_view();
    // The label test is broad, since "name" can occur in many lines. The strict form of the
    // following line decides: it must be nothing but two to four Chinese characters.
    if (!r.guest_name && has_next && has_any(label, {"姓名", "name"}) &&
        KVR_REGEX(kHlGuest, R"(^[\u4e00-\u9fa5]{2,4}$)").is_match(next)) {
      r.guest_name = std::string(next);
      log_debug("[PDF提取-水单] 希尔顿格式提取到客人姓名(下一行): {}", next);
    }
    if (!r.room_number && has_next && has_any(label, {"room", "房"})) {
      if (auto v = group1(KVR_REGEX(kHlRoom, R"(^\s*([0-9]{3,4})\s*$)"), next)) {
        r.room_number = v;
        log_debug("[PDF提取-水单] 希尔顿格式提取到房号(下一行): {}", *v);
      }
    }
    if (!r.folio_number && has_next && has_any(label, {"accnt", "账号"})) {
      if (auto v = group1(KVR_REGEX(kHlAccount, R"(^\s*([0-9]{8,10})\s*$)"), next)) {
        r.folio_number = v;
        log_debug("[PDF提取-水单] 希尔顿格式提取到水单号(下一行): {}", *v);
      }
    }
    // A date on the label line itself ends the work on this line.
    bool same_line_date = false;
    // Takes the date from the label's own line first and from the next line otherwise. Only a
    // same-line hit sets the flag, which blocks the second rule: with both fields empty, "Arrival
    // 2024/3/5 Departure 2024/3/7" fills the arrival, and without the flag the departure would get
    // 2024/3/5 too.
    auto date_rule = [&](std::optional<std::string>& field, Words words, std::string_view what) {
      if (same_line_date || field || !has_any(label, words)) return;
      if (auto v = group1(date, lines[i])) {
        field = v;
        log_debug("[PDF提取-水单] 希尔顿格式提取到{}(同一行): {}", what, *v);
        same_line_date = true;
      } else if (has_next) {
        if (auto v2 = group1(date, next)) {
          field = v2;
          log_debug("[PDF提取-水单] 希尔顿格式提取到{}(下一行): {}", what, *v2);
        }
      }
    };
    date_rule(r.check_in_date, {"arrival", "到店"}, "入住日期");
    date_rule(r.check_out_date, {"departure", "离店"}, "离店日期");
    if (same_line_date) continue;
    if (!r.total_amount && has_next && has_any(label, {"balance", "余额"})) {
      if (auto v = group1(KVR_REGEX(kHlBalance, R"(^\s*([\d,]+\.\d{2})\s*$)"), next)) {
        // "1,280.00" is stored as "1280.00". The later total step may still overwrite it.
        r.total_amount = without_commas(*v);
        log_debug("[PDF提取-水单] 希尔顿格式提取到总金额(下一行): {}", *v);
      }
    }
  }
  log_info("[PDF提取-水单] 希尔顿格式解析完成: 酒店={}, 客人={}, 房号={}, 水单号={}, 入住={}, 离店={}, 金额={}",
           shown(r.hotel_name), shown(r.guest_name), shown(r.room_number), shown(r.folio_number),
           shown(r.check_in_date), shown(r.check_out_date), shown(r.total_amount));
}

bool parse_crowne_plaza_header_line(std::string_view t, const FolioLines& lines, std::string_view file_name_lower,
                                    ParsedHotelFolio& r) {
  // The same conditions as in parse_hotel_folio_text, which repairs the hotel name before this
  // call; change both together.
  const bool hint = has(file_name_lower, "crown") || has(file_name_lower, "皇冠") || has(t, "Crowne Plaza") ||
                    has(t, "皇冠假日") || (has(t, "F#:") && has(t, "FA:")) || (has(t, "NL:") && has(t, "FA:"));
  if (!hint) return false;
  auto header = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return has(l, "F#:") && has(l, "FA:"); });
  // The result reports the layout, not a header: true is returned without one, because the charge
  // steps still need the hint.
  if (header == lines.end()) return true;
  const std::string_view h = *header;
  if (auto v = group1(KVR_REGEX(kCpFolio, R"(F#:(\d+))"), h)) {
    r.folio_number = v;
    log_debug("[PDF 提取 - 皇冠假日] 提取到水单号：{}", *v);
  }
  if (auto v = group1(KVR_REGEX(kCpRoom, R"(NL:(\d+))"), h)) r.room_number = v;
  // BHC serves only while the room is empty, so a room from NL or from the Sheraton pre-pass keeps
  // it out.
  if (!r.room_number) {
    if (auto v = group1(KVR_REGEX(kCpBhc, R"(BHC:(\d+))"), h)) r.room_number = v;
  }
  if (auto v = group1(KVR_REGEX(kCpArrive, R"(FA:(\d{4}-\d{2}-\d{2}))"), h)) r.check_in_date = v;
  if (auto v = group1(KVR_REGEX(kCpDepart, R"(FC:(\d{4}-\d{2}-\d{2}))"), h)) r.check_out_date = v;
  // The guest is searched in all lines, not just the header, but only once a header was found. The
  // first "Mr" followed by two Latin words wins.
  for (auto line : lines) {
    if (auto v = group1(KVR_REGEX(kCpGuest, R"(Mr\.?\s*([A-Za-z]+\s+[A-Za-z]+))"), line)) {
      r.guest_name = std::string(text::trim(*v));
      log_debug("[PDF 提取 - 皇冠假日] 从 OCR 提取到客人姓名：{}", *r.guest_name);
      break;
    }
  }
  return true;
}

void fill_stay_dates_from_lines(const FolioLines& lines, ParsedHotelFolio& r) {
  if (r.check_in_date && r.check_out_date) return;
  std::vector<std::string> dates;
  // Dates are gathered line by line and, within a line, pattern by pattern. In "05/03/2024
  // 2024-03-07" the year-first date therefore comes first in the list, although it stands second.
  for (auto line : lines) {
    for (const util::Regex* re : {&KVR_REGEX(kStayIso, R"((\d{4}[/-]\d{1,2}[/-]\d{1,2}))"),
                                  &KVR_REGEX(kStayDmy, R"((\d{1,2}[/-]\d{1,2}[/-]\d{4}))"),
                                  &KVR_REGEX(kStayCn, R"((\d{4}年\d{1,2}月\d{1,2}日))")}) {
      for (const auto& m : re->find_all(line)) dates.emplace_back(m.str(1));
    }
  }
  if (dates.empty()) return;
  // The first date can only become the arrival and the second only the departure, even when the
  // other field is already known. A single date never fills the departure.
  if (!r.check_in_date) r.check_in_date = dates[0];
  if (dates.size() >= 2 && !r.check_out_date) r.check_out_date = dates[1];
}

void find_folio_total_amount(const FolioLines& lines, ParsedHotelFolio& r) {
  for (auto line : lines) {
    const std::string upper = text::to_upper(line);
    // Upper case covers the English labels in any spelling; the Chinese ones are unaffected.
    if (!has_any(upper, {"BALANCE", "TOTAL", "合计", "总计"})) continue;
    auto v = group1(KVR_REGEX(kTotal, R"((?:CNY|USD|EUR)?\s*([\d,]+\.\d{2}))"), line);
    // A label without an amount, such as a column heading, does not end the search. The first line
    // with both does, replacing any total set before.
    if (!v) continue;
    r.total_amount = without_commas(*v);
    log_debug("[PDF 提取 - 总金额] 提取到总金额：{}", *v);
    return;
  }
}

}  // namespace kvr::pdf_extractor
