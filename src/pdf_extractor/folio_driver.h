// The folio PDF extraction driver: the folio's text by the best of three ways
// (the extraction script, the PDF text, the document reader with the content
// streams), parsed into a ParsedHotelFolio.
#pragma once

#include "pdf_extractor/folio_record.h"
#include "pdf_extractor/script_runner.h"

#include <expected>
#include <filesystem>
#include <string>

namespace kvr::pdf_extractor {

// Blocks while the script runs (call it on a blocking worker). Errors only
// pass on the PDF-file reader's failure ("读取PDF文件失败: ", "PDF提取失败: ").
std::expected<ParsedHotelFolio, std::string> extract_hotel_folio_pdf(const std::filesystem::path& file_path,
                                                                     const ScriptRunnerOptions& script_options = {});

// The driver's choice of text without the final parse (its tests and the benchmark).
std::expected<std::string, std::string> extract_hotel_folio_text(const std::filesystem::path& file_path,
                                                                 const ScriptRunnerOptions& script_options = {});

// The document-reader fallback alone: page text of every page (raw order),
// or the content-stream text when that totals under 100 bytes.
std::expected<std::string, std::string> folio_document_reader_text(const std::filesystem::path& file_path);

}  // namespace kvr::pdf_extractor
