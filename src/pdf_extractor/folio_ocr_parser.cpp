// The folio OCR-text parser: label-driven passes, one per field, over the
// recognised lines.
#include "pdf_extractor/folio_brands.h"
#include "pdf_extractor/folio_common.h"
#include "pdf_extractor/folio_parser.h"
#include "pdf_extractor/text_helpers.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::pdf_extractor {

using namespace folio;
namespace text = util::text;

namespace {

// A macro rather than a constant, so that it joins the literal after it into one format string at
// compile time.
#define TAG "[PDF提取-水单文本解析] "

void find_hotel(const Lines& lines, ParsedHotelFolio& r) {
  // The Chinese pass covers all lines before the English one starts, so a Chinese name near the
  // end beats an English name at the top.
  for (auto line : lines) {
    // Sizes are bytes taken before trimming: 99 bytes hold 33 Chinese characters. The words for
    // road, street and district keep address lines out.
    if (has(line, "酒店") && line.size() >= 4 && line.size() <= 99 && !has_any(line, {"路", "街", "区"})) {
      r.hotel_name = std::string(text::trim(line));
      log_debug(TAG "提取到酒店名称: {}", *r.hotel_name);
      return;
    }
  }
  for (auto line : lines) {
    const std::string upper = text::to_upper(line);
    if (!has_any(upper, {"HILTON", "SHERATON", "MARRIOTT", "CROWNE", "HAMPTON", "HOLIDAY"})) continue;
    // Loyalty and user-id lines may contain a brand word without being the hotel's name.
    if (has_any(upper, {"IHG REWARDS", "USER ID"}) || line.size() < 4 || line.size() > 99) continue;
    const std::string_view t = text::trim(line);
    if (is_folio_label_noise(t)) continue;
    r.hotel_name = std::string(t);
    log_debug(TAG "提取到酒店名称(英文): {}", t);
    return;
  }
}

void find_guest(const Lines& lines, ParsedHotelFolio& r) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!has_any(text::to_lower(lines[i]), {"姓名", "name"})) continue;
    // A Chinese name on the label's own line is final and ends the search.
    if (auto v = group1(KVR_REGEX(kOcrGuestSame, R"((?:姓名|name)[^\u4e00-\u9fa5]*?([\u4e00-\u9fa5]{2,4})(?:\s|$))"), lines[i])) {
      r.guest_name = v;
      log_debug(TAG "提取到客人姓名(同行): {}", *v);
      return;
    }
    auto v = group1(KVR_REGEX(kOcrGuestLabel, R"((?i)(?:姓名|name)[nN]?[:\s]*(.+?)$)"), lines[i]);
    if (!v) continue;
    const std::string_view captured = text::trim(*v);
    if (captured.empty() || captured.size() >= 50) continue;
    // The next line is preferred to the captured text: for "姓名/Name" the capture is only "/Name",
    // and a plausible Chinese name below it is taken instead.
    if (i + 1 < lines.size() && is_plausible_chinese_name(lines[i + 1])) {
      r.guest_name = std::string(text::trim(lines[i + 1]));
      log_debug(TAG "提取到客人姓名(中文): {}", *r.guest_name);
      return;
    }
    // Provisional: the loop goes on, and a Chinese name beside or below a later label still
    // replaces this text. The first such capture is kept against later ones.
    if (!r.guest_name) {
      r.guest_name = std::string(captured);
      log_debug(TAG "提取到客人姓名: {}", captured);
    }
  }
}

void find_room(const Lines& lines, ParsedHotelFolio& r) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!has_any(text::to_lower(lines[i]), {"room", "房"})) continue;
    // The strict pattern demands a separator after the label and also accepts a slash, as in "Room
    // No/1203".
    if (auto v = group1(KVR_REGEX(kOcrRoomLabel, R"((?i)(?:room\s*(?:no\.?|number)?|房间号码)[\.:/\s]+([0-9]{3,4})(?:\s|$))"), lines[i])) {
      r.room_number = v;
      log_debug(TAG "提取到房号(同行): {}", *v);
      return;
    }
    // The loose pattern needs no separator, so "房1203" gives 1203. As above, white space or the
    // line end must follow, which refuses numbers of five or more digits.
    if (auto v = group1(KVR_REGEX(kOcrRoomLoose, R"((?i)(?:room\s*(?:no\.?|number)?|房[间号]?)[\.:\s]*([0-9]{3,4})(?:\s|$))"), lines[i])) {
      r.room_number = v;
      log_debug(TAG "提取到房号: {}", *v);
      return;
    }
    if (i + 1 < lines.size()) {
      // Without a label beside it, the number must fill the whole next line to count as a room.
      if (auto v = group1(KVR_REGEX(kOcrRoomNext, R"(^\s*([0-9]{3,4})\s*$)"), text::trim(lines[i + 1]))) {
        r.room_number = v;
        log_debug(TAG "提取到房号(下一行): {}", *v);
        return;
      }
    }
  }
}

