#include "ticket_classifier/document_text.h"

#include "ticket_classifier/word_tests.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::ticket_classifier {
namespace {

// A label's head runs back from 发票号码 to the nearest blank or punctuation:
// "被红冲蓝字数电" of 「被红冲蓝字数电发票号码：」, "关联" of 「备注：关联发票号码：」.
bool names_another_invoice(std::string_view head) {
  return has_any(head, {"关联", "原", "蓝字", "红冲", "对应", "被"});
}

std::optional<std::string> own_labelled_digits(const util::Regex& re, std::string_view text) {
  std::optional<std::string> own;
  re.for_each(text, [&](const util::Match& m) {
    if (!m.has(2) || names_another_invoice(m.str(1))) return true;
    own = std::string(m.str(2));
    return false;
  });
  return own;
}

}  // namespace

std::optional<std::string> own_invoice_number_in_text(std::string_view text) {
  return own_labelled_digits(
      KVR_REGEX(own_invoice_number_label, R"(([^\s:：;；,，。、()（）\[\]【】|]*)发票号码\s*[:：]\s*(\d+))"), text);
}

std::optional<std::string> own_invoice_code_in_text(std::string_view text) {
  return own_labelled_digits(
      KVR_REGEX(own_invoice_code_label, R"(([^\s:：;；,，。、()（）\[\]【】|]*)发票代码\s*[:：]\s*(\d+))"), text);
}

bool is_red_reversal_text(std::string_view text) {
  if (has_any(text, {"红字", "红冲", "负数"})) return true;
  return KVR_REGEX(negative_invoice_total, R"(价税合计[\s\S]{0,200}?(?:[-－]\s*[¥￥]|[¥￥]\s*[-－])\s*\d)").is_match(text);
}

bool is_air_itinerary_text(std::string_view text) { return has(text, "航空运输电子客票行程单"); }

DocumentKind document_kind_in_text(std::string_view text) {
  // The number's label is searched for only once a total or a date asks.
  std::optional<bool> numbered;
  const auto own_number = [&] {
    if (!numbered) numbered = own_invoice_number_in_text(text).has_value();
    return *numbered;
  };
  if ((has(text, "价税合计") && own_number()) ||
      KVR_REGEX(transport_einvoice_title, R"(电子发票\s*[（(]\s*(?:铁路电子客票|航空运输电子客票行程单)\s*[）)])")
          .is_match(text))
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
