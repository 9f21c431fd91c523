/*
 * Converts bytes to and from Base64 and Z85, writes hex and resolves percent escapes. The Base64
 * and Z85 decoders are strict: they look characters up in tables built at compile time and return
 * an error instead of partial output. percent_decode can't fail and copies what it does not
 * understand. OpenSSL is used for Base64 encoding only.
 */
#include "util/codec.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace kvr::util {

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kZ85 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Reverse lookup of an alphabet: 0xFF for characters outside it.
constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  // 0xFF can't clash with a real digit, as the larger alphabet ends at 84.
  t.fill(0xFF);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kBase64Rev = reverse(kBase64);
constexpr auto kZ85Rev = reverse(kZ85);

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("Base64 文本长度无效");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding is recognised only at the end of the last group. Any other '=' is looked up like a
    // normal character and refused, since the alphabet lacks it.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = 0;
      // Padded places add zero bits, so a group is always 24 bits wide. "TWE=" becomes 0x4D6100
      // and gives "Ma"; "TWF=" becomes 0x4D6140, whose low byte is not zero, and is refused below.
      if (k < 4 - pad) {
        v = kBase64Rev[static_cast<unsigned char>(text[i + k])];
        if (v == 0xFF) return std::unexpected("Base64 文本包含无效字符");
      }
      group = (group << 6) | v;
    }
    // Bits that the padding leaves unused must be zero (canonical form).
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return std::unexpected("Base64 文本包含无效字符");
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::expected<std::string, std::string> z85_encode(std::string_view bytes) {
  // Z85 has no padding, so a caller with another length must pad the data itself.
  if (bytes.size() % 4 != 0) return std::unexpected("Z85 编码的数据长度必须是 4 的倍数");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[i + k]);
    char chunk[5];
    // The remainder yields the lowest digit first, so the chunk is filled from its end: the value
    // 85 becomes "00010". Five digits are enough because 85^5 is larger than 2^32.
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kZ85[v % 85];
      v /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

std::expected<std::string, std::string> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::unexpected("Z85 文本长度必须是 5 的倍数");
  std::string out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Five digits can reach 4437053124, more than 32 bits hold. The wider type keeps the excess
    // visible for the range check below instead of wrapping to a wrong value.
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint8_t d = kZ85Rev[static_cast<unsigned char>(text[i + k])];
      if (d == 0xFF) return std::unexpected("Z85 文本包含无效字符");
      v = v * 85 + d;
    }
    if (v > 0xFFFFFFFFull) return std::unexpected("Z85 文本包含无效字符");
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, bytes above 0x7F can't turn into negative table indexes.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex character, since 0 is a valid digit value.
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop adds the third step itself. Decoded output is not scanned again: "%2541" gives
        // "%41", not "A".
        i += 2;
        continue;
      }
    }
    // '+' also ends up here and stays a plus sign, not a space.
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace kvr::util