void find_stay_dates(const Lines& lines, ParsedHotelFolio& r) {
  // The same-line form may stand anywhere; the next-line form must open the line, though text such
  // as a time may follow it.
  const auto& same = KVR_REGEX(kOcrDateSame, R"((\d{4}[/-]\d{2}[/-]\d{2}))");
  const auto& next = KVR_REGEX(kOcrDateNext, R"(^(\d{4}[/-]\d{2}[/-]\d{2}))");
  // The two sources differ in strength: a date on the label's line overwrites an earlier value,
  // while one on the next line only fills an empty field. As the loop runs to the end, the last
  // same-line date wins.
  auto rule = [&](std::size_t i, std::optional<std::string>& field, std::string_view what) {
    if (auto v = group1(same, lines[i])) {
      field = v;
      log_debug(TAG "提取到{}: {}", what, *v);
    } else if (!field && i + 1 < lines.size()) {
      if (auto v2 = group1(next, text::trim(lines[i + 1]))) {
        field = v2;
        log_debug(TAG "提取到{}(下一行): {}", what, *v2);
      }
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string lower = text::to_lower(lines[i]);
    if (has_any(lower, {"到店", "arrival"})) rule(i, r.check_in_date, "入住日期");
    if (has_any(lower, {"离店", "departure"})) rule(i, r.check_out_date, "离店日期");
  }
}

void find_folio_number(const Lines& lines, ParsedHotelFolio& r) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string lower = text::to_lower(lines[i]);
    // Line order comes before kind: an account number on an earlier line beats a reservation
    // number further down. Within one line the reservation number is tried first, and without one
    // the account test still runs.
    if (has_any(lower, {"crs", "中央预订", "reservation", "预订"})) {
      if (auto v = group1(KVR_REGEX(kOcrReservation, R"((?i)(?:crs\s*(?:no)?|中央预订号|reservation\s*(?:no\.?)?|预订单号)[\.:\s/]+([0-9]{10,20})(?:\s|$))"), lines[i])) {
        r.folio_number = v;
        log_debug(TAG "提取到水单号(预订号-同行): {}", *v);
        return;
      }
    }
    if (!has_any(lower, {"accnt", "账号", "account"})) continue;
    // Beside its label an account number may have any length; on the next line, with no label to
    // vouch for it, it must be eight to ten digits alone.
    if (auto v = group1(KVR_REGEX(kOcrAccount, R"((?i)(?:accnt\s*no\.?|账号|account\s*no\.?)[\.:\s#]*([0-9]+))"), lines[i])) {
      r.folio_number = v;
      log_debug(TAG "提取到水单号: {}", *v);
      return;
    }
    if (i + 1 < lines.size()) {
      if (auto v = group1(KVR_REGEX(kOcrAccountNext, R"(^\s*([0-9]{8,10})\s*$)"), text::trim(lines[i + 1]))) {
        r.folio_number = v;
        log_debug(TAG "提取到水单号(下一行): {}", *v);
        return;
      }
    }
  }
}

// One total pass; `skip_zero` refuses a capture of exactly "0.00".
bool find_total(const Lines& lines, ParsedHotelFolio& r, Words words, bool skip_zero, std::string_view what) {
  // Commas are accepted on the label's line and stay in the stored total, so "1,280.00" is kept as
  // written. The next-line form takes digits and the decimal point only.
  const auto& same = KVR_REGEX(kOcrAmountSame, R"(([0-9,]+\.\d{2}))");
  const auto& next = KVR_REGEX(kOcrAmountNext, R"(^\s*([0-9]+\.\d{2})\s*$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!has_any(text::to_lower(lines[i]), words)) continue;
    auto v = group1(same, lines[i]);
    // A refused zero does not end the work on this label: with skip_zero, "Total 0.00" above a
    // line "680.00" gives 680.00.
    if (v && !(skip_zero && *v == "0.00")) {
      r.total_amount = v;
      log_debug(TAG "提取到总金额({}): {}", what, *v);
      return true;
    }
    if (i + 1 < lines.size()) {
      auto v2 = group1(next, text::trim(lines[i + 1]));
      if (v2 && !(skip_zero && *v2 == "0.00")) {
        r.total_amount = v2;
        log_debug(TAG "提取到总金额({}-下一行): {}", what, *v2);
        return true;
      }
    }
  }
  // Tells the caller that these labels gave nothing and others may be tried.
  return false;
}

