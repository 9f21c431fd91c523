#include "ticket_classifier/document_text.h"

#include "ticket_classifier/word_tests.h"
#include "util/regex.h"
#include "util/text.h"

#include <algorithm>

namespace kvr::ticket_classifier {
namespace {

// A label's head runs back from 发票号码 to the nearest blank or punctuation.
// It names another invoice when it ends in 前 (「换开前」, 「更正前」, 「修改前」,
// 「变更前」: the invoice a reissue replaces) or holds a word that points at
// one (原, 旧, 作废, 冲红, 红冲, 蓝字, 对应, 关联, 被: 「被红冲蓝字数电」,
// 「对应正数」, 「关联」 of a folio or itinerary). Any other text glued before the
// label, a date or a seller's name (「开票日期：2026年04月10日发票号码：」), leaves
// it the document's own. 数电 and 全电 belong to the label (「变更前数电发票号码」).
bool names_another_invoice(std::string_view head) {
  for (std::string_view form : {"数电", "全电"})
    if (head.ends_with(form)) head.remove_suffix(form.size());
  return head.ends_with("前") || has_any(head, {"原", "旧", "作废", "冲红", "红冲", "蓝字", "对应", "关联", "被"});
}

// Groups 1 and 2: a label written close (head, digits); 3 and 4: one whose
// characters are spaced out, as 「发 票 号 码：」, with its head spaced alike
// (「作 废 发 票 号 码：」) from the last blank or punctuation before it.
std::optional<std::string> own_labelled_digits(const util::Regex& re, std::string_view text) {
  std::optional<std::string> own;
  re.for_each(text, [&](const util::Match& m) {
    const bool spaced = !m.has(2);
    std::string head(m.str(spaced ? 3 : 1));
    std::erase_if(head, [](char c) { return c == ' ' || c == '\t'; });
    if (!m.has(spaced ? 4 : 2) || names_another_invoice(head)) return true;
    own = std::string(m.str(spaced ? 4 : 2));
    return false;
  });
  return own;
}

// The text a line offers as an invoice's title: the line itself where it
// ends in 发票 or 发票联 (closing brackets aside: 「通用机打发票（发票联）」), else
// its first cell where a field is glued on after a blank (「增值税电子普通发票
// 发票代码：…」); empty where neither ends so.
std::string_view offered_title(std::string_view line) {
  const auto ends_as_title = [](std::string_view t) {
    for (;;) {
      if (t.ends_with(")")) t.remove_suffix(1);
      else if (t.ends_with("）")) t.remove_suffix(std::string_view("）").size());
      else break;
    }
    return t.ends_with("发票") || t.ends_with("发票联");
  };
  if (ends_as_title(line)) return line;
  std::size_t blank = line.find_first_of(" \t");
  blank = std::min(blank, line.find("\u3000"));
  if (blank == std::string_view::npos) return {};
  const std::string_view first = line.substr(0, blank);
  return ends_as_title(first) ? first : std::string_view{};
}

// An invoice's own title names the invoice and nothing else: 「上海市出租汽车
// 统一发票 发票联」, 「北京市出租汽车专用发票」, 「浙江省通用机打发票（发票联）」. A
// line that also holds a slash, a sentence's punctuation or a word speaking of
// an invoice is a folio's or itinerary's line about the invoice (「INFORMATION
// INVOICE 账单/发票」, 「本账单仅供核对，报销请凭发票」, 「本行程单对应电子发票」);
// 「发票」 alone names no invoice.
bool is_invoice_title(std::string_view line) {
  const std::string_view title = offered_title(line);
  if (title.empty() || title == "发票") return false;
  return !has_any(title, {"/", "／", "、", "，", "。", "；", "：", ",", ";", ":", "请", "凭", "对应", "本", "账单",
                          "水单", "行程单", "信息", "报销"});
}

// One of the first lines is an invoice's own title. A folio or an itinerary
// opens with its hotel's or service's name and its own title; where it
// speaks of its invoice there, the line is no invoice's title.
bool opens_with_invoice_title(std::string_view text) {
  constexpr int kTitleLines = 5;
  int seen = 0;
  for (std::size_t at = 0; at <= text.size() && seen < kTitleLines;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = util::text::trim(text.substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    ++seen;
    if (is_invoice_title(line)) return true;
  }
  return false;
}

// The railway's or airline's e-invoice title, 「电子发票（铁路电子客票）」 or
// 「电子发票（航空运输电子客票行程单）」; `which` names one of the two (empty: either).
bool has_transport_einvoice_title(std::string_view text, std::string_view which) {
  const auto& title =
      KVR_REGEX(transport_einvoice_title, R"(电子发票\s*[（(]\s*(铁路电子客票|航空运输电子客票行程单)\s*[）)])");
  bool found = false;
  title.for_each(text, [&](const util::Match& m) {
    found = which.empty() || m.str(1) == which;
    return !found;
  });
  return found;
}

// An amount printed as money: after ¥, or after a money label with its cents.
bool prints_an_amount(std::string_view text) {
  return KVR_REGEX(printed_amount, R"([¥￥]\s*-?\d|(?:金额|合计|总计|小写)[^\d\n]{0,12}\d[\d,]*\.\d{2})").is_match(text);
}

}  // namespace

std::optional<std::string> own_invoice_number_in_text(std::string_view text) {
  return own_labelled_digits(
      KVR_REGEX(own_invoice_number_label,
                R"(([^\s:：;；,，。、()（）\[\]【】|]*)发票号码\s*[:：]\s*(\d+))"
                R"(|(?<![^\s:：;；,，。、()（）\[\]【】|])((?:[^\s:：;；,，。、()（）\[\]【】|][ \t]+)*)发[ \t]+票[ \t]+号[ \t]+码\s*[:：]\s*(\d+))"),
      text);
}

std::optional<std::string> own_invoice_code_in_text(std::string_view text) {
  return own_labelled_digits(
      KVR_REGEX(own_invoice_code_label,
                R"(([^\s:：;；,，。、()（）\[\]【】|]*)发票代码\s*[:：]\s*(\d+))"
                R"(|(?<![^\s:：;；,，。、()（）\[\]【】|])((?:[^\s:：;；,，。、()（）\[\]【】|][ \t]+)*)发[ \t]+票[ \t]+代[ \t]+码\s*[:：]\s*(\d+))"),
      text);
}

bool is_red_reversal_text(std::string_view text) {
  if (has_any(text, {"红字", "红冲", "负数"})) return true;
  return KVR_REGEX(negative_invoice_total, R"(价税合计[\s\S]{0,200}?(?:[-－]\s*[¥￥]|[¥￥]\s*[-－])\s*\d)").is_match(text);
}

bool is_air_itinerary_text(std::string_view text) { return has(text, "航空运输电子客票行程单"); }

bool is_older_air_itinerary_text(std::string_view text) {
  return is_air_itinerary_text(text) && !has_transport_einvoice_title(text, "航空运输电子客票行程单");
}

bool is_railway_einvoice_text(std::string_view text) { return has_transport_einvoice_title(text, "铁路电子客票"); }

DocumentKind document_kind_in_text(std::string_view text) {
  // The number's label is searched for only once a total or a date asks.
  std::optional<bool> numbered;
  const auto own_number = [&] {
    if (!numbered) numbered = own_invoice_number_in_text(text).has_value();
    return *numbered;
  };
  if ((has(text, "价税合计") && own_number()) || has_transport_einvoice_title(text, {}))
    return DocumentKind::Invoice;
  // An invoice by its own title, number, date and amount, whatever items it
  // lists: a taxi invoice prints 上车/下车, a hotel's machine-printed one
  // 房费 and 入住/离店.
  if (opens_with_invoice_title(text) && has(text, "开票日期") && own_number() && prints_an_amount(text))
    return DocumentKind::Invoice;
  const std::string t = util::text::to_lower(text);
  const bool arrives = has_any(t, {"入住", "到店", "arrival"});
  const bool leaves = has_any(t, {"离店", "departure"});
  if (has_any(t, {"水单", "folio", "宾客账单", "客人账单", "room charge", "房费"}) || (arrives && leaves))
    return DocumentKind::Folio;
  const bool air = has_any(t, {"航空", "客票", "航班"});
  if ((has(t, "行程单") && !air) || (has(t, "上车") && has(t, "下车"))) return DocumentKind::RideItinerary;
  if (has(text, "开票日期") && own_number()) return DocumentKind::Invoice;
  return DocumentKind::Unknown;
}

}  // namespace kvr::ticket_classifier
