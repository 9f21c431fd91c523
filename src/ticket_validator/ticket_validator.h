// Validators of edited ticket fields (amount, date, invoice code, invoice
// number). They never change a value; outcomes are values with Chinese messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::ticket_validator {

struct TicketValidationResult {
  bool is_valid = true;             // JSON key "isValid"
  std::vector<std::string> errors;  // JSON key "errors"; empty when valid
};

TicketValidationResult ticket_validation_error(std::string message);
// Appends an invalid `one` to `accumulated` (a valid one is dropped).
void merge_ticket_validation(TicketValidationResult& accumulated, TicketValidationResult one);

TicketValidationResult validate_amount_text(std::string_view value);
TicketValidationResult validate_date_text(std::string_view value);
// Exactly 10 or 12 digits.
TicketValidationResult validate_invoice_code(std::string_view value);
// Exactly 8 digits, or the 20 digits of a fully electronic invoice.
TicketValidationResult validate_invoice_number(std::string_view value);
// The code of an invoice whose number is `number`: a fully electronic invoice
// (20-digit number) carries no code, so an empty code is valid for it.
TicketValidationResult validate_invoice_code_for_number(std::string_view code, std::string_view number);

}  // namespace kvr::ticket_validator
