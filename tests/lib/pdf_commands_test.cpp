// The PDF extraction commands through the dispatcher on fixture PDFs, a
// PDF without text, a file that is no PDF and a missing file.
#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

namespace kvr::lib {
namespace {

using nlohmann::json;

// The paths can be built in member initializers because the base class, and with it tmp_, is
// constructed first. The files themselves are written in SetUp, except missing_, which stays
// absent on purpose.
class PdfCommands : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    capture_log();
    // The one page object has no content stream, so the file opens as a PDF but yields no text.
    test::write_text(blank_, "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
                             "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
                             "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>> endobj\n"
                             "trailer <</Root 1 0 R>>\n%%EOF\n");
    test::write_text(not_pdf_, "just some text, no PDF at all");
  }
  const std::string invoice_ = std::string(KVR_TEST_FIXTURES) + "/pdf/invoice_hotel_stsong.pdf";
  const std::string blank_ = (tmp_.path() / "blank.pdf").string();
  const std::string not_pdf_ = (tmp_.path() / "notes.pdf").string();
  const std::string missing_ = (tmp_.path() / "missing.pdf").string();
};

TEST_F(PdfCommands, TextContentAndBatch) {
  auto text = call("extract_pdf_text_only", {{"filePath", invoice_}});
  ASSERT_TRUE(text) << text.error();
  const std::string t = text->get<std::string>();
  EXPECT_NE(t.find("发票"), std::string::npos) << t;
  // The plain text ends with a newline that cleaned_text lacks, which is why the comparison with
  // the page below adds one.
  EXPECT_EQ(t.back(), '\n');

  auto content = call("extract_pdf_content", {{"filePath", invoice_}});
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ((*content)["file_name"], "invoice_hotel_stsong.pdf");
  EXPECT_EQ((*content)["total_pages"], 1);
  EXPECT_EQ((*content)["pages"][0]["cleaned_text"].get<std::string>() + "\n", t);
  EXPECT_TRUE((*content)["title"].is_null());
  EXPECT_EQ((*content)["metadata"].dump(), "{}");

  auto blank = call("extract_pdf_content", {{"filePath", blank_}});
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)["pages"].dump(), "[]");
  // The document holds one page, yet the total is 0: a page without text is left out of the count
  // as well as out of the array.
  EXPECT_EQ((*blank)["total_pages"], 0);
  EXPECT_EQ((*blank)["text_statistics"]["chinese_percentage"], 0);
  EXPECT_EQ(call_text("extract_pdf_text_only", {{"filePath", blank_}}), R"("")");

  EXPECT_EQ(call_text("extract_pdf_content", {{"filePath", not_pdf_}}).rfind("ERR:PDF提取失败: ", 0), 0u);
  EXPECT_EQ(call_text("extract_pdf_text_only", {{"filePath", missing_}}).rfind("ERR:读取PDF文件失败: ", 0), 0u);

  // The bad files stand on both sides of the good one, so this shows that a failure does not end
  // the batch. The answer keeps the input order, as pairs of the path and an object keyed "Ok" or
  // "Err".
  auto batch = call("batch_extract_pdf", {{"filePaths", {missing_, invoice_, not_pdf_}}});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0][0], missing_);
  EXPECT_EQ((*batch)[0][1].begin().key(), "Err");
  EXPECT_EQ((*batch)[1][1].begin().key(), "Ok");
  EXPECT_EQ((*batch)[1][1]["Ok"]["file_path"], invoice_);
  EXPECT_EQ((*batch)[2][1]["Err"].get<std::string>().rfind("PDF提取失败: ", 0), 0u);
  // An empty list is no error: it gives an empty array and still writes its log line with the
  // count 0.
  EXPECT_EQ(call_text("batch_extract_pdf", {{"filePaths", json::array()}}), "[]");

  const std::string log = log_text();
  EXPECT_NE(log.find("[命令] 提取PDF纯文本: " + missing_), std::string::npos);
  EXPECT_NE(log.find("[命令] 批量提取PDF内容，共 3 个文件"), std::string::npos);
  EXPECT_NE(log.find("[命令] 批量提取PDF内容，共 0 个文件"), std::string::npos);
}

}  // namespace
}  // namespace kvr::lib
