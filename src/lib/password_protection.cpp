#include "lib/password_protection.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "util/codec.h"
#include "util/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace kvr::lib {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Binds a ciphertext to its use, so a value cannot be moved to another purpose.
constexpr std::string_view kAad = "servers.json password";

std::filesystem::path key_path(const std::filesystem::path& dir) { return dir / "password.key"; }

// Reads the key; `create` makes a fresh one when none exists. Creation writes a
// private temporary file and links it into place, so two processes racing
// here agree on one key.
std::expected<std::string, std::string> load_key(const std::filesystem::path& dir, bool create) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const auto path = key_path(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A key planted by someone else is known to them, and so is everything
    // sealed with it: only the user's own file (or their own link to it) is
    // the key.
    auto file = resolve_private_file(path);
    if (!file) return std::unexpected("读取密码密钥失败: " + file.error());
    auto bytes = read_whole_file(file->string());
    if (bytes) {
      if (bytes->size() != kKeyBytes) return std::unexpected(std::string("密码密钥文件已损坏"));
      return std::move(*bytes);
    }
    if (bytes.error() != std::errc::no_such_file_or_directory || !create) {
      return std::unexpected("读取密码密钥失败: " + os_error_text(bytes.error()));
    }
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("创建密码密钥失败: " + os_error_text(errno));
    const std::string key = util::random_bytes(kKeyBytes);
    std::error_code ec = write_all(fd, key);
    if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::system_category());
    ::close(fd);
    if (!ec && ::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::system_category());
    }
    ::unlink(tmpl.c_str());
    if (ec) return std::unexpected("创建密码密钥失败: " + os_error_text(ec));
  }
  return std::unexpected(std::string("创建密码密钥失败"));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

auto as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto as_bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

bool is_protected_password(std::string_view value) { return value.starts_with(kProtectedPrefix); }

std::expected<std::string, std::string> protect_password(const std::filesystem::path& data_dir,
                                                         std::string_view password) {
  if (password.empty()) return std::string();
  auto key = load_key(data_dir, true);
  if (!key) return std::unexpected(key.error());
  std::string out = util::random_bytes(kNonceBytes);
  out.resize(kNonceBytes + password.size() + kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, as_bytes(*key), as_bytes(out)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, as_bytes(kAad), static_cast<int>(kAad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), as_bytes(out) + kNonceBytes, &len, as_bytes(password),
                              static_cast<int>(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), as_bytes(out) + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                as_bytes(out) + kNonceBytes + password.size()) == 1;
  if (!ok) return std::unexpected(std::string("加密密码失败"));
  return std::string(kProtectedPrefix) + util::base64_encode(out);
}

std::expected<std::string, std::string> unprotect_password(const std::filesystem::path& data_dir,
                                                           std::string_view value) {
  if (!is_protected_password(value)) return std::string(value);
  auto raw = util::base64_decode(value.substr(kProtectedPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::unexpected(std::string("密码密文格式无效"));
  auto key = load_key(data_dir, false);
  if (!key) return std::unexpected(key.error());
  const std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  std::string tag = raw->substr(kNonceBytes + n);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, as_bytes(*key), as_bytes(*raw)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, as_bytes(kAad), static_cast<int>(kAad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), as_bytes(plain), &len, as_bytes(*raw) + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), as_bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), as_bytes(plain) + len, &len) == 1;
  if (!ok) return std::unexpected(std::string("密码无法解密（密钥不匹配）"));
  return plain;
}

}  // namespace kvr::lib
