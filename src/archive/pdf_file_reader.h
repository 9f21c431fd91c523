// The archive pipeline's PDF-file reader: a PDF file's text cut into pages.
#pragma once

#include "pdf_extractor/pdf_text.h"

#include <expected>
#include <filesystem>
#include <string>

namespace kvr::archive {

// Reads the whole file ("读取PDF文件失败: " + the system's reason on failure)
// and extracts its text with cleaned lines; file_name is the last path
// component ("unknown.pdf" when there is none). Writes no log line.
std::expected<pdf_extractor::PdfExtractResult, std::string> extract_pdf_file(const std::filesystem::path& path);

}  // namespace kvr::archive
