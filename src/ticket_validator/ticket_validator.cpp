/*
 * Checks the text of edited ticket fields step by step: empty first, then the shape by regular
 * expression, then the value where shape is not enough. A validator stops at its first failure, so
 * its result carries at most one message; merging is what gathers messages from several fields.
 * The value steps rely on the shape having passed.
 */
#include "ticket_validator/ticket_validator.h"

#include "util/regex.h"

#include <charconv>

namespace kvr::ticket_validator {
namespace {

// "\z": the very end of the text (a final line feed does not pass).
const util::Regex& invoice_code_re() { return KVR_REGEX(kInvoiceCode, R"(^\d{10}\z|^\d{12}\z)"); }
// Both anchors are repeated in each branch because alternation binds loosest; with a shared pair,
// a longer run of digits would pass.
const util::Regex& invoice_number_re() { return KVR_REGEX(kInvoiceNumber, R"(^\d{8}\z|^\d{20}\z)"); }
const util::Regex& date_re() { return KVR_REGEX(kDate, R"(^\d{4}-\d{2}-\d{2}\z)"); }
// Signs, exponents and bare dots fail: "12.50" and "007" match, "-3", "1." and ".5" do not.
const util::Regex& amount_re() { return KVR_REGEX(kAmount, R"(^\d+(\.\d{1,2})?\z)"); }

bool ascii_int(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // must be compared too; otherwise "1a" would read as 1.
  return ec == std::errc() && end == s.data() + s.size();
}

// The separators are not looked at here; date_re has to run first.
bool is_calendar_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || !ascii_int(s.substr(0, 4), y) || !ascii_int(s.substr(5, 2), m) || !ascii_int(s.substr(8, 2), d))
    return false;
  // The month must be in range before it indexes the table below.
  if (m < 1 || m > 12 || d < 1) return false;
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. For 2023-02-29 the limit is 28 + 0, so the date is
  // refused.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

TicketValidationResult ticket_validation_error(std::string message) { return {false, {std::move(message)}}; }

// Once `acc` is invalid it stays so; messages keep the order in which results are merged.
void merge_ticket_validation(TicketValidationResult& acc, TicketValidationResult one) {
  if (one.is_valid) return;
  acc.is_valid = false;
  for (auto& e : one.errors) acc.errors.push_back(std::move(e));
}

TicketValidationResult validate_amount_text(std::string_view v) {
  if (v.empty()) return ticket_validation_error("金额不能为空");
  if (!amount_re().is_match(v)) return ticket_validation_error("金额格式不正确，应为正数且最多2位小数");
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (end != v.data() + v.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return ticket_validation_error("金额格式无效");
  // On overflow from_chars leaves `value` at 0, so this return must come before the test for a
  // positive value, or a number of 400 digits would be refused as zero.
  if (ec == std::errc::result_out_of_range) return {};  // a very long run of digits is a (large) amount
  // Reached by "0" and "0.00", which have a valid shape.
  if (!(value > 0)) return ticket_validation_error("金额必须大于0");
  return {};
}

TicketValidationResult validate_date_text(std::string_view v) {
  if (v.empty()) return ticket_validation_error("日期不能为空");
  if (!date_re().is_match(v)) return ticket_validation_error("日期格式不正确，应为YYYY-MM-DD格式");
  if (!is_calendar_date(v)) return ticket_validation_error("日期无效");
  return {};
}

TicketValidationResult validate_invoice_code(std::string_view v) {
  if (v.empty()) return ticket_validation_error("发票代码不能为空");
  if (!invoice_code_re().is_match(v)) return ticket_validation_error("发票代码必须是10位或12位数字");
  return {};
}

TicketValidationResult validate_invoice_number(std::string_view v) {
  if (v.empty()) return ticket_validation_error("发票号码不能为空");
  if (!invoice_number_re().is_match(v)) return ticket_validation_error("发票号码必须是8位或20位数字");
  return {};
}

TicketValidationResult validate_invoice_code_for_number(std::string_view code, std::string_view number) {
  // Only an empty code is excused. A code given along with a 20-digit number must still have 10 or
  // 12 digits, and an empty code with an 8-digit number is an error.
  if (code.empty() && number.size() == 20 && invoice_number_re().is_match(number)) return {};
  return validate_invoice_code(code);
}

}  // namespace kvr::ticket_validator
