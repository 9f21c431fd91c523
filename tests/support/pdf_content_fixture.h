// A tiny hand-written PDF writer for exact content-stream cases: each page
// gets the given (uncompressed) content stream, or a broken form of it; and
// one-page PDFs of Chinese text lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::test_support {

struct FixturePage {
  enum class Contents { Stream, Dangling, NotAStream };
  std::string content;  // the content stream bytes (Contents::Stream)
  Contents contents = Contents::Stream;
};

// The bytes of a PDF whose pages carry the given contents (Helvetica as /F1).
std::string make_content_pdf(const std::vector<FixturePage>& pages);

// The bytes of a one-page PDF with `lines` (UTF-8, the BMP) one under the
// other in the non-embedded STSong-Light CID font, as e-invoices write it.
// With `rendered_at` (a PDF date such as "20261217093000"), the file also
// carries that creation date and a file identifier made from it.
std::string make_text_pdf(const std::vector<std::string>& lines, std::string_view rendered_at = {});

// The bytes of a one-page scan as a phone scanner app writes it: a picture
// of the page (a grey image whose pixels are the bytes of `picture`) and,
// as all its text, the lines the app stamps on every page
// (「扫描全能王 创建」); none for a scan without a mark.
std::string make_scan_pdf(std::string_view picture, const std::vector<std::string>& mark_lines = {});

// Writes `bytes` to a fresh file under the test's temporary directory.
std::filesystem::path write_temp_file(const std::string& name, const std::string& bytes);

}  // namespace kvr::test_support
