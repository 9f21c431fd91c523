#include "util/text.h"

#include "util/utf8.h"

#include <memory>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kvr::util::text {

namespace {

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Code point at s[i] (U+FFFD for an ill-formed sequence); advances i.
char32_t next(std::string_view s, std::size_t& i) { return utf8::decode(s, i).value_or(utf8::kReplacement); }

}  // namespace

bool is_white_space(char32_t cp) {
  // ASCII is most of what is trimmed, and its White_Space is tab to carriage return and the space.
  if (cp < 0x80) return cp == U' ' || (cp >= U'\t' && cp <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Most texts end in no blank, and their last character says so: it starts
  // at the last byte that is no continuation byte (no character reads one of
  // those as its own), so it is read from there, as the walk below reads it.
  if (!s.empty()) {
    auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    std::size_t p = s.size() - 1;
    while (p > 0 && s.size() - 1 - p < 3 && continuation(p)) --p;
    if (!continuation(p)) {
      std::size_t i = p;
      const auto cp = utf8::decode(s, i);
      if (cp && i == s.size() && !is_white_space(*cp)) return s;
    }
  }
  // Walk forward, remembering where the last non-blank character ended.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next(s, i);
    if (!is_white_space(cp)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
  // A text that starts and ends in an ASCII character that is no blank is
  // trimmed already: each of those bytes is a character of its own.
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front()), last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && last < 0x80 && !is_white_space(first) && !is_white_space(last)) return s;
  }
  return trim_end(trim_start(s));
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return to_utf8(u.toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

std::string fold_full_width(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next(s, i);
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
      out.push_back(static_cast<char>(cp - 0xFF01 + 0x21));
    } else if (cp == 0x3000) {
      out.push_back(' ');
    } else {
      utf8::append(out, cp);
    }
  }
  return out;
}

std::string nfkc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (U_FAILURE(status)) return to_utf8(u);
  icu::UnicodeString result = n->normalize(u, status);
  return to_utf8(U_FAILURE(status) ? u : result);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + sep.size());
  }
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

std::string_view substr_chars(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < start && i < s.size(); ++k) next(s, i);
  if (i >= s.size()) return {};
  std::size_t j = i;
  for (std::size_t k = 0; k < count && j < s.size(); ++k) next(s, j);
  return s.substr(i, j - i);
}

bool is_valid_utf8(std::string_view s) { return utf8::is_valid(s); }

std::string to_valid_utf8(std::string_view s) { return utf8::to_valid(s); }

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = static_cast<UChar32>(next(s, i));
    const auto cat = u_charType(cp);
    if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR || cat == U_CONTROL_CHAR) {
      continue;
    }
    const auto ea = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    width += (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset, bool whole) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(charset, &status), &ucnv_close);
  if (U_FAILURE(status) || !from) return std::nullopt;
  // Substitution gives U+FFFD, not the codepage's own substitute character.
  ucnv_setToUCallBack(from.get(), whole ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr,
                      nullptr, &status);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), &ucnv_close);
  if (U_FAILURE(status) || !to) return std::nullopt;
  std::string out(bytes.size() * 4 + 16, '\0');  // no charset's byte grows past four UTF-8 bytes
  char* target = out.data();
  const char* source = bytes.data();
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr,
                 nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

}  // namespace kvr::util::text
