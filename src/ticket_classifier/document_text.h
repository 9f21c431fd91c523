// What a document's text says it is, before any recogniser reads it: its own
// invoice number (never one it quotes), whether it carries an invoice's own
// marks, and otherwise whether its words are a hotel folio's or a ride
// itinerary's. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_classifier {

// The digits after the document's own 发票号码 (数电发票号码, 全电发票号码)
// label: the first such label whose head carries none of 关联, 原, 蓝字, 红冲,
// 对应, 被 (those name another invoice: the one a folio or itinerary belongs
// to, the one a red reversal reverses). None when the text has no own label.
std::optional<std::string> own_invoice_number_in_text(std::string_view text);
// The same for the 发票代码 label of the old form.
std::optional<std::string> own_invoice_code_in_text(std::string_view text);

// Whether the text is an invoice by its own marks: its own number together
// with 开票日期 or 价税合计.
bool has_invoice_marks(std::string_view text);

// Whether the text is a red reversal: a negative total, or its red marks
// (红字, 红冲, 负数).
bool is_red_reversal_text(std::string_view text);

enum class DocumentKind { Unknown, Invoice, Folio, RideItinerary };

// The kind the text tells: an invoice by its own marks first (they win over
// any folio or itinerary word it prints, such as a 水单号 in its remarks),
// then a hotel folio's words, then a ride itinerary's; Unknown otherwise.
DocumentKind document_kind_in_text(std::string_view text);

}  // namespace kvr::ticket_classifier
