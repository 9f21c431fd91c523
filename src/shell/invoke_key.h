// The per-run invoke key: 16 bytes of the system's cryptographic random
// source written as 20 Z85 characters. Held only in memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace kvr::shell {

// A fresh key; fails only when the random source fails.
std::expected<std::string, std::string> make_invoke_key();

// The Z85 text of 16 bytes (four big-endian groups, five digits each).
std::string invoke_key_from_bytes(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kvr::shell
