// Digests, secure random bytes and random identifiers (OpenSSL).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::util {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's content, read in blocks; the error names the file.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// `n` bytes from the system's secure generator; aborts when none is available.
std::string random_bytes(std::size_t n);

// `n` bytes straight from the kernel's generator (getrandom), for callers at
// start-up that must not pay for OpenSSL's initialisation; aborts when none
// is available.
std::string kernel_random_bytes(std::size_t n);

// A random (version 4) UUID, lower-case and hyphenated: xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx.
std::string uuid_v4();

// UUIDs of the uuid_v4 form for a loop that makes many of them (row ids of a
// bulk load): the secure random bytes are drawn a block at a time instead of
// one generator call per id. One source per loop; not for sharing between
// threads.
class UuidV4Source {
 public:
  std::string next();

 private:
  std::string pool_;
  std::size_t used_ = 0;
};

}  // namespace kvr::util
