/*
 * Gathers small helpers for reading files, picking values out of text and turning recognised
 * invoice words into a database row. The optional-valued helpers pass an empty value through or
 * return one when nothing is found, so callers can chain them and test once at the end. No state
 * is shared between calls.
 */
#include "archive_pipeline/path_helpers.h"

#include "util/regex.h"
#include "util/text.h"

#include <fstream>
#include <sstream>

namespace kvr::archive_pipeline {
namespace {

// The search resumes behind the inserted text, so a replacement containing the searched text does
// not loop. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
  return s;
}

}  // namespace

std::string read_file_bytes(const std::filesystem::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  // Set right after opening, so a caller can tell an empty file from one that did not open; both
  // return an empty text.
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns group 1, not the whole match. A pattern that does not compile, no match and an unmatched
// group all give an empty result.
std::optional<std::string> first_capture(std::string_view text, std::string_view pattern) {
  auto re = util::Regex::compile(pattern);
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m || !m->has(1)) return std::nullopt;
  return std::string(m->str(1));
}

std::optional<std::string> trimmed(std::optional<std::string> v) {
  if (v) v = std::string(util::text::trim(*v));
  return v;
}

// "2024年5月1日" becomes "2024-5-1": month and day are not padded, and text without these characters
// stays unchanged.
std::optional<std::string> dashed_date(std::optional<std::string> v) {
  if (v) v = replace_all(replace_all(replace_all(*v, "年", "-"), "月", "-"), "日", "");
  return v;
}

std::optional<std::string> cell_word(const baidu_ocr::Cells& cells, std::size_t i) {
  if (!cells || i >= cells->size()) return std::nullopt;
  return (*cells)[i].word;
}

db::InvoiceRow invoice_row_from_vat(const std::string& ticket_record_id, const baidu_ocr::VatInvoiceWords& w) {
  db::InvoiceRow r;
  r.ticket_record_id = ticket_record_id;
  r.invoice_type = w.InvoiceType;
  r.invoice_code = w.InvoiceCode;
  r.invoice_number = w.InvoiceNum;
  r.invoice_date = w.InvoiceDate;
  r.purchaser_name = w.PurchaserName;
  r.purchaser_tax_id = w.PurchaserRegisterNum;
  r.purchaser_address_phone = w.PurchaserAddress;
  r.purchaser_bank_account = w.PurchaserBank;
  r.seller_name = w.SellerName;
  r.seller_tax_id = w.SellerRegisterNum;
  r.seller_address_phone = w.SellerAddress;
  r.seller_bank_account = w.SellerBank;
  r.total_amount = w.AmountInFiguers;
  r.total_amount_cn = w.AmountInWords;
  // The names cross over here: the source's TotalAmount fills the subtotal, while the total comes
  // from AmountInFiguers.
  r.subtotal_amount = w.TotalAmount;
  r.remarks = w.Remarks;
  return r;
}

}  // namespace kvr::archive_pipeline
