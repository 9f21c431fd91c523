#include "shell/invoke_key.h"

#include "util/codec.h"
#include "util/crypto.h"

#include <openssl/crypto.h>

namespace kvr::shell {

std::string invoke_key_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  // 16 bytes are four whole Z85 groups, so the encoding cannot fail.
  return util::z85_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value();
}

std::expected<std::string, std::string> make_invoke_key() {
  std::string bytes = util::random_bytes(16);
  if (bytes.size() != 16) return std::unexpected("the system's random source failed");
  auto key = util::z85_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!key) return std::unexpected(key.error());
  return *key;
}

}  // namespace kvr::shell
