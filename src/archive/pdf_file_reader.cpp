/*
 * Hands a PDF file's bytes to the extractor together with its path and name as text; both are
 * worked out before the read, and a read that fails returns before any extraction.
 */
#include "archive/pdf_file_reader.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"

namespace kvr::archive {

std::expected<pdf_extractor::PdfExtractResult, std::string> extract_pdf_file(const std::filesystem::path& path) {
  const std::string file_path = lib::path_to_text(path);
  const std::string file_name = path.has_filename() ? lib::path_to_text(path.filename()) : std::string("unknown.pdf");
  auto bytes = lib::read_whole_file(path.native());
  if (!bytes) return std::unexpected("读取PDF文件失败: " + lib::os_error_text(bytes.error()));
  return pdf_extractor::extract_pdf_document(*bytes, file_path, file_name, true);
}

}  // namespace kvr::archive
