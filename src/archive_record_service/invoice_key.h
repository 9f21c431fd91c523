// The invoice a ticket's file holds, as its own text reads it: code, number
// and total. What tells a file rendered anew (other bytes each time) from
// another invoice, for every place that compares invoices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_record_service {

// An invoice's code, number and amount, and whether it is a red reversal
// (also where the amount is negative, as a typed row holds it).
struct InvoiceKey {
  std::optional<std::string> code, number, amount;
  bool reversal = false;
  // An older air itinerary that prints no 发票号码: its 电子客票号码, and its
  // flights (pdf_extractor::flights_in_text, joined by ","), which tell the
  // itinerary of a changed flight from the one it replaces.
  std::optional<std::string> ticket_number;
  std::optional<std::string> flights;
};
// The document's own code and number (ticket_classifier::own_invoice_number_in_text:
// never a number it quotes of another invoice), the amount as the invoice's
// total (ticket_classifier::invoice_total_in_text; the railway e-invoice's
// 票价, ticket_classifier::train_fare_in_text), each absent where the text
// has none; a reversal by its sign or red marks.
InvoiceKey invoice_key_in_text(std::string_view text);
// Whether the two name one invoice: a number on both, the same code key
// (db::invoice_code_key) and both reversals or neither (a red reversal is
// never the invoice it reverses). The amount only confirms: where both give
// one, it must be the same, written alike.
bool same_invoice(const InvoiceKey& a, const InvoiceKey& b);
// Whether the key names an invoice at all (a number that is not blank).
bool has_invoice_number(const InvoiceKey& key);

// An air itinerary's key, in either form (ticket_classifier::is_air_itinerary_text):
// its own 发票号码 and 发票代码 (never the e-ticket number) and the total the
// flight parser reads (pdf_extractor::match_field_patterns_in_lines), which
// the older form prints as 合计 CNY, not as 价税合计.
InvoiceKey air_itinerary_key_in_text(std::string_view text);
// An older itinerary that prints no 发票号码 is known by its 电子客票号码
// and its flights, each flight's number with its day and month.
// Whether two air itinerary keys name one document: the same number, with
// the same code where the number has 8 digits (both codes read), or, both
// printing no number, the same e-ticket number and the same flights, read
// on both; and a total read on both sides and equal (unlike an invoice's,
// where the amount only confirms). A change to another class on the same
// flights for the same total is the same document.
bool same_air_itinerary(const InvoiceKey& a, const InvoiceKey& b);

// What tells one hotel folio from another: its folio number, hotel and
// dates as the folio parser reads them from its text.
struct FolioKey {
  std::optional<std::string> folio_number, hotel_name, check_in, check_out;
};
FolioKey folio_key_in_text(std::string_view text);
// Whether two folios are one: a folio number on both, and the same number,
// hotel and dates (compared trimmed). Without a folio number on both they are
// told apart by their bytes only.
bool same_folio(const FolioKey& a, const FolioKey& b);

}  // namespace kvr::archive_record_service
