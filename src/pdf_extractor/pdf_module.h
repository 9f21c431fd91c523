// The interface between the program and the PDF reading module
// (libkvr_pdf.so, beside the program), which holds poppler-cpp and qpdf: the
// program loads those libraries only when it first reads a PDF, not at start.
// The module needs nothing of the program but this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// A poppler document inside the module; the program only holds the pointer.
struct PdfDocument;

enum class PdfOpen { ok, unreadable, locked };

// Raised whenever this interface changes, so a stale module is refused.
inline constexpr int kPdfModuleVersion = 1;

struct PdfModule {
  int version;
  // Where poppler's messages go; set before the first document is opened.
  void (*set_message_sink)(void (*sink)(const std::string& message));
  // The bytes must outlive the document. Null unless the result is `ok`.
  PdfDocument* (*open_bytes)(const char* data, std::size_t size, PdfOpen* result);
  PdfDocument* (*open_file)(const char* path, PdfOpen* result);
  void (*close)(PdfDocument* doc);
  int (*page_count)(const PdfDocument* doc);
  // Page `index` (0-based) in physical layout, or in raw content order; false
  // when the page cannot be made.
  bool (*page_text)(const PdfDocument* doc, int index, bool raw_order, std::string* out);
  // qpdf: the decoded content bytes of every readable page that has contents,
  // in page order; nothing for bytes qpdf cannot open.
  std::vector<std::string> (*page_contents)(std::string_view pdf_bytes);
};

// The loaded module, or null when it is missing or does not fit (the reason is
// logged once).
const PdfModule* pdf_module();

}  // namespace kvr::pdf_extractor

// The module's one entry point.
extern "C" const kvr::pdf_extractor::PdfModule* kvr_pdf_module();
