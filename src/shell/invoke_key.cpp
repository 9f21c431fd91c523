#include "shell/invoke_key.h"

#include <openssl/rand.h>

namespace kvr::shell {

namespace {

// Z85 (ZeroMQ RFC 32) for whole 4-byte groups.
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

std::string z85_groups(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t v = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                      (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
    char digits[5];
    for (int d = 4; d >= 0; --d) {
      digits[d] = kZ85[v % 85];
      v /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

}  // namespace

std::string invoke_key_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  return z85_groups(bytes.data(), bytes.size());
}

std::expected<std::string, std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected("the system's random source failed");
  }
  std::string key = invoke_key_from_bytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kvr::shell
