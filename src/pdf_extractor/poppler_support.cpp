#include "pdf_extractor/poppler_support.h"

#include "logger/logger.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <fmt/format.h>

#include <mutex>

namespace kvr::pdf_extractor::poppler_support {
namespace {

void to_log(const std::string& message, void*) { logger::debug(fmt::format("[PDF提取-poppler] {}", message)); }

// A one-page PDF with no content: opened once and never closed.
constexpr std::string_view kKeepAlivePdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

void ensure_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(to_log, nullptr);
    static std::vector<char> bytes(kKeepAlivePdf.begin(), kKeepAlivePdf.end());
    static poppler::document* keep = poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()));
    (void)keep;
  });
}

std::string utf8_of(const poppler::ustring& s) {
  const std::vector<char> bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

struct LoadedDocument::Impl {
  std::string bytes;  // must outlive the document
  std::unique_ptr<poppler::document> doc;
};

LoadedDocument::LoadedDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadedDocument::~LoadedDocument() = default;
LoadedDocument::LoadedDocument(LoadedDocument&&) noexcept = default;
LoadedDocument& LoadedDocument::operator=(LoadedDocument&&) noexcept = default;

std::expected<LoadedDocument, std::string> LoadedDocument::from_bytes(std::string bytes) {
  ensure_setup();
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  if (impl->bytes.empty()) return std::unexpected("文件为空，不是有效的PDF");
  impl->doc.reset(poppler::document::load_from_raw_data(impl->bytes.data(), static_cast<int>(impl->bytes.size())));
  if (!impl->doc) return std::unexpected("无法解析PDF文档（文件损坏或不是PDF）");
  if (impl->doc->is_locked()) return std::unexpected("PDF文档已加密");
  return LoadedDocument(std::move(impl));
}

std::expected<LoadedDocument, std::string> LoadedDocument::from_file(const std::string& path) {
  ensure_setup();
  auto impl = std::make_unique<Impl>();
  impl->doc.reset(poppler::document::load_from_file(path));
  if (!impl->doc) return std::unexpected("无法打开或解析PDF文件");
  if (impl->doc->is_locked()) return std::unexpected("PDF文档已加密");
  return LoadedDocument(std::move(impl));
}

int LoadedDocument::page_count() const { return impl_->doc->pages(); }

static std::expected<std::string, std::string> page_text(const poppler::document& doc, int index,
                                                         poppler::page::text_layout_enum layout) {
  std::unique_ptr<poppler::page> page(doc.create_page(index));
  if (!page) return std::unexpected(fmt::format("无法读取第 {} 页", index + 1));
  return utf8_of(page->text(poppler::rectf(), layout));
}

std::expected<std::string, std::string> LoadedDocument::physical_text(int index) const {
  return page_text(*impl_->doc, index, poppler::page::physical_layout);
}

std::expected<std::string, std::string> LoadedDocument::raw_text(int index) const {
  return page_text(*impl_->doc, index, poppler::page::raw_order_layout);
}

std::expected<std::string, std::string> document_text(std::string_view pdf_bytes) {
  auto doc = LoadedDocument::from_bytes(std::string(pdf_bytes));
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  for (int i = 0; i < doc->page_count(); ++i) {
    auto t = doc->physical_text(i);
    if (t) out += *t;
  }
  return out;
}

}  // namespace kvr::pdf_extractor::poppler_support
