// The hash of the embedded page table, shared by the build-time generator
// (tools/asset_gen) and the lookup, which must agree bit for bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvr::shell {

constexpr std::uint32_t asset_hash(std::string_view s, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

}  // namespace kvr::shell
