// Small pieces the type paths share: file bytes, text lines, labelled
// captures and the invoice row filled from recognised VAT words.
#pragma once

#include "baidu_ocr/records.h"
#include "db/rows.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_pipeline {

// The whole file, or empty (and `ok` false) when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path, bool* ok = nullptr);

// The texts joined with "\n".
std::string join_lines(const std::vector<std::string>& lines);

// Group 1 of the first match of a pattern compiled for this call (none when
// it does not compile or nothing matches).
std::optional<std::string> first_capture(std::string_view text, std::string_view pattern);
// The value with Unicode white space trimmed off both ends.
std::optional<std::string> trimmed(std::optional<std::string> v);
// "年" and "月" become "-", "日" goes: 2024年3月5日 -> 2024-3-5.
std::optional<std::string> dashed_date(std::optional<std::string> v);

// The word of cell i of a goods list, none when the list is shorter.
std::optional<std::string> cell_word(const baidu_ocr::Cells& cells, std::size_t i);

// An invoice's code, number and amount.
struct InvoiceKey {
  std::optional<std::string> code, number, amount;
};
// Code and number by their labels (发票代码 / 发票号码 and digits), the amount
// as the invoice's ticket name reads it; each absent where the text has none.
InvoiceKey invoice_key_in_text(std::string_view text);
// Whether the two name one invoice: a number on both, the same code key
// (db::invoice_code_key) and the same amount, written alike.
bool same_invoice(const InvoiceKey& a, const InvoiceKey& b);

// The invoice row (hotel and ride-hailing invoices share its columns) of
// recognised VAT words, values copied as recognised; items_json left empty.
db::InvoiceRow invoice_row_from_vat(const std::string& ticket_record_id, const baidu_ocr::VatInvoiceWords& w);

}  // namespace kvr::archive_pipeline
