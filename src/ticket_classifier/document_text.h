// What a document's text says it is, before any recogniser reads it: its own
// invoice number (never one it quotes), and whether it is an invoice, a
// hotel folio, a ride itinerary or an air itinerary. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_classifier {

// The digits after the document's own 发票号码 (数电发票号码, 全电发票号码)
// label, written close or spaced out (「发 票 号 码：」): the first such label
// whose head (the text joined before it) neither ends in 前 (换开前, 更正前)
// nor holds 原, 旧, 作废, 冲红, 红冲, 蓝字, 对应, 关联 or 被. Those name another
// invoice: the one a folio or itinerary belongs to, the one a red reversal
// reverses, the one a reissue replaces. A date or a name glued before the
// label leaves it the own one. None when the text has no own label.
std::optional<std::string> own_invoice_number_in_text(std::string_view text);
// The same for the 发票代码 label of the old form.
std::optional<std::string> own_invoice_code_in_text(std::string_view text);

// Whether the text is an air itinerary, in either form: the older one
// (「航空运输电子客票行程单」 with 填开日期) and the electronic invoice
// (「电子发票（航空运输电子客票行程单）」 with 开票日期).
bool is_air_itinerary_text(std::string_view text);
// Whether it is the older air itinerary: the itinerary without the
// electronic invoice's title.
bool is_older_air_itinerary_text(std::string_view text);
// Whether it is the railway's e-invoice (「电子发票（铁路电子客票）」), which
// prints its total as 票价, not as 价税合计.
bool is_railway_einvoice_text(std::string_view text);

// Whether the text is a red reversal: a negative total, or its red marks
// (红字, 红冲, 负数).
bool is_red_reversal_text(std::string_view text);

enum class DocumentKind { Unknown, Invoice, Folio, RideItinerary };

// The kind the text tells. An invoice first where it is one whatever words
// it holds: its own number with 价税合计 (a 水单号 or the stay in its remarks
// stays a remark), the railway's or airline's e-invoice title, or an
// invoice's own title with its own number, 开票日期 and an amount (a taxi
// invoice's 上车/下车, a hotel's 房费 and 入住/离店 are its items). The title
// is one of the first five lines ending in 发票 or 发票联 (「上海市出租汽车统一
// 发票 发票联」, 「通用机打发票（发票联）」; a field glued on after a blank is cut
// off), not 「发票」 alone, with no slash, no ，。；： and none of 请, 凭, 对应,
// 本, 账单, 水单, 行程单, 信息, 报销: a folio's or itinerary's line about its
// invoice (「INFORMATION INVOICE 账单/发票」, 「本行程单对应电子发票」) is none. Then a
// hotel folio's words, then a ride itinerary's: some hotels and ride services
// print the number and 开票日期 of the invoice they issued, which only quote
// it. Then an invoice by its own number with 开票日期; Unknown otherwise.
DocumentKind document_kind_in_text(std::string_view text);

}  // namespace kvr::ticket_classifier
