// Internal: poppler-cpp behind a small interface, so that its headers stay in
// the few files that use it. poppler's messages go to the log (DEBUG), never
// to standard error, and one tiny document stays open for the process so that
// poppler keeps its font data between loads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::pdf_extractor::poppler_support {

// The text of every page in physical layout (one visual row per line), in page order.
std::expected<std::string, std::string> document_text(std::string_view pdf_bytes);

// The text of one page in physical layout; false when the bytes do not load.
// Used by the benchmark as the baseline "text call alone".
class LoadedDocument {
 public:
  ~LoadedDocument();
  LoadedDocument(LoadedDocument&&) noexcept;
  LoadedDocument& operator=(LoadedDocument&&) noexcept;

  // Loads from bytes (copied and kept alive with the document) or a file path.
  static std::expected<LoadedDocument, std::string> from_bytes(std::string bytes);
  static std::expected<LoadedDocument, std::string> from_file(const std::string& path);

  int page_count() const;
  // Physical layout text of page `index` (0-based).
  std::expected<std::string, std::string> physical_text(int index) const;
  // The second reading: raw content order.
  std::expected<std::string, std::string> raw_text(int index) const;

 private:
  struct Impl;
  explicit LoadedDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::pdf_extractor::poppler_support
