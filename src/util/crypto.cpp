/*
 * Computes SHA-256 digests as hex text and produces secure random bytes and version 4 UUIDs.
 * Randomness comes from OpenSSL first and from the kernel when that fails; the kernel path ends
 * the process rather than return a partly filled string. Both UUID makers share one formatter and
 * differ only in whether they draw 16 bytes per id or cut them from a pool.
 */
#include "util/crypto.h"

#include "util/codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace kvr::util {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("无法读取文件: " + path.string());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string block(64 * 1024, '\0');
  // The last, short read sets the end-of-file and fail bits but still reports its bytes through
  // gcount(), so the tail is hashed before the loop ends: a 100 KiB file goes in as 64 KiB and
  // then 36 KiB.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop, so badbit alone marks a real read error.
  if (in.bad()) return std::unexpected("无法读取文件: " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1) return out;
  // OpenSSL's generator failed to seed: ask the kernel directly.
  return kernel_random_bytes(n);
}

std::string kernel_random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;  // a signal during a large read is no failure
    if (r <= 0) {
      std::fprintf(stderr, "secure random bytes unavailable\n");
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

namespace {

// The UUID text of 16 random bytes, with the version and variant bits set.
std::string format_uuid_v4(const char* random16) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    auto b = static_cast<unsigned char>(random16[i]);
    if (i == 6) b = static_cast<unsigned char>((b & 0x0F) | 0x40);  // version 4
    if (i == 8) b = static_cast<unsigned char>((b & 0x3F) | 0x80);  // RFC 4122 variant
    // Steps over a hyphen that the fill already put there: after four bytes o is 8, so the fifth
    // byte lands at 9 and 10.
    if (o == 8 || o == 13 || o == 18 || o == 23) ++o;
    out[o++] = kHex[b >> 4];
    out[o++] = kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string uuid_v4() { return format_uuid_v4(random_bytes(16).data()); }

std::string UuidV4Source::next() {
  // One pool serves 256 ids (4096 / 16), and no bytes are used twice. The pool starts empty, so
  // the first call draws it.
  if (used_ + 16 > pool_.size()) {
    pool_ = random_bytes(4096);
    used_ = 0;
  }
  std::string id = format_uuid_v4(pool_.data() + used_);
  used_ += 16;
  return id;
}

}  // namespace kvr::util
