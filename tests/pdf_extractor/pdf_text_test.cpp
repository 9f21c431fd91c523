/*
 * Covers the step from PDF bytes to pages of text, and the counts made on them. Most cases hand
 * plain text to build_pdf_extract_result, which cuts it into pages, cleans them and counts
 * characters; the others run real or broken PDF bytes through extract_pdf_document. Broken input
 * has to end in an error value, and the PDF libraries must not write to standard error.
 */
#include "pdf_extractor/content_stream.h"
#include "pdf_extractor/pdf_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace kvr::pdf_extractor {
namespace {

// Reads in binary mode so that the bytes arrive unchanged. A missing file is not reported here: it
// gives an empty string, and the test fails later on.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KVR_TEST_FIXTURES) + "/pdf/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PdfText, CutAtPageMarker) {
  // The cut falls on the marker up to and including "Page ", so the printed number stays as the
  // first line of the text. The empty piece before the first marker is dropped but still counted,
  // which is why the numbers are 2 and 3. A form feed, in the last check, does not split.
  const auto r = build_pdf_extract_result("\n\n--- Page 1\nfirst\n\n--- Page 2\nsecond", "/a/b.pdf", "b.pdf", true);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.total_pages, 2u);
  EXPECT_EQ(r.pages[0].page_number, 2u);
  EXPECT_EQ(r.pages[1].page_number, 3u);
  EXPECT_EQ(r.pages[0].text, "1\nfirst");
  EXPECT_EQ(r.pages[0].cleaned_text, "1\nfirst");
  EXPECT_EQ(build_pdf_extract_result("a\fb", "", "", true).pages.size(), 1u);
}

TEST(PdfText, CleaningAndCounts) {
  // Windows, Unix and old Mac line ends mixed with blanks. Lines are trimmed and empty ones
  // dropped, so a, b and c with two line feeds make 5 characters. With the flag off the text stays
  // untouched.
  const std::string piece = "  a \r\n\r\n b\rc  ";
  auto r = build_pdf_extract_result(piece, "", "", true);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].cleaned_text, "a\nb\nc");
  EXPECT_EQ(r.pages[0].char_count, 5u);
  EXPECT_EQ(build_pdf_extract_result(piece, "", "", false).pages[0].cleaned_text, piece);

  r = build_pdf_extract_result("abc中文def", "", "", true);
  EXPECT_EQ(r.pages[0].chinese_char_count, 2u);
  EXPECT_EQ(r.pages[0].english_word_count, 1u);
  // The word count adds each Chinese character to the English words: 2 + 1 = 3.
  EXPECT_EQ(r.pages[0].word_count, 3u);
  EXPECT_EQ(build_pdf_extract_result("2024-01-01 -- Room 101", "", "", true).pages[0].english_word_count, 1u);
  // Full-width digits and an inner ideographic space are CJK; an outer one is trimmed first.
  r = build_pdf_extract_result("\u3000１２\u3000a\u3000", "", "", true);
  EXPECT_EQ(r.pages[0].chinese_char_count, 3u);

  // The first page has 10 characters, 4 of them Chinese; the second has the x after the marker
  // plus 29 more. That makes 4 of 40, or 10 percent.
  r = build_pdf_extract_result("中文中文abcdef\n\n--- Page x" + std::string(29, 'x'), "", "", true);
  EXPECT_EQ(r.text_statistics.total_chars, 40u);
  EXPECT_FLOAT_EQ(r.text_statistics.chinese_percentage, 10.0f);
  EXPECT_TRUE(build_pdf_extract_result(" \n ", "", "", true).pages.empty());
}

TEST(PdfText, RealPdfWithNonEmbeddedCjkFont) {
  auto r = extract_pdf_document(fixture("invoice_hotel_stsong.pdf"), "/x/invoice.pdf", "invoice.pdf", true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_NE(r->pages[0].cleaned_text.find("销售方名称: 上海浦江饭店有限公司"), std::string::npos) << r->pages[0].cleaned_text;
  EXPECT_NE(r->pages[0].cleaned_text.find("价税合计(小写): ¥1,280.00"), std::string::npos);
  const auto j = pdf_extract_result_to_json(*r);
  // The order of the keys is part of the output, with file_path first.
  EXPECT_EQ(j.begin().key(), "file_path");
  EXPECT_TRUE(j["title"].is_null());
  EXPECT_TRUE(j["metadata"].is_object());
  EXPECT_EQ(j["pages"][0]["page_number"], 1);
}

TEST(PdfText, UnreadableBytesAreAnError) {
  // Empty input is an error as well, not a document without pages.
  for (const std::string& bytes : {std::string("not a pdf at all"), std::string()}) {
    auto r = extract_pdf_document(bytes, "", "", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("PDF提取失败: ")) << r.error();
  }
}

// Damaged files make poppler and qpdf complain; none of it reaches stderr.
TEST(PdfText, ReaderComplaintsStayOffStandardError) {
  const std::string whole = fixture("folio_hilton_stsong.pdf");
  // Replacing 40 bytes with 7 moves everything behind the middle by 33 bytes, so stored offsets no
  // longer fit. The shorter pieces below lose the end of the file, where a PDF keeps its trailer.
  // The results are ignored, since the test is about the output stream.
  const std::string damaged = whole.substr(0, whole.size() / 2) + "garbage" + whole.substr(whole.size() / 2 + 40);
  testing::internal::CaptureStderr();
  (void)extract_pdf_document(damaged, "", "", true);
  (void)extract_pdf_document(whole.substr(0, whole.size() / 3), "", "", true);
  (void)extract_content_stream_text(damaged);
  (void)extract_content_stream_text(whole.substr(0, whole.size() / 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kvr::pdf_extractor
