#include "shell/invoke_key.h"

#include "util/crypto.h"

#include <openssl/crypto.h>

namespace kvr::shell {

namespace {

std::string encode(const unsigned char* bytes) {
  std::string out;
  out.reserve(22);
  // Five whole 3-byte groups, then the last byte as two characters.
  for (int i = 0; i < 15; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kInvokeKeyAlphabet[(v >> shift) & 63]);
  }
  out.push_back(kInvokeKeyAlphabet[bytes[15] >> 2]);
  out.push_back(kInvokeKeyAlphabet[(bytes[15] & 3) << 4]);
  return out;
}

}  // namespace

std::string invoke_key_from_bytes(const std::array<std::uint8_t, 16>& bytes) { return encode(bytes.data()); }

std::expected<std::string, std::string> make_invoke_key() {
  // Straight from the kernel: OpenSSL's generator would load its
  // configuration first, and nothing else at start needs OpenSSL.
  std::string bytes = util::kernel_random_bytes(16);
  if (bytes.size() != 16) return std::unexpected("the system's random source failed");
  std::string key = encode(reinterpret_cast<const unsigned char*>(bytes.data()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kvr::shell
