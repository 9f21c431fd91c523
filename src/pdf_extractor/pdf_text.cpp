/*
 * Turns the bytes of a PDF into counted pages. The bytes are hashed first, and a text kept under
 * that digest saves a new parse; otherwise poppler_support reads the document and the text is kept
 * for later calls. The text is then cut at the page marker, cleaned piece by piece if asked,
 * counted, and summed into statistics, which can be rendered as JSON. The kept texts are the only
 * state shared between calls, and a mutex guards them.
 */
#include "pdf_extractor/pdf_text.h"

#include "pdf_extractor/poppler_support.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/utf8.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace kvr::pdf_extractor {
namespace {

constexpr std::string_view kPageMarker = "\n\n--- Page ";

// Besides ideographs this takes in CJK punctuation (U+3000 to U+303F) and the full-width forms
// (U+FF00 to U+FFEF), so "，" counts as a Chinese character and, through make_page, as a word.
bool in_cjk_set(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0x2F800 && c <= 0x2FA1F) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// Brings CRLF and lone CR to LF, then trims each line and drops the blank ones, so the result has
// no empty line and no line end at its end: " A \r\n\r\nB " becomes "A\nB".
std::string clean(std::string_view piece) {
  std::string normalised;
  normalised.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(piece[i]);
    }
  }
  std::string out;
  std::string_view rest = normalised;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = util::text::trim(rest.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Counts runs of ASCII letters and hyphens that hold at least one letter. Only white space ends a
// run, because other bytes are passed over: "check-in" is one word, "a1b" is one, "A店B" is one,
// while "-" and "12" are none.
std::uint64_t english_words(std::string_view s) {
  std::uint64_t words = 0;
  bool in_token = false, has_letter = false;
  auto end_token = [&] {
    if (in_token && has_letter) ++words;
    in_token = has_letter = false;
  };
  for (unsigned char c : s) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool space = c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    if (space) {
      end_token();
    } else if (letter || c == '-') {
      in_token = true;
      has_letter = has_letter || letter;
    }
    // every other byte is removed without leaving a gap
  }
  // The last word may have no white space after it, so it is closed here.
  end_token();
  return words;
}

// Takes the counts from the cleaned text, not from the piece as cut. "酒店 Hotel" gives 8
// characters, 2 Chinese characters, 1 English word and so 3 words.
PdfPageText make_page(std::uint64_t number, std::string_view piece, std::string cleaned) {
  PdfPageText p;
  p.page_number = number;
  p.text = std::string(piece);
  for (std::size_t i = 0; i < cleaned.size();) {
    const auto c = util::utf8::decode(cleaned, i);
    ++p.char_count;
    // A sequence that does not decode still counted as a character above, but cannot be Chinese.
    if (c && in_cjk_set(*c)) ++p.chinese_char_count;
  }
  p.english_word_count = english_words(cleaned);
  p.word_count = p.chinese_char_count + p.english_word_count;
  p.has_chinese = p.chinese_char_count > 0;
  p.has_english = p.english_word_count > 0;
  // Moved last, since the counts above still read it.
  p.cleaned_text = std::move(cleaned);
  return p;
}

