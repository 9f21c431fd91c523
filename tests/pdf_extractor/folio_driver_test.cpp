/*
 * Runs the hotel folio driver end to end on PDF files and checks the fields it returns. The first
 * case keeps the default options; the others pass failing_script(), so their values have to come
 * from the PDF itself. Small PDFs and broken files are written as temp files. Failures come back
 * as error values, which are matched by prefix.
 */
#include "pdf_extractor/folio_driver.h"

#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(KVR_TEST_FIXTURES) / "pdf" / name; }

// The script ends with status 3, so the driver sees a real failure and not a successful run with
// empty output. Using /bin/sh ties these cases to POSIX hosts.
ScriptRunnerOptions failing_script() {
  ScriptRunnerOptions o;
  o.interpreter = "/bin/sh";
  o.script_path = test_support::write_temp_file("fails.sh", "exit 3\n");
  return o;
}

TEST(FolioDriver, ScriptTextFirst) {
  auto r = extract_hotel_folio_pdf(fixture("folio_hilton_stsong.pdf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->hotel_name, "深圳希尔顿酒店 Hilton Shenzhen");
  EXPECT_EQ(r->guest_name, "张三");
  EXPECT_EQ(r->room_number, "1808");
  EXPECT_EQ(r->folio_number, "12345678");
  EXPECT_EQ(r->check_in_date, "2024-05-01");
  EXPECT_EQ(r->check_out_date, "2024-05-03");
  EXPECT_EQ(r->total_amount, "618.00");
  EXPECT_EQ(r->charges.size(), 2u);
}

TEST(FolioDriver, FallsBackToPdfTextWhenTheScriptFails) {
  auto r = extract_hotel_folio_pdf(fixture("folio_urcove_embedded.pdf"), failing_script());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->guest_name, "李四");
  EXPECT_EQ(r->room_number, "1208");
  EXPECT_EQ(r->folio_number, "2024030112345");
  EXPECT_EQ(r->check_in_date, "2024/03/01");
  EXPECT_EQ(r->check_out_date, "2024/03/03");
  // Stops the test before charges[0] is indexed on a shorter list; further rows are allowed.
  ASSERT_GE(r->charges.size(), 2u);
  EXPECT_EQ(r->charges[0], (ChargeItem{"2024-03-01", "房费", "398.00"}));
  EXPECT_EQ(r->total_amount, "796.00");
}

TEST(FolioDriver, CrownePlazaFixture) {
  auto r = extract_hotel_folio_pdf(fixture("folio_crowne_stsong.pdf"), failing_script());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->hotel_name, "深圳皇冠假日酒店");
  EXPECT_EQ(r->folio_number, "30012");
  EXPECT_EQ(r->room_number, "1203");
  EXPECT_EQ(r->guest_name, "Wang Wei");
  EXPECT_EQ(r->check_in_date, "2024-05-01");
  EXPECT_EQ(r->total_amount, "960.00");
  EXPECT_EQ(r->charges, (std::vector<ChargeItem>{{"05/01/24", "房费", "480.00"}, {"05/02/24", "房费", "480.00"}}));
  EXPECT_EQ(r->currency, "CNY");
}

TEST(FolioDriver, ShortTextTakesTheContentStreams) {
  // Nothing the text readers can show, coded data in the content stream.
  const auto pdf = test_support::write_temp_file(
      "coded.pdf", test_support::make_content_pdf({{"% F#:12345678 NL:1208 FA:2024-05-01 FC:2024-05-03\n(ROOM) Tj"}}));
  // Each code turns into a labelled line: F# into 水单号, NL into 房号, FA into 入住日期 and FC into 离店日期.
  // The drawn string ROOM is absent from the result. The second call below shows that the parser
  // can read these labels back.
  auto text = extract_hotel_folio_text(pdf, failing_script());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "水单号: 12345678\n房号: 1208\n入住日期: 2024-05-01\n离店日期: 2024-05-03\n\n");
  auto r = extract_hotel_folio_pdf(pdf, failing_script());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->folio_number, "12345678");
  EXPECT_EQ(r->room_number, "1208");
}

TEST(FolioDriver, ReaderErrorsPassThrough) {
  // A path that cannot be read and a file that is read but is no PDF fail at different stages, so
  // the two prefixes differ.
  auto missing = extract_hotel_folio_pdf("/nonexistent/folio.pdf", failing_script());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取PDF文件失败: ")) << missing.error();
  auto garbage = extract_hotel_folio_pdf(test_support::write_temp_file("garbage.pdf", "garbage"), failing_script());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("PDF提取失败: ")) << garbage.error();
}

}  // namespace
}  // namespace kvr::pdf_extractor
