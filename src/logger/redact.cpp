/*
 * Masks secrets in text by one pass from left to right. At each position redact_secrets tries a
 * key with a value, then a bare bearer token or "sk-" key; a hit appends the masked form and jumps
 * past the value, and otherwise one byte is copied. The helpers append to the output only on
 * success, so a failed try leaves it untouched. mask_known_secrets is separate: it replaces exact
 * values the caller already knows.
 */
#include "logger/redact.h"

#include <array>

namespace kvr::logger {

namespace {

struct SecretKey {
  std::string_view text;
  bool ascii;  // matched case-insensitively at word boundaries
};

constexpr std::array<SecretKey, 15> kKeys{{
    {"password", true}, {"passwd", true}, {"pwd", true}, {"secret", true}, {"token", true},
    {"apikey", true}, {"api_key", true}, {"api-key", true}, {"authorization", true}, {"cookie", true},
    {"密码", false}, {"口令", false}, {"令牌", false}, {"密钥", false}, {"授权码", false},
}};

constexpr std::string_view kMask = "***";
constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";  // U+FF1A

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Needs i <= s.size(); beyond that the unsigned subtraction would wrap.
bool ieq_at(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != lower(word[k])) return false;
  return true;
}

// A word may start at i: not preceded by a letter or digit, or a camelCase
// hump ("accessToken").
bool word_starts(std::string_view s, std::size_t i) {
  // "my_token" and "accessToken" both hold a word start at the key, "mytoken" does not.
  if (i == 0 || !is_alnum(s[i - 1])) return true;
  return is_lower(s[i - 1]) && is_upper(s[i]);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_value(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case ',': case ';':
    case '&': case '}': case ']': case ')': case '<': case '>':
      return true;
    default:
      return false;
  }
}

std::size_t skip_blanks(std::string_view s, std::size_t k) {
  while (k < s.size() && is_blank(s[k])) ++k;
  return k;
}

// Only the ASCII characters of ends_value stop a value, so Chinese text or punctuation directly
// behind it is masked along with it.
std::size_t value_end(std::string_view s, std::size_t k) {
  while (k < s.size() && !ends_value(s[k])) ++k;
  return k;
}

// "Bearer x" / "Basic x" at k: the position of x, or npos.
std::size_t after_scheme(std::string_view s, std::size_t k) {
  // The scheme needs a blank behind it, so "bearers" is no scheme. With nothing but blanks
  // following, the result is s.size() and the caller sees an empty value.
  for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
    if (ieq_at(s, k, scheme) && k + scheme.size() < s.size() && is_blank(s[k + scheme.size()]))
      return skip_blanks(s, k + scheme.size());
  }
  return std::string_view::npos;
}

// Tries a "key<sep>value" secret at i. On success appends the masked form to
// `out` and returns the position after it; otherwise returns npos.
std::size_t try_key(std::string_view s, std::size_t i, std::string& out) {
  // For `"token": "ab"` the opening quote has been copied already; the match starts at the t,
  // steps over the closing quote of the key, the colon and the blank, and yields `token": "***"`.
  // Key, separator and quotes stay readable.
  for (const auto& key : kKeys) {
    std::size_t k = i;
    if (key.ascii) {
      if (!word_starts(s, i) || !ieq_at(s, i, key.text)) continue;
      k = i + key.text.size();
      // The key must end here too: "tokens=5" is not masked.
      if (k < s.size() && is_alnum(s[k])) continue;
    } else {
      if (s.substr(i, key.text.size()) != key.text) continue;
      k = i + key.text.size();
    }
    if (k < s.size() && (s[k] == '"' || s[k] == '\'')) ++k;  // end of a quoted key
    k = skip_blanks(s, k);
    // k is at most s.size() at this point, which keeps the substr below from throwing.
    if (k < s.size() && (s[k] == '=' || s[k] == ':')) {
      ++k;
    } else if (s.substr(k, kFullWidthColon.size()) == kFullWidthColon) {
      k += kFullWidthColon.size();
    } else {
      continue;
    }
    k = skip_blanks(s, k);
    if (k >= s.size()) continue;
    if (s[k] == '"' || s[k] == '\'') {
      const char q = s[k];
      // A backslash takes the next character with it, so an escaped quote does not end the value
      // and leave its rest readable.
      std::size_t m = k + 1;
      while (m < s.size() && s[m] != q) m += (s[m] == '\\' && m + 1 < s.size()) ? 2 : 1;
      if (m == k + 1) continue;  // empty value: nothing to hide
      out.append(s.substr(i, k + 1 - i)).append(kMask);
      // No closing quote, as in a text cut short: everything to the end is masked.
      if (m >= s.size()) return s.size();
      out += q;
      return m + 1;
    }
    // In "Authorization: Bearer abc" the value would otherwise end at the blank, masking the word
    // "Bearer" and leaving "abc" in the output.
    if (std::size_t v = after_scheme(s, k); v != std::string_view::npos) k = v;
    const std::size_t end = value_end(s, k);
    if (end == k) continue;
    out.append(s.substr(i, k - i)).append(kMask);
    return end;
  }
  return std::string_view::npos;
}

// A bare "Bearer <token>" or an API key of the "sk-..." form at i.
std::size_t try_bare(std::string_view s, std::size_t i, std::string& out) {
  if (!word_starts(s, i)) return std::string_view::npos;
  if (ieq_at(s, i, "bearer")) {
    const std::size_t v = after_scheme(s, i);
    if (v == std::string_view::npos) return v;
    const std::size_t end = value_end(s, v);
    if (end == v) return std::string_view::npos;
    out.append(s.substr(i, v - i)).append(kMask);
    return end;
  }
  if (s.substr(i, 3) == "sk-") {
    std::size_t end = i + 3;
    while (end < s.size() && (is_alnum(s[end]) || s[end] == '-' || s[end] == '_')) ++end;
    // Fewer than 16 characters after "sk-" is taken for ordinary text.
    if (end - (i + 3) < 16) return std::string_view::npos;
    out.append("sk-").append(kMask);
    return end;
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_secrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = try_key(s, i, out);
    if (next == std::string_view::npos) next = try_bare(s, i, out);
    if (next != std::string_view::npos) {
      i = next;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string mask_known_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret would match at every position and the loop would never end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted mask, so a secret such as "*" does not match the mask
    // itself again and again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

}  // namespace kvr::logger
