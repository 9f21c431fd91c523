// The per-run invoke key: 16 bytes of the system's cryptographic random
// source written as 22 characters of the URL-safe Base64 alphabet (no
// padding). The text travels in a URL fragment and in a header as it is:
// nothing in it is escaped or decoded on the way. Held only in memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kvr::shell {

// Every character a key can hold.
inline constexpr std::string_view kInvokeKeyAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A fresh key; fails only when the random source fails.
std::expected<std::string, std::string> make_invoke_key();

// The key text of 16 bytes (URL-safe Base64, 22 characters).
std::string invoke_key_from_bytes(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kvr::shell
