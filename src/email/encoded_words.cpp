// Header values are decoded here rather than by GMime: GMime joins the base64
// text of adjacent words of one charset before decoding it, so a first word
// that ends in "=" padding (what many mailers write for every long Chinese
// subject) swallows everything after it.
#include "email/encoded_words.h"

#include "util/codec.h"
#include "util/text.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::email {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One word's base64 text; its padding may be there or not. Nullopt when a
// character outside the alphabet (or a lone last character) shows the word
// is not base64.
std::optional<std::string> decode_b(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return out;
}

// "_" is a blank and "=XX" a byte; anything else stands for itself.
std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && util::hex_digit_value(text[i + 1]) >= 0 && util::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(util::hex_digit_value(text[i + 1]) * 16 + util::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct Piece {
  bool word = false;
  std::string charset;  // lower case, without an RFC 2231 language; words only
  std::string bytes;    // decoded bytes of a word, or the plain text
};

// The first match at or after a position, remembered: the positions asked
// for only grow, so a value holding many word starts is searched once.
class NextMatch {
 public:
  template <class Find>
  std::size_t at_or_after(std::size_t from, Find find) {
    if (!known_ || (at_ != std::string_view::npos && at_ < from)) {
      at_ = find(from);
      known_ = true;
    }
    return at_;
  }

 private:
  bool known_ = false;
  std::size_t at_ = 0;
};

struct WordScan {
  NextMatch close, blank;
};

// A well-formed encoded word at `at` ("=?" already seen): its piece and the
// position after its "?=".
std::optional<std::pair<Piece, std::size_t>> read_word(std::string_view s, std::size_t at, WordScan& scan) {
  std::size_t i = at + 2;
  const std::size_t charset_start = i;
  while (i < s.size() && s[i] != '?' && !is_blank(s[i])) ++i;
  if (i == charset_start || i + 2 >= s.size() || s[i] != '?' || s[i + 2] != '?') return std::nullopt;
  std::string charset(s.substr(charset_start, i - charset_start));
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);
  if (charset.empty()) return std::nullopt;
  for (char& c : charset) c = ascii_lower(c);
  const char encoding = ascii_lower(s[i + 1]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  const std::size_t text_start = i + 3;
  const std::size_t end = scan.close.at_or_after(text_start, [&](std::size_t f) { return s.find("?=", f); });
  if (end == std::string_view::npos) return std::nullopt;
  if (scan.blank.at_or_after(text_start, [&](std::size_t f) { return s.find_first_of(" \t\r\n", f); }) < end)
    return std::nullopt;
  const std::string_view text = s.substr(text_start, end - text_start);
  Piece p{true, std::move(charset), {}};
  if (encoding == 'q') {
    p.bytes = decode_q(text);
  } else if (auto bytes = decode_b(text)) {
    p.bytes = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return std::pair{std::move(p), end + 2};
}

std::optional<std::string> convert(const std::string& bytes, const char* charset) {
  gsize written = 0;
  char* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr, &written, nullptr);
  if (out == nullptr) return std::nullopt;
  std::string text(out, written);
  g_free(out);
  return text;
}

// The names Chinese mailers give GBK text; GB18030 reads all of them, and
// GBK bytes labelled GB2312 are common.
bool is_gb_family(const std::string& charset) {
  return charset == "gb2312" || charset == "gbk" || charset == "gb18030" || charset == "cp936" ||
         charset == "x-gbk" || charset == "euc-cn" || charset == "x-euc-cn" || charset == "gb_2312-80" ||
         charset == "csgb2312" || charset == "windows-936";
}

std::string to_utf8(const std::string& bytes, const std::string& charset) {
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") {
    if (util::text::is_valid_utf8(bytes)) return bytes;
  } else if (auto text = convert(bytes, is_gb_family(charset) ? "GB18030" : charset.c_str())) {
    return *text;
  }
  if (util::text::is_valid_utf8(bytes)) return bytes;
  if (auto text = convert(bytes, "GB18030")) return *text;
  return util::text::to_valid_utf8(bytes);
}

}  // namespace

std::string decode_encoded_words(std::string_view s) {
  std::vector<Piece> pieces;
  std::size_t plain_start = 0;
  auto plain_up_to = [&](std::size_t end) {
    if (end > plain_start) pieces.push_back({false, {}, std::string(s.substr(plain_start, end - plain_start))});
  };
  WordScan scan;
  for (std::size_t i = s.find("=?"); i != std::string_view::npos; i = s.find("=?", i)) {
    auto word = read_word(s, i, scan);
    if (!word) {
      ++i;
      continue;
    }
    plain_up_to(i);
    pieces.push_back(std::move(word->first));
    i = plain_start = word->second;
  }
  plain_up_to(s.size());

  std::string out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& p = pieces[k];
    if (!p.word) {
      const bool between_words = k > 0 && k + 1 < pieces.size() && pieces[k - 1].word && pieces[k + 1].word;
      bool blank = true;
      for (char c : p.bytes) blank = blank && is_blank(c);
      if (!(between_words && blank)) out += p.bytes;
      continue;
    }
    // The run of words of this charset, with only blanks between them.
    std::string bytes = std::move(p.bytes);
    std::size_t next = k + 1;
    while (true) {
      std::size_t candidate = next;
      if (candidate < pieces.size() && !pieces[candidate].word) {
        bool blank = true;
        for (char c : pieces[candidate].bytes) blank = blank && is_blank(c);
        if (!blank) break;
        ++candidate;
      }
      if (candidate >= pieces.size() || !pieces[candidate].word || pieces[candidate].charset != p.charset) break;
      bytes += pieces[candidate].bytes;
      k = candidate;
      next = candidate + 1;
    }
    out += to_utf8(bytes, p.charset);
  }
  return out;
}

}  // namespace kvr::email
