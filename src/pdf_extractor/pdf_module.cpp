/*
 * Loads the PDF reading module on the first pdf_module() call, checks its version and routes its
 * messages to the debug log.
 */
#include "pdf_extractor/pdf_module.h"

#include "logger/logger.h"
#include "util/program_module.h"

#include <fmt/format.h>

namespace kvr::pdf_extractor {

namespace {

void to_log(const std::string& message) { logger::debug(fmt::format("[PDF提取-poppler] {}", message)); }

}  // namespace

const PdfModule* pdf_module() {
  // The initialiser of a local static runs once, even when first callers race, so a failed load is
  // remembered too: null stays the answer until the process ends.
  static const PdfModule* module = []() -> const PdfModule* {
    auto loaded = util::load_program_module("libkvr_pdf.so", "kvr_pdf_module");
    if (!loaded) {
      logger::error(fmt::format("[PDF提取] 无法加载PDF读取模块: {}", loaded.error()));
      return nullptr;
    }
    const auto* m = static_cast<const PdfModule*>(*loaded);
    if (m == nullptr || m->version != kPdfModuleVersion) {
      logger::error(fmt::format("[PDF提取] PDF读取模块 {} 与本程序不符",
                                util::program_module_path("libkvr_pdf.so").string()));
      return nullptr;
    }
    m->set_message_sink(&to_log);
    return m;  // never unloaded: poppler keeps process-wide state
  }();
  return module;
}

}  // namespace kvr::pdf_extractor
