/*
 * Wraps the function table of the PDF module in an owning document class. A load fetches the
 * module, opens the document through it and turns the outcome into a document or an error text;
 * page reads then go through the same module pointer. document_text() runs the whole path for
 * bytes in memory.
 */
#include "pdf_extractor/poppler_support.h"

#include "pdf_extractor/pdf_module.h"

#include <fmt/format.h>

namespace kvr::pdf_extractor::poppler_support {
namespace {

constexpr const char* kNoModule = "PDF读取模块不可用";

}  // namespace

// Lives on the heap, so moving a LoadedDocument moves only a pointer and the address of the bytes
// given to the module stays the same. For a document opened from a file, bytes stays empty.
struct LoadedDocument::Impl {
  std::string bytes;  // must outlive the document
  const PdfModule* module = nullptr;
  PdfDocument* doc = nullptr;
  // Runs before the members are destroyed, so the document is closed while its bytes still exist.
  // A failed open leaves doc null and there is nothing to close.
  ~Impl() {
    if (doc != nullptr) module->close(doc);
  }
};

LoadedDocument::LoadedDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
LoadedDocument::~LoadedDocument() = default;
LoadedDocument::LoadedDocument(LoadedDocument&&) noexcept = default;
LoadedDocument& LoadedDocument::operator=(LoadedDocument&&) noexcept = default;

std::expected<LoadedDocument, std::string> LoadedDocument::from_bytes(std::string bytes) {
  if (bytes.empty()) return std::unexpected("文件为空，不是有效的PDF");
  const PdfModule* m = pdf_module();
  if (m == nullptr) return std::unexpected(kNoModule);
  auto impl = std::make_unique<Impl>();
  impl->module = m;
  impl->bytes = std::move(bytes);
  PdfOpen result = PdfOpen::unreadable;
  impl->doc = m->open_bytes(impl->bytes.data(), impl->bytes.size(), &result);
  // Tested before the null check, because a locked document also comes back as null and would
  // otherwise be reported as damaged.
  if (result == PdfOpen::locked) return std::unexpected("PDF文档已加密");
  if (impl->doc == nullptr) return std::unexpected("无法解析PDF文档（文件损坏或不是PDF）");
  return LoadedDocument(std::move(impl));
}

std::expected<LoadedDocument, std::string> LoadedDocument::from_file(const std::string& path) {
  const PdfModule* m = pdf_module();
  if (m == nullptr) return std::unexpected(kNoModule);
  auto impl = std::make_unique<Impl>();
  impl->module = m;
  PdfOpen result = PdfOpen::unreadable;
  impl->doc = m->open_file(path.c_str(), &result);
  if (result == PdfOpen::locked) return std::unexpected("PDF文档已加密");
  if (impl->doc == nullptr) return std::unexpected("无法打开或解析PDF文件");
  return LoadedDocument(std::move(impl));
}

// Like the page reads below, this needs a document that has not been moved from, since impl_ is
// then null.
int LoadedDocument::page_count() const { return impl_->module->page_count(impl_->doc); }

static std::expected<std::string, std::string> page_text(const PdfModule& module, const PdfDocument* doc,
                                                         int index, bool raw_order) {
  std::string text;
  if (!module.page_text(doc, index, raw_order, &text))
    return std::unexpected(fmt::format("无法读取第 {} 页", index + 1));
  return text;
}

std::expected<std::string, std::string> LoadedDocument::physical_text(int index) const {
  return page_text(*impl_->module, impl_->doc, index, false);
}

std::expected<std::string, std::string> LoadedDocument::raw_text(int index) const {
  return page_text(*impl_->module, impl_->doc, index, true);
}

std::expected<std::string, std::string> document_text(std::string_view pdf_bytes) {
  auto doc = LoadedDocument::from_bytes(std::string(pdf_bytes));
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  for (int i = 0; i < doc->page_count(); ++i) {
    auto t = doc->physical_text(i);
    // A page that cannot be read is left out without an error; only a failed load fails the whole
    // call. Nothing is put between pages.
    if (t) out += *t;
  }
  return out;
}

}  // namespace kvr::pdf_extractor::poppler_support
