/*
 * Runs the text validators for amounts, dates, invoice codes and invoice numbers over a table of
 * inputs and compares both the verdict and the exact messages. Two further tests cover the code
 * check that depends on the invoice number, and the merging of several results into one.
 */
#include "ticket_validator/ticket_validator.h"

#include <gtest/gtest.h>

namespace kvr::ticket_validator {
namespace {

using Validator = TicketValidationResult (*)(std::string_view);

TEST(TicketValidator, Table) {
  struct Case { Validator check; std::string value; std::string error; };  // empty error: valid
  const std::string bad_amount = "金额格式不正确，应为正数且最多2位小数";
  const std::string bad_date = "日期格式不正确，应为YYYY-MM-DD格式";
  // Shape is checked before meaning: 2024-2-3 gets the format message, while 2023-02-29 has the
  // right shape but is no real day. Surrounding blanks and line ends are refused, not trimmed. The
  // amount of 400 nines is valid although it is far beyond the range of a double.
  const Case cases[] = {
      {validate_amount_text, "", "金额不能为空"},
      {validate_amount_text, "0", "金额必须大于0"},
      {validate_amount_text, "0.00", "金额必须大于0"},
      {validate_amount_text, "007", ""},
      {validate_amount_text, "12.345", bad_amount},
      {validate_amount_text, ".5", bad_amount},
      {validate_amount_text, "5.", bad_amount},
      {validate_amount_text, "-1", bad_amount},
      {validate_amount_text, "1,234.00", bad_amount},
      {validate_amount_text, " 5", bad_amount},
      {validate_amount_text, "5\n", bad_amount},
      {validate_amount_text, "１２", "金额格式无效"},
      {validate_amount_text, std::string(400, '9'), ""},
      {validate_date_text, "", "日期不能为空"},
      {validate_date_text, "2024-02-29", ""},
      {validate_date_text, "2023-02-29", "日期无效"},
      {validate_date_text, "2024-13-01", "日期无效"},
      {validate_date_text, "2024-04-31", "日期无效"},
      {validate_date_text, "2024-2-3", bad_date},
      {validate_date_text, "2024/02/03", bad_date},
      {validate_date_text, "2024-02-03 10:00", bad_date},
      {validate_date_text, "2024-02-03\n", bad_date},
      {validate_invoice_code, "", "发票代码不能为空"},
      {validate_invoice_code, "1234567890", ""},
      {validate_invoice_code, "123456789012", ""},
      {validate_invoice_code, "12345678901", "发票代码必须是10位或12位数字"},
      {validate_invoice_number, "", "发票号码不能为空"},
      {validate_invoice_number, "12345678", ""},
      {validate_invoice_number, "24440000000000000001", ""},  // fully electronic invoice
      {validate_invoice_number, "1234567", "发票号码必须是8位或20位数字"},
  };
  for (const auto& c : cases) {
    const auto r = c.check(c.value);
    EXPECT_EQ(r.is_valid, c.error.empty()) << c.value;
    // The whole list is compared, so a refused value must give exactly one message and a valid one
    // none.
    EXPECT_EQ(r.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error}) << c.value;
  }
}

TEST(TicketValidator, FullyElectronicInvoiceCarriesNoCode) {
  // The empty code passes here because the number has 20 digits. With the 8-digit number below it
  // is refused, as it is by validate_invoice_code alone.
  EXPECT_TRUE(validate_invoice_code_for_number("", "24440000000000000001").is_valid);
  EXPECT_FALSE(validate_invoice_code_for_number("", "12345678").is_valid);
  EXPECT_FALSE(validate_invoice_code_for_number("123", "24440000000000000001").is_valid);
}

TEST(TicketValidator, MergeKeepsOrder) {
  TicketValidationResult acc;
  // The first merge makes the result invalid, and the valid number merged next must not reset
  // that. Messages are appended in call order.
  merge_ticket_validation(acc, validate_invoice_code(""));
  merge_ticket_validation(acc, validate_invoice_number("12345678"));
  merge_ticket_validation(acc, validate_amount_text("0"));
  EXPECT_FALSE(acc.is_valid);
  EXPECT_EQ(acc.errors, (std::vector<std::string>{"发票代码不能为空", "金额必须大于0"}));
}

}  // namespace
}  // namespace kvr::ticket_validator
