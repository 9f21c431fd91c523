// The invoice a file holds, as the reader of a mail's ticket files reads it
// from a PDF's text and compares it with another file's or a typed row's:
// the same number and code name one invoice, an amount on both must agree.
// The total is read from the printed layouts, never the pre-tax 合计.
#include "archive_pipeline/path_helpers.h"

#include "pdf_extractor/pdf_text.h"
#include "ticket_classifier/ticket_naming.h"
#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvr::archive_pipeline {
namespace {

using Key = InvoiceKey;

std::string pdf_text(const std::string& bytes) {
  auto text = pdf_extractor::pdf_plain_text(bytes);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

// Read from real PDFs: the hotel e-invoice fixture, and a rendered invoice
// of the old form (code and number) whose date and identifier differ.
TEST(InvoiceKey, ThePdfsTextGivesCodeNumberAndAmount) {
  std::ifstream in(std::filesystem::path(KVR_TEST_FIXTURES) / "pdf" / "invoice_hotel_stsong.pdf", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const Key fixture = invoice_key_in_text(pdf_text(bytes.str()));
  EXPECT_EQ(fixture.code, std::nullopt);
  EXPECT_EQ(fixture.number, "24440000000000000001");
  EXPECT_EQ(fixture.amount, "1280.00");

  const std::vector<std::string> lines = {"增值税电子普通发票", "发票代码: 033002100611", "发票号码: 07331529",
                                          "开票日期: 2026年11月02日", "价税合计(小写): ¥56.50"};
  const Key first = invoice_key_in_text(pdf_text(test_support::make_text_pdf(lines, "20261217093000")));
  const Key again = invoice_key_in_text(pdf_text(test_support::make_text_pdf(lines, "20261217093011")));
  EXPECT_EQ(first.code, "033002100611");
  EXPECT_EQ(first.number, "07331529");
  EXPECT_EQ(first.amount, "56.50");
  EXPECT_TRUE(same_invoice(first, again));
}

TEST(InvoiceKey, TheSameNumberAndCodeNameOneInvoiceAndTheAmountConfirms) {
  const Key read{std::nullopt, "26332000000077101", "880.00"};
  const Key old_form{"033002100611", "07331529", "56.50"};
  struct Case {
    const char* name;
    Key a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"all three", read, {std::nullopt, "26332000000077101", "880.00"}, true},
      {"amount written otherwise", read, {"", " 26332000000077101 ", "880"}, true},
      {"thousands separator", {std::nullopt, "1", "1,280.00"}, {std::nullopt, "1", "1280.00"}, true},
      {"another number, same amount", read, {std::nullopt, "26332000000077103", "880.00"}, false},
      {"another amount", read, {std::nullopt, "26332000000077101", "660.00"}, false},
      {"old form, same code and number", old_form, {"033002100611", "07331529", "56.50"}, true},
      {"old form, the number in another code's batch", old_form, {"033002100612", "07331529", "56.50"}, false},
      {"a code against none", old_form, {std::nullopt, "07331529", "56.50"}, false},
      {"no number read", {std::nullopt, std::nullopt, "880.00"}, {std::nullopt, std::nullopt, "880.00"}, false},
      {"blank numbers", {std::nullopt, " ", "880.00"}, {std::nullopt, " ", "880.00"}, false},
      // The amount only confirms: code and number name the invoice.
      {"no amount read", {std::nullopt, "26332000000077101", std::nullopt}, read, true},
      {"no amount stored", read, {std::nullopt, "26332000000077101", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_invoice(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(same_invoice(c.b, c.a), c.same) << c.name << " (turned round)";
  }
}

// The total as the printed layouts give it: full-width brackets with the
// amount in words between, ASCII brackets without a colon, the (小写) figure
// on the next row, the form with a colon; the pre-tax 合计 row before it
// never stands for the total. A real PDF of each layout reads the same.
TEST(InvoiceKey, TheTotalIsReadFromThePrintedLayouts) {
  const std::string pre_tax = "合计 ¥1207.55 ¥72.45";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> total;
  };
  const std::vector<Case> cases = {
      {"full-width brackets", {pre_tax, "价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥1280.00"}, "1280.00"},
      {"ASCII brackets without a colon", {pre_tax, "价税合计(大写) 壹仟贰佰捌拾圆整 (小写)¥1280.00"}, "1280.00"},
      {"the figure on the next row", {pre_tax, "价税合计（大写） 壹仟贰佰捌拾圆整", "（小写）￥1,280.00"}, "1280.00"},
      {"with a colon", {pre_tax, "价税合计(小写): ¥1,280.00"}, "1280.00"},
      {"plain total", {pre_tax, "价税合计: 1280"}, "1280.00"},
      {"no total printed", {pre_tax}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    EXPECT_EQ(ticket_classifier::invoice_total_in_text(text), c.total);
    std::vector<std::string> lines = {"电子发票（普通发票）", "发票号码: 26332000000077101"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const Key read = invoice_key_in_text(pdf_text(test_support::make_text_pdf(lines)));
    EXPECT_EQ(read.number, "26332000000077101");
    EXPECT_EQ(read.amount, c.total);
  }
}

// The number is the document's own: a label naming another invoice (the one
// a folio or itinerary belongs to, the one a red reversal reverses) is
// passed over, whether it comes before the own label or stands alone. Label
// texts as the platforms, hotels and ride services print them, read from a
// real PDF.
TEST(InvoiceKey, TheNumberIsTheDocumentsOwnNeverOneItQuotes) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> number;
  };
  const std::vector<Case> cases = {
      {{"发票号码：26332000000077101"}, "26332000000077101"},
      {{"数电发票号码：26332000000077101"}, "26332000000077101"},
      {{"全电发票号码: 26332000000077101"}, "26332000000077101"},
      {{"发票号码 : 26332000000077101"}, "26332000000077101"},
      {{"关联发票号码：26332000000077101"}, std::nullopt},
      {{"备注：关联发票号码：26332000000077101"}, std::nullopt},
      {{"原发票号码: 26332000000077101"}, std::nullopt},
      {{"蓝字发票号码：26332000000077101"}, std::nullopt},
      {{"对应蓝字数电发票号码：26332000000077101"}, std::nullopt},
      {{"对应正数发票号码:07331529"}, std::nullopt},
      {{"红冲发票号码：26332000000077101"}, std::nullopt},
      {{"被红冲蓝字数电发票号码：26332000000077101", "发票号码：26332000000077999"}, "26332000000077999"},
      {{"被红冲蓝字全电发票号码：26332000000077101  发票号码：26332000000077999"}, "26332000000077999"},
      {{"行程单", "关联发票号码：26332000000077101", "发票号码：26332000000077555"}, "26332000000077555"},
      // A reissue names the invoice it replaces before or after its own.
      {{"旧发票号码：26332000000077101", "发票号码：26332000000077555"}, "26332000000077555"},
      {{"作废发票号码：26332000000077101"}, std::nullopt},
      {{"发 票 号 码：26332000000077555", "备注：作废发票号码：26332000000077101"}, "26332000000077555"},
      {{"作 废 发 票 号 码：26332000000077101", "发 票 号 码：26332000000077555"}, "26332000000077555"},
      {{"开票人：张原 发 票 号 码：26332000000077555"}, "26332000000077555"},
      // The invoice a reissue replaces, by any word ending in 前, and the one
      // a red reversal reversed, in either order of its two characters.
      {{"换开前发票号码：26332000000077101", "发票号码：26332000000077555"}, "26332000000077555"},
      {{"更正前发票号码：26332000000077101", "发票号码：26332000000077555"}, "26332000000077555"},
      {{"修改前发票号码：26332000000077101 发票号码：26332000000077555"}, "26332000000077555"},
      {{"变更前数电发票号码：26332000000077101", "数电发票号码：26332000000077555"}, "26332000000077555"},
      {{"换 开 前 发 票 号 码：26332000000077101", "发 票 号 码：26332000000077555"}, "26332000000077555"},
      {{"冲红发票号码：26332000000077101", "发票号码：26332000000077555"}, "26332000000077555"},
      {{"红冲发票号码：26332000000077101"}, std::nullopt},
      // A date or a seller's name glued before the label leaves it the own one.
      {{"开票日期：2026年04月10日发票号码：26332000000077555"}, "26332000000077555"},
      {{"销售方名称：杭州湖畔餐饮管理有限公司发票号码：26332000000077555"}, "26332000000077555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(invoice_key_in_text(pdf_text(test_support::make_text_pdf(c.lines))).number, c.number);
  }
  // The old form's code likewise: the code a negative invoice quotes is not its own.
  const Key red = invoice_key_in_text(pdf_text(test_support::make_text_pdf(
      {"销项负数 对应正数发票代码:033002100611 号码:07331529", "发票代码: 033002100612", "发票号码: 07331530"})));
  EXPECT_EQ(red.code, "033002100612");
  EXPECT_EQ(red.number, "07331530");
  const Key exchanged = invoice_key_in_text(pdf_text(test_support::make_text_pdf(
      {"换开前发票代码: 033002100611 换开前发票号码: 07331529", "发票代码: 033002100612", "发票号码: 07331531"})));
  EXPECT_EQ(exchanged.code, "033002100612");
  EXPECT_EQ(exchanged.number, "07331531");
}

// A red reversal is never the invoice it reverses, even where it gives the
// same number and no amount is read on one side.
TEST(InvoiceKey, ARedReversalIsNeverTheInvoiceItReverses) {
  const Key blue = invoice_key_in_text(pdf_text(test_support::make_text_pdf(
      {"电子发票（普通发票）", "发票号码: 26332000000077101", "价税合计（大写） 伍拾圆整 （小写）¥50.00"})));
  const Key red = invoice_key_in_text(pdf_text(test_support::make_text_pdf(
      {"电子发票（普通发票）", "发票号码: 26332000000077101", "价税合计（大写） （负数）伍拾圆整 （小写）¥-50.00"})));
  EXPECT_FALSE(blue.reversal);
  EXPECT_TRUE(red.reversal);
  EXPECT_FALSE(same_invoice(blue, red));
  EXPECT_FALSE(same_invoice(red, blue));
  EXPECT_TRUE(same_invoice(red, red));
}

}  // namespace
}  // namespace kvr::archive_pipeline
