// Small pieces the type paths share: file bytes, text lines, labelled
// captures and the invoice row filled from recognised VAT words.
#pragma once

#include "archive_record_service/invoice_key.h"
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

// The invoice a file's text holds, as the record service reads and compares it.
using archive_record_service::InvoiceKey;
using archive_record_service::invoice_key_in_text;
using archive_record_service::same_invoice;

// The invoice row (hotel and ride-hailing invoices share its columns) of
// recognised VAT words, values copied as recognised; items_json left empty.
db::InvoiceRow invoice_row_from_vat(const std::string& ticket_record_id, const baidu_ocr::VatInvoiceWords& w);

}  // namespace kvr::archive_pipeline
