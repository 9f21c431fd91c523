#include "archive_record_service/invoice_key.h"

#include "db/invoice_identity.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/regex.h"
#include "util/text.h"

namespace kvr::archive_record_service {
namespace {

std::optional<std::string> group_one(const util::Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->str(1));
}

std::string trimmed_number(const InvoiceKey& k) { return k.number ? std::string(util::text::trim(*k.number)) : ""; }

}  // namespace

InvoiceKey invoice_key_in_text(std::string_view text) {
  return {group_one(KVR_REGEX(invoice_code_label, R"(发票代码[:：]\s*(\d+))"), text),
          group_one(KVR_REGEX(invoice_number_label, R"(发票号码[:：]\s*(\d+))"), text), ticket_classifier::invoice_total_in_text(text)};
}

bool has_invoice_number(const InvoiceKey& key) { return !trimmed_number(key).empty(); }

bool same_invoice(const InvoiceKey& a, const InvoiceKey& b) {
  if (!has_invoice_number(a) || !has_invoice_number(b)) return false;
  if (db::invoice_code_key(a.code, a.number) != db::invoice_code_key(b.code, b.number)) return false;
  if (!a.amount || !b.amount) return true;
  return ticket_classifier::format_amount_text(*a.amount) == ticket_classifier::format_amount_text(*b.amount);
}

}  // namespace kvr::archive_record_service