void find_charges(const Lines& lines, ParsedHotelFolio& r) {
  // A charge starts at a line that is only a date, either 03/05 or 2024/03/05; dashes are not
  // accepted here.
  const auto& date_line = KVR_REGEX(kOcrChargeDate, R"(^(\d{2}/\d{2}|\d{4}/\d{2}/\d{2})$)");
  const auto& amount_line = KVR_REGEX(kOcrChargeAmount, R"(^([0-9]+\.[0-9]{2})$)");
  std::vector<ChargeItem> charges;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto date = group1(date_line, text::trim(lines[i]));
    if (!date) continue;
    std::optional<std::string> description;
    // Looks at no more than five lines after the date. Skipped lines use up that range too.
    for (std::size_t j = i + 1; j <= i + 5 && j < lines.size(); ++j) {
      const std::string_view t = text::trim(lines[j]);
      // Blank, bracketed and zero lines are neither description nor amount. For "03/05",
      // "Laundry", "0.00", "45.00" the zero is passed over and the charge becomes 03/05, Laundry,
      // 45.00.
      if (t.empty() || (t.starts_with("[") && t.ends_with("]")) || (has(t, "(") && has(t, ")")) || t == "0.00") continue;
      if (amount_line.is_match(t)) {
        // The first amount closes the charge; if no description came before it, the item counts as
        // a room charge.
        charges.push_back({date, description ? description : std::optional<std::string>("房费"), std::string(t)});
        log_debug(TAG "提取到消费明细: 日期={}, 描述={}, 金额={}", debug_shown(charges.back().date),
                  debug_shown(charges.back().description), debug_shown(charges.back().amount));
        break;
      }
      // The first fitting text becomes the description and later ones are ignored. Numbers and
      // page or total labels are refused, and the length must be 2 to 49 bytes.
      if (!description && !reads_as_float(t) && !t.starts_with("0.") && !has_any(t, {"Page", "合计", "Total"}) &&
          t.size() >= 2 && t.size() <= 49)
        description = std::string(t);
    }
  }
  // The record's list is replaced only when something was found, so an empty result leaves it
  // untouched.
  if (!charges.empty()) {
    r.charges = std::move(charges);
    log_info(TAG "共提取 {} 条消费明细", r.charges.size());
  }
}

}  // namespace

ParsedHotelFolio parse_hotel_folio_ocr_text(std::string_view t) {
  // This invoice form has a parser of its own; it returns here and none of the label passes below
  // run on it.
  if (is_holiday_inn_donghua_folio(t)) {
    ParsedHotelFolio r = parse_holiday_inn_donghua_folio(t);
    fill_shangri_la_hotel_name(r, t);
    fill_holiday_inn_hotel_name(r, t);
    log_info(TAG "IHG INFORMATION INVOICE: 酒店={}, 客人={}, 房号={}, 入住={}, 离店={}", shown(r.hotel_name),
             shown(r.guest_name), shown(r.room_number), shown(r.check_in_date), shown(r.check_out_date));
    return r;
  }
  ParsedHotelFolio r;
  const Lines lines = split_document_lines(t);
  log_info(TAG "开始解析OCR文本，共 {} 行", lines.size());
  find_hotel(lines, r);
  find_guest(lines, r);
  find_room(lines, r);
  find_stay_dates(lines, r);
  find_folio_number(lines, r);
  // Balance labels are tried only when no total was found. "Total 0.00" with "Balance 680.00"
  // gives 680.00, while "Balance 0.00" alone is still accepted.
  if (!find_total(lines, r, {"total", "总计", "合计"}, true, "合计")) find_total(lines, r, {"balance", "余额"}, false, "余额");
  find_charges(lines, r);
  // Fixed for OCR text; no pass reads a currency.
  r.currency = "CNY";
  log_info(TAG "解析完成: 酒店={}, 客人={}, 房号={}, 入住={}, 离店={}, 金额={}, 水单号={}", shown(r.hotel_name),
           shown(r.guest_name), shown(r.room_number), shown(r.check_in_date), shown(r.check_out_date),
           shown(r.total_amount), shown(r.folio_number));
  fill_shangri_la_hotel_name(r, t);
  fill_holiday_inn_hotel_name(r, t);
  // A label may have passed as the hotel name. It is cleared, and the Holiday Inn step runs again
  // with the field empty.
  if (r.hotel_name && is_folio_label_noise(*r.hotel_name)) {
    r.hotel_name.reset();
    fill_holiday_inn_hotel_name(r, t);
  }
  return r;
}

}  // namespace kvr::pdf_extractor
