// poppler-cpp and qpdf, built as a module of its own (libkvr_pdf.so) that the
// program loads when it first reads a PDF. Nothing here may use the program:
// messages go back through the sink it hands over.
#include "pdf_extractor/pdf_module.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

namespace kvr::pdf_extractor {

struct PdfDocument {
  std::unique_ptr<poppler::document> doc;
};

namespace {

std::atomic<void (*)(const std::string&)> g_sink{nullptr};

void to_sink(const std::string& message, void*) {
  if (auto* sink = g_sink.load()) sink(message);
}

// A one-page PDF with no content: opened once and never closed, so that
// poppler keeps its font data between loads.
constexpr std::string_view kKeepAlivePdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

void ensure_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(to_sink, nullptr);
    static std::vector<char> bytes(kKeepAlivePdf.begin(), kKeepAlivePdf.end());
    static poppler::document* keep = poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()));
    (void)keep;
  });
}

PdfDocument* opened(poppler::document* raw, PdfOpen* result) {
  std::unique_ptr<poppler::document> doc(raw);
  if (!doc) {
    *result = PdfOpen::unreadable;
    return nullptr;
  }
  if (doc->is_locked()) {
    *result = PdfOpen::locked;
    return nullptr;
  }
  *result = PdfOpen::ok;
  return new PdfDocument{std::move(doc)};
}

void set_message_sink(void (*sink)(const std::string&)) { g_sink.store(sink); }

PdfDocument* open_bytes(const char* data, std::size_t size, PdfOpen* result) {
  ensure_setup();
  return opened(poppler::document::load_from_raw_data(data, static_cast<int>(size)), result);
}

PdfDocument* open_file(const char* path, PdfOpen* result) {
  ensure_setup();
  return opened(poppler::document::load_from_file(path), result);
}

void close(PdfDocument* doc) { delete doc; }

int page_count(const PdfDocument* doc) { return doc->doc->pages(); }

bool page_text(const PdfDocument* doc, int index, bool raw_order, std::string* out) {
  std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
  if (!page) return false;
  const std::vector<char> bytes =
      page->text(poppler::rectf(), raw_order ? poppler::page::raw_order_layout : poppler::page::physical_layout)
          .to_utf8();
  out->assign(bytes.begin(), bytes.end());
  return true;
}

std::vector<std::string> page_contents(std::string_view pdf_bytes) {
  std::vector<std::string> out;
  try {
    QPDF q;
    auto log = QPDFLogger::create();
    auto discard = std::make_shared<Pl_Discard>();
    log->setInfo(discard);
    log->setWarn(discard);
    log->setError(discard);
    q.setLogger(log);
    q.setSuppressWarnings(true);
    q.processMemoryFile("folio.pdf", pdf_bytes.data(), pdf_bytes.size());
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
      try {
        QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
        if (!contents.isStream() && !contents.isArray()) continue;
        Pl_Buffer buffer("page contents");
        page.pipeContents(&buffer);
        auto bytes = buffer.getBufferSharedPointer();
        out.emplace_back(bytes ? std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize())
                               : std::string());
      } catch (const std::exception&) {
        // An unreadable page is skipped; the others still count.
      }
    }
  } catch (const std::exception&) {
    // Not a PDF qpdf can open: the pages read so far stand.
  }
  return out;
}

constexpr PdfModule kModule{kPdfModuleVersion, &set_message_sink, &open_bytes, &open_file, &close,
                            &page_count,        &page_text,        &page_contents};

}  // namespace
}  // namespace kvr::pdf_extractor

extern "C" __attribute__((visibility("default"))) const kvr::pdf_extractor::PdfModule* kvr_pdf_module() {
  return &kvr::pdf_extractor::kModule;
}
