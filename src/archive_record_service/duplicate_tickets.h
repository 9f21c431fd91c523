// The invoice number in a ticket's OCR text, and the search for a stored
// railway ticket that duplicates a new one: the same number in its OCR text
// and at least 80 % of the text lines shared.
#pragma once

#include "archive_record_service/store_operation.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_record_service {

// A labelled number (发票号码 forms first, then 发票代码, then 票号) of 8+ ASCII
// digits, else the leftmost isolated run of 8 to 20 decimal digits.
std::optional<std::string> extract_invoice_number(std::string_view text);

struct TicketDuplicateVerdict {
  bool is_duplicate = false;
  std::optional<std::string> existing_ticket_record_id;
};

// Jaccard index of the two texts' sets of trimmed non-empty lines (0 when
// either has none).
double line_set_similarity(std::string_view a, std::string_view b);

// The oldest qualifying live railway ticket other than `exclude`. Errors:
// "数据库未初始化", "根据发票号码查询票据失败: " + the database error.
StoreResult<TicketDuplicateVerdict> find_duplicate_ticket(std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude);

// The same search on the caller's connection and transaction (the error is
// the database error's text), so a caller can delete the older copy and save
// the new ticket in one transaction.
StoreResult<TicketDuplicateVerdict> find_duplicate_ticket_on(Connection& conn, std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude);

}  // namespace kvr::archive_record_service
