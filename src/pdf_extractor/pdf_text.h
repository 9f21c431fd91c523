// A PDF's text cut into pages, each with a cleaned text and character and
// word counts, and statistics over all pages.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kvr::pdf_extractor {

struct PdfPageText {
  std::uint64_t page_number = 0;  // 1-based position among all cut pieces
  std::string text;               // the piece as cut
  std::string cleaned_text;
  std::uint64_t char_count = 0;
  std::uint64_t word_count = 0;
  std::uint64_t chinese_char_count = 0;
  std::uint64_t english_word_count = 0;
  bool has_chinese = false;
  bool has_english = false;
};

struct PdfTextStatistics {
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
  std::uint64_t chinese_chars = 0;
  std::uint64_t english_words = 0;
  float chinese_percentage = 0;
  float english_percentage = 0;
};

struct PdfExtractResult {
  std::string file_path;
  std::string file_name;
  std::uint64_t total_pages = 0;
  std::optional<std::string> title;          // always absent
  std::optional<std::string> author;         // always absent
  std::optional<std::string> creation_date;  // always absent
  std::vector<PdfPageText> pages;
  std::map<std::string, std::string> metadata;  // always empty
  PdfTextStatistics text_statistics;
};

// The plain text of all pages of a PDF held in memory, page after page
// (poppler, physical layout: one visual row per line). Error: a description.
// The texts read last are kept by the digest of their bytes, so a file read
// again (judged, keyed, extracted) is parsed once.
std::expected<std::string, std::string> pdf_plain_text(std::string_view pdf_bytes);

// Cuts `reader_text` at the "\n\n--- Page " marker and builds the pages and
// statistics (the reader-independent part of extract_pdf_document).
PdfExtractResult build_pdf_extract_result(std::string_view reader_text, std::string_view file_path,
                                          std::string_view file_name, bool clean_text);

// The pages' cleaned texts joined by line ends: the text the readers of a
// document's fields take (and the copy key of an itinerary tests).
std::string joined_cleaned_pages(const PdfExtractResult& result);

// The text of a whole PDF file's bytes; error "PDF提取失败: " + the reader's reason.
std::expected<PdfExtractResult, std::string> extract_pdf_document(std::string_view pdf_bytes,
                                                                  std::string_view file_path,
                                                                  std::string_view file_name, bool clean_text);

// The record as the JSON object the PDF commands return (keys in field order).
nlohmann::ordered_json pdf_extract_result_to_json(const PdfExtractResult& result);

}  // namespace kvr::pdf_extractor
