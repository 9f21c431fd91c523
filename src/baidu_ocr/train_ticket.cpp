/*
 * Renders a train ticket reply as labelled lines and derives the refund status from a flag value
 * or from free text. Both routes share normalize_refund_flag, so a flag from the service and one
 * found behind a label in the text end up with the same wording.
 */
#include "baidu_ocr/train_ticket.h"

#include "baidu_ocr/labelled_lines.h"
#include "pdf_extractor/flight_record.h"
#include "util/text.h"

#include <array>

namespace kvr::baidu_ocr {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Folds A to Z alone and compares other bytes exactly, so the UTF-8 bytes of Chinese text are left
// as they are and the locale plays no part.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string render_train_ticket_ocr_text(const TrainTicketResult& result) {
  // Without words_result the text is empty rather than an error; the caller has to check
  // error_code first.
  if (!result.words_result) return "";
  const TrainTicketWords& w = *result.words_result;
  LabelledLines out;
  out.add("发票号码", w.invoice_num);
  out.add("开票日期", w.invoice_date);
  out.add("车票金额", w.fare);
  // The one field that is not passed on as received: a flag of "1" is written as 已退票.
  out.add("退票标识", normalize_refund_flag(w.refund_flag));
  out.add("车票号码", w.ticket_num);
  out.add("出发站", w.starting_station);
  out.add("到达站", w.destination_station);
  out.add("车次", w.train_num);
  out.add("日期", w.date);
  out.add("时间", w.time);
  out.add("座位类型", w.seat_category);
  out.add("座位号", w.seat_num);
  out.add("乘客姓名", w.name);
  // This label is also used for fare above, so a reader of the text can meet 车票金额 twice, with
  // values from two different fields.
  out.add("车票金额", w.ticket_rates);
  out.add("票价", w.price);
  return out.take();
}

// Trimming comes first, so " TRUE " matches "true" and gives 已退票, and blanks alone count as no
// flag. The view points into the caller's string, hence the copy on return.
std::optional<std::string> normalize_refund_flag(const std::optional<std::string>& flag) {
  if (!flag) return std::nullopt;
  const std::string_view v = util::text::trim(*flag);
  if (v.empty()) return std::nullopt;
  for (std::string_view yes : {"1", "yes", "true"})
    if (ascii_iequals(v, yes)) return "已退票";
  for (std::string_view no : {"0", "false"})
    if (ascii_iequals(v, no)) return "正常";
  if (contains(v, "非退票") || contains(v, "不退票")) return "正常";
  return std::string(v);
}

std::optional<std::string> detect_train_refund_status(std::string_view input) {
  const std::string_view text = util::text::trim(input);
  if (text.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kKeywords = {"差额退票", "始发改签", "全额退票",
                                                                "改签票",   "已退票",   "改签"};
  // The first keyword in list order wins, wherever it stands in the text. 改签 comes last because it
  // is contained in two of the longer ones.
  for (auto k : kKeywords)
    if (contains(text, k)) return std::string(k);
  const auto lines = pdf_extractor::split_document_lines(text);
  constexpr std::string_view kFlagLabel = "退票标识";
  for (auto raw : lines) {
    const std::string_view line = util::text::trim(raw);
    const auto at = line.find(kFlagLabel);
    if (at == std::string_view::npos) continue;
    std::string_view rest = util::text::trim_start(line.substr(at + kFlagLabel.size()));
    // A label without a colon, or with nothing after it, is passed over and the next line is
    // tried.
    if (rest.starts_with(':')) rest.remove_prefix(1);
    else if (rest.starts_with("：")) rest.remove_prefix(std::string_view("：").size());
    else continue;
    rest = util::text::trim(rest);
    if (rest.empty()) continue;
    // The value is not blank at this point, so the result is present and the weaker search below
    // is not reached.
    return normalize_refund_flag(std::string(rest));
  }
  for (auto raw : lines) {
    const std::string_view line = util::text::trim(raw);
    if (line.empty()) continue;
    // These words contain or negate 退票 without stating a refund, so they must be ruled out before
    // the plain search; "退票手续费: 5" is skipped.
    if (contains(line, "退票费") || contains(line, "退票手续费") || contains(line, "非退票") || contains(line, "不退票"))
      continue;
    if (contains(line, "退票")) return "退票";
  }
  return std::nullopt;
}

}  // namespace kvr::baidu_ocr
