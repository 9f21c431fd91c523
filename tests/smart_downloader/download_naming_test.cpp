/*
 * Table-driven checks of three string-level steps: reading a content type from a body's first
 * bytes, choosing the name a download is saved under, and picking download links out of a page's
 * HTML. The first two meet in the content type, which also decides the extension when a name lacks
 * a usable one. The naming test depends on process-wide state: it fixes the clock and the time
 * zone before its table runs and releases the clock afterwards.
 */
#include "smart_downloader/download_buttons.h"
#include "smart_downloader/download_naming.h"

#include "util/clock.h"

#include <gtest/gtest.h>

namespace kvr::smart_downloader {
namespace {

TEST(DownloadNaming, SniffingByFirstBytes) {
  // The marker sits 44 bytes in, behind filler, so the sniffer must search beyond the signature to
  // tell a docx from a zip. The nine-byte archive below holds only "word/" and stays a plain zip.
  std::string docx = std::string("PK\x03\x04", 4) + std::string(40, 'x') + "word/document.xml" + std::string(60, 'y');
  std::string zip_small = std::string("PK\x03\x04", 4) + "word/";
  // Near misses count as much as hits: "%PD" is one byte short of the PDF signature, and a single
  // space before <html> is enough to lose the HTML type.
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {"%PD", "application/octet-stream"},
      {"%PDF-1.7", "application/pdf"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip_small, "application/zip"},
      {"Rar!\x1a", "application/x-rar-compressed"},
      {"<?xml version", "application/xml"},
      {"<HTML><body>", "text/html"},
      {"<!DOCTYPE html>", "text/html"},
      {" <html>", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_content_type(c.bytes), c.type) << c.bytes;
  EXPECT_TRUE(is_non_document_content_type("Image/PNG"));
  // Letter case and a trailing charset parameter do not hide a non-document type here, whereas the
  // extension lookup below treats a type with a parameter as unknown and answers "bin".
  EXPECT_TRUE(is_non_document_content_type("application/json; charset=utf-8"));
  EXPECT_FALSE(is_non_document_content_type("text/html"));
  EXPECT_EQ(extension_for_content_type("application/pdf; charset=x"), "bin");
  EXPECT_EQ(extension_for_content_type("application/x-7z-compressed"), "7z");
}

TEST(DownloadNaming, FileNameFromDispositionUrlOrTime) {
  // 01:00 UTC on 5 March 2024, read in the UTC zone set below, gives the time-based fallback its
  // fixed stem download_20240305_010000.
  util::Clock::set(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(1));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A usable disposition name wins, then the URL's last segment, then the time. A blank quoted
  // name falls through to the URL, where getInvoice.do swaps its ending for .pdf; a trailing slash
  // or a URL without a host leaves only the time.
  struct Case {
    std::optional<std::string> disposition;
    std::string url, type, name;
  } cases[] = {
      {"attachment; filename=\"发票.pdf\"", "http://a/x", "application/pdf", "发票.pdf"},
      {"attachment; filename=a:b.pdf", "http://a/x", "application/pdf", "a_b.pdf"},
      {"attachment; filename*=utf-8''%E5%8F%91.pdf", "http://a/x", "application/pdf", "utf-8"},
      {"attachment; filename=\"   \"", "http://a/getInvoice.do", "application/pdf", "getInvoice.pdf"},
      {std::nullopt, "http://a/INVOICE.PDF", "application/pdf", "INVOICE.PDF"},
      {std::nullopt, "http://a/d/view", "application/pdf", "view.pdf"},
      {std::nullopt, "http://a/d/%E5%8F%91", "application/pdf", "%E5%8F%91.pdf"},
      {std::nullopt, "http://a/d/", "text/x", "download_20240305_010000.bin"},
      {std::nullopt, "relative/x.pdf", "application/pdf", "download_20240305_010000.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.disposition, c.url, c.type), c.name) << c.url;
  // Each of the nine reserved characters becomes one underscore, and the outer spaces are trimmed.
  EXPECT_EQ(sanitize_download_name(" a/b\\c:d*e?f\"g<h>i|j "), "a_b_c_d_e_f_g_h_i_j");
  util::Clock::set(std::nullopt);
}

TEST(DownloadButtons, CandidatesInPatternOrderWithoutDuplicates) {
  std::string html =
      "<a href=\"/f/a.zip\">下载</a>"
      "<a href=\"x.do?id=1&amp;t=2\">下载PDF文件</a>"
      "<a href=\"x.do?id=1&amp;t=2\">下载PDF文件</a>"
      "<a href=\"//cdn.example/inv\">PDF</a>"
      "<a href=\"/s\"><span>下载</span></a>"
      "<a href=\"/lower\">download</a>"
      "<button onclick=\"window.location='/b.pdf'\">发票</button>"
      "<button onclick=\"doIt()\">下载</button>";
  // The page address supplies what a link lacks: x.do gains /dir/, /f/a.zip keeps port 8443, and
  // //cdn.example/inv takes only the scheme.
  auto buttons = find_download_buttons(html, "https://inv.example:8443/dir/page.html");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& b : buttons) got.emplace_back(b.text, b.url, b.file_type);
  // The zip link comes first in the page but third here, since results follow the patterns' order.
  // The nested span, the lowercase "download" and the onclick that only calls a function yield
  // nothing.
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"下载PDF文件", "https://inv.example:8443/dir/x.do?id=1&amp;t=2", "PDF"},
      {"下载PDF文件", "https://inv.example:8443/dir/x.do?id=1&amp;t=2", "PDF"},
      {"下载", "https://inv.example:8443/f/a.zip", "ZIP"},
      {"PDF", "https://cdn.example/inv", "PDF"},
      {"发票", "https://inv.example:8443/b.pdf", "PDF"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(resolve_page_url("nohost", "x"), "x");
  EXPECT_EQ(guess_file_type("http://a/b.pdf?x=1", "下载"), "UNKNOWN");
}

}  // namespace
}  // namespace kvr::smart_downloader