// The texts of the PDFs read last, by the digest of their bytes: one run
// reads a file's text where it judges the file against its mail's others,
// where it keys it for a copy check and where it extracts it, and the same
// bytes always give the same text. Bounded by the texts' total size and
// count, the oldest going first.
class RecentTexts {
 public:
  // Returns a copy, because another thread may evict the entry as soon as the lock is released. A
  // hit does not renew the entry's age.
  std::optional<std::string> find(const std::string& digest) {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = texts_.find(digest);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps three things in step: order_ holds each digest in texts_ exactly once, oldest first, and
  // held_ is the sum of the kept texts' sizes (the digests are not counted).
  void keep(std::string digest, const std::string& text) {
    if (text.size() > kMaxText) return;
    std::lock_guard<std::mutex> g(mutex_);
    // Two threads can miss the same digest and both parse the file. The second one stops here; a
    // second entry in order_ would make a later eviction look up a text already gone.
    if (!texts_.emplace(digest, text).second) return;
    order_.push_back(std::move(digest));
    held_ += text.size();
    // The new text cannot be evicted by its own arrival: alone it is one entry of at most 1 MiB,
    // within both limits, so the loop ends before order_ is empty.
    while (order_.size() > kMaxCount || held_ > kMaxHeld) {
      const auto it = texts_.find(order_.front());
      held_ -= it->second.size();
      texts_.erase(it);
      order_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kMaxText = 1 << 20;
  static constexpr std::size_t kMaxHeld = 16 << 20;
  static constexpr std::size_t kMaxCount = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> texts_;
  std::deque<std::string> order_;
  std::size_t held_ = 0;
};

RecentTexts& recent_texts() {
  static RecentTexts texts;
  return texts;
}

}  // namespace

// Only a successful read is kept, so bytes that failed are parsed again on the next call. No lock
// is held during the parse.
std::expected<std::string, std::string> pdf_plain_text(std::string_view pdf_bytes) {
  std::string digest = util::sha256_hex(pdf_bytes);
  if (auto kept = recent_texts().find(digest)) return std::move(*kept);
  auto text = poppler_support::document_text(pdf_bytes);
  if (text) recent_texts().keep(std::move(digest), *text);
  return text;
}

PdfExtractResult build_pdf_extract_result(std::string_view text, std::string_view file_path, std::string_view file_name,
                                          bool clean_text) {
  PdfExtractResult r;
  r.file_path = std::string(file_path);
  r.file_name = std::string(file_name);
  std::uint64_t counter = 0;
  while (true) {
    // Blank pieces are counted but not stored, so page numbers can have gaps: with three pieces
    // and a blank second one, the pages are numbered 1 and 3 and total_pages is 2.
    ++counter;
    const std::size_t at = text.find(kPageMarker);
    const std::string_view piece = text.substr(0, at);
    std::string cleaned = clean_text ? clean(piece) : std::string(piece);
    if (!util::text::trim(cleaned).empty()) r.pages.push_back(make_page(counter, piece, std::move(cleaned)));
    if (at == std::string_view::npos) break;
    // The next piece starts right after the marker, so whatever follows "Page " on that line stays
    // in its text.
    text.remove_prefix(at + kPageMarker.size());
  }
  auto& s = r.text_statistics;
  for (const auto& p : r.pages) {
    s.total_chars += p.char_count;
    s.total_words += p.word_count;
    s.chinese_chars += p.chinese_char_count;
    s.english_words += p.english_word_count;
  }
  // The two shares have different bases, characters here and words below, so they need not add up
  // to 100. For "酒店 Hotel" they are 25 (2 of 8) and about 33.3 (1 of 3). Without text both are 0
  // instead of a division by zero.
  s.chinese_percentage = s.total_chars ? static_cast<float>(s.chinese_chars) / static_cast<float>(s.total_chars) * 100.0f : 0.0f;
  s.english_percentage = s.total_words ? static_cast<float>(s.english_words) / static_cast<float>(s.total_words) * 100.0f : 0.0f;
  r.total_pages = r.pages.size();
  return r;
}

std::string joined_cleaned_pages(const PdfExtractResult& result) {
  std::string out;
  for (std::size_t i = 0; i < result.pages.size(); ++i) {
    if (i) out += '\n';
    out += result.pages[i].cleaned_text;
  }
  return out;
}

std::expected<PdfExtractResult, std::string> extract_pdf_document(std::string_view pdf_bytes, std::string_view file_path,
                                                                  std::string_view file_name, bool clean_text) {
  auto text = pdf_plain_text(pdf_bytes);
  if (!text) return std::unexpected("PDF提取失败: " + text.error());
  return build_pdf_extract_result(*text, file_path, file_name, clean_text);
}

nlohmann::ordered_json pdf_extract_result_to_json(const PdfExtractResult& r) {
  using J = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(); };
  J pages = J::array();
  for (const auto& p : r.pages) {
    pages.push_back(J{{"page_number", p.page_number},
                      {"text", p.text},
                      {"cleaned_text", p.cleaned_text},
                      {"char_count", p.char_count},
                      {"word_count", p.word_count},
                      {"chinese_char_count", p.chinese_char_count},
                      {"english_word_count", p.english_word_count},
                      {"has_chinese", p.has_chinese},
                      {"has_english", p.has_english}});
  }
  // Started as an object so that an empty map is rendered as {} and not as null.
  J metadata = J::object();
  for (const auto& [k, v] : r.metadata) metadata[k] = v;
  const auto& s = r.text_statistics;
  return J{{"file_path", r.file_path},
           {"file_name", r.file_name},
           {"total_pages", r.total_pages},
           {"title", opt(r.title)},
           {"author", opt(r.author)},
           {"creation_date", opt(r.creation_date)},
           {"pages", std::move(pages)},
           {"metadata", std::move(metadata)},
           {"text_statistics", J{{"total_chars", s.total_chars},
                                 {"total_words", s.total_words},
                                 {"chinese_chars", s.chinese_chars},
                                 {"english_words", s.english_words},
                                 {"chinese_percentage", s.chinese_percentage},
                                 {"english_percentage", s.english_percentage}}}};
}

}  // namespace kvr::pdf_extractor
