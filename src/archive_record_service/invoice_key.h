// The invoice a ticket's file holds, as its own text reads it: code, number
// and total. What tells a file rendered anew (other bytes each time) from
// another invoice, for every place that compares invoices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_record_service {

// An invoice's code, number and amount.
struct InvoiceKey {
  std::optional<std::string> code, number, amount;
};
// Code and number by their labels (发票代码 / 发票号码 and digits), the amount
// as the invoice's total (ticket_classifier::invoice_total_in_text); each
// absent where the text has none.
InvoiceKey invoice_key_in_text(std::string_view text);
// Whether the two name one invoice: a number on both and the same code key
// (db::invoice_code_key). The amount only confirms: where both give one,
// it must be the same, written alike.
bool same_invoice(const InvoiceKey& a, const InvoiceKey& b);
// Whether the key names an invoice at all (a number that is not blank).
bool has_invoice_number(const InvoiceKey& key);

}  // namespace kvr::archive_record_service
