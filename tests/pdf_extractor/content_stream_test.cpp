/*
 * Checks how text is drawn from PDF content streams, given either as one stream or as a whole
 * document built by the fixture. Strings shown with Tj come out first, each followed by a space,
 * and the joined pieces of TJ arrays come after them, whatever their order in the stream.
 */
#include "pdf_extractor/content_stream.h"

#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

using test_support::FixturePage;

TEST(ContentStream, PageText) {
  struct Case { const char* what; std::string content; std::string want; };
  const Case cases[] = {
      {"singles then arrays", "(Hello) Tj (A) Tj [(Wor) -20 (ld)] TJ", "Hello World"},
      {"order", "[(房费)] TJ (Total) Tj", "Total 房费"},
      {"one CJK char counts", "(房) Tj", "房 "},
      {"coded fields", "(ROOM) Tj % F#:12345678 NL:1208 FA:2024-05-01 FC:2024-05-03",
       "水单号: 12345678\n房号: 1208\n入住日期: 2024-05-01\n离店日期: 2024-05-03\n"},
      {"value stops at c", "F#:abc123", "水单号: ab\n"},
      {"hotel name to ]", "F#:1 [QHC:SHENZHEN HOTEL] x", "水单号: 1\n酒店名称: SHENZHEN HOTEL\n"},
      {"coded path without values", "F#: ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(content_stream_page_text(c.content), c.want) << c.what;
  // Here the F#: code yields nothing, because the 50 shown letters are returned as page text; the
  // short ROOM above gave way to its codes.
  const std::string long_text = "(" + std::string(50, 'x') + ") Tj F#:1";
  EXPECT_EQ(content_stream_page_text(long_text), std::string(50, 'x') + " ");
}

TEST(ContentStream, DocumentPagesAndBrokenPages) {
  const std::string pdf = test_support::make_content_pdf({
      {"BT /F1 12 Tf 10 10 Td (First) Tj ET"},
      {"", FixturePage::Contents::Dangling},
      {"", FixturePage::Contents::NotAStream},
      {"BT /F1 12 Tf 10 10 Td (Third) Tj ET"},
      {"% nothing shown"},
  });
  // Pages two and three add nothing, not even a newline, while the last page has a stream without
  // text and still adds its own.
  EXPECT_EQ(extract_content_stream_text(pdf), "First \nThird \n\n");
  EXPECT_EQ(extract_content_stream_text("garbage, not a PDF"), "");
}

}  // namespace
}  // namespace kvr::pdf_extractor
