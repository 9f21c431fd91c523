// Readable names for stored tickets, built from their OCR text: kind, date,
// issuer and amount joined with "-". The names are stored as built; whoever
// later turns one into a path component passes it through
// util::clean_file_name first.
#pragma once

#include "ticket_classifier/file_kind.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ticket_classifier {

// The name of a ticket of `kind` (hotel invoice, folio, dining invoice, train
// ticket, toll invoice); `file_name` unchanged for other kinds or when no
// leading date is found. `hotel_name_hint` is read for hotel invoices only.
std::string generate_ticket_file_name(TicketFileKind kind, std::string_view ocr_text, std::string_view file_name,
                                      const std::optional<std::string>& hotel_name_hint);

// "路桥费发票-" + invoice date + seller and/or total; `file_name` without a date.
std::string toll_invoice_name(std::string_view ocr_text, std::string_view file_name);

// Group 1 of the leftmost match, trimmed; none when the pattern does not
// compile, nothing matches or group 1 took no part. Compiled on every call.
std::optional<std::string> first_regex_capture(std::string_view text, std::string_view pattern);
// 2024年3月5日, 2024-03-05, 2024/3/5 -> 20240305; fewer than three parts: unchanged.
std::string normalize_filename_date(std::string_view date);
// Without ",", trimmed; a decimal number is written with two decimals.
std::string format_amount_text(std::string_view amount);
// The total of an invoice's text (价税合计, its (小写) figure in the printed
// layouts: full-width or ASCII brackets, with or without a colon), formatted
// as above; none when the text has no such line. What invoices are compared
// by; the file name keeps its own lookup below.
std::optional<std::string> invoice_total_in_text(std::string_view text);
// A train ticket's fare (票价 or 车票金额, the railway e-invoice's total),
// without ","; none when the text prints neither label with a figure. What
// the train ticket's row keeps and the railway e-invoice is compared by.
std::optional<std::string> train_fare_in_text(std::string_view text);
// The amount of an invoice's text as its name reads it (价税合计 first, then
// the other labelled totals, then the first ¥ amount), formatted as above;
// none when nothing matches.
std::optional<std::string> invoice_amount_in_text(std::string_view text);
// A station name trimmed, without line breaks and company / hotel suffixes.
std::string clean_name_for_filename(std::string_view name);

}  // namespace kvr::ticket_classifier
