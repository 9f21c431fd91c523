#include "lib/password_protection.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "lib/secret_service.h"
#include "logger/logger.h"
#include "util/codec.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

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

bool is_keyring_reference(std::string_view value) { return value.starts_with(kKeyringPrefix); }

namespace {

std::string_view reference_id(std::string_view value) { return value.substr(kKeyringPrefix.size()); }

// Said once per process: where the passwords' key lies, since anyone who
// reads that file reads the passwords.
void note_key_file(const std::filesystem::path& dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    logger::info(fmt::format("[服务器] 系统密钥环（Secret Service）不可用，邮箱密码用密钥文件加密保存: {}",
                             key_path(dir).string()));
  });
}

}  // namespace

namespace {

// The stored values that a load of this process could not read and handed
// out as empty passwords. A list loaded then may come back to a save after
// the value became readable (the keyring unlocked, the key file back): its
// empty password is the unread one, not the user clearing it, so the save
// keeps the stored value. Kept for the process's life, since any such list
// may still be saved.
struct WithheldValues {
  std::mutex mutex;
  std::set<std::string> values;
};

WithheldValues& withheld_values() {
  static WithheldValues w;
  return w;
}

bool was_withheld(const std::string& value) {
  WithheldValues& w = withheld_values();
  std::lock_guard lock(w.mutex);
  return w.values.contains(value);
}

// The password behind the value, or empty (with the WARN line) when it
// cannot be read now.
OpenedPassword read_stored_password(const std::filesystem::path& data_dir, const StoredPassword& stored) {
  if (is_keyring_reference(stored.value)) {
    if (!secret_service_available()) {
      logger::warn(fmt::format("[服务器] 账户 {} 的密码存放在系统密钥环中，但系统密钥环（Secret Service）不可用，已置空",
                               stored.account_id));
      return {};
    }
    // Any folder's item: a copy of the folder made by the same user reads it too.
    auto found = lookup_mail_secret(reference_id(stored.value));
    if (!found) {
      logger::warn(fmt::format("[服务器] 账户 {} 的密码无法从系统密钥环读取，已置空: {}", stored.account_id, found.error()));
      return {};
    }
    switch (found->state) {
      case MailSecretLookup::State::found: return {std::move(found->secret)};
      case MailSecretLookup::State::locked:
        logger::warn(fmt::format("[服务器] 账户 {} 的密码在系统密钥环中，但系统密钥环已锁定，暂时置空（解锁后再次加载即可读取）",
                                 stored.account_id));
        return {.password = {}, .keyring_locked = true};
      case MailSecretLookup::State::missing: break;
    }
    logger::warn(fmt::format(
        "[服务器] 账户 {} 的密码在系统密钥环中找不到（数据目录可能来自其他用户或其他电脑），已置空", stored.account_id));
    return {};
  }
  auto plain = unprotect_password(data_dir, stored.value);
  if (!plain) {
    // One unreadable password must not hide the other accounts.
    logger::warn(fmt::format("[服务器] 账户 {} 的密码无法解密，已置空: {}", stored.account_id, plain.error()));
    return {};
  }
  return {std::move(*plain)};
}

}  // namespace

OpenedPassword open_stored_password(const std::filesystem::path& data_dir, const StoredPassword& stored) {
  OpenedPassword opened = read_stored_password(data_dir, stored);
  // Only an unreadable value opens to nothing: no form stores an empty password.
  if (opened.password.empty() && !stored.value.empty()) {
    WithheldValues& w = withheld_values();
    std::lock_guard lock(w.mutex);
    w.values.insert(stored.value);
  }
  return opened;
}

PasswordSaver::PasswordSaver(std::filesystem::path data_dir, std::vector<StoredPassword> previous)
    : dir_(std::move(data_dir)), previous_(std::move(previous)), taken_(previous_.size(), false) {}

bool PasswordSaver::keyring() {
  if (!keyring_decided_) {
    keyring_decided_ = true;
    keyring_ = secret_service_available();
    // A locked keyring takes nothing and gives nothing back: the save keeps
    // every reference as it is and seals new passwords with the key file,
    // which the first save after the unlock moves into the keyring. Storing
    // into it now would ask the user to unlock it again.
    if (keyring_ && mail_keyring_locked()) {
      keyring_ = false;
      keyring_locked_ = true;
    }
  }
  return keyring_;
}

// True when what `old` holds cannot be read here: a reference while no
// service answers, whose lookup fails or whose item this keyring lacks (the
// folder synced from another machine, where the item is), a sealed value the
// key does not open.
bool PasswordSaver::unreadable_now(const StoredPassword& old) {
  if (is_keyring_reference(old.value)) {
    if (!keyring()) return true;
    auto found = lookup_mail_secret(reference_id(old.value));
    return !found || found->state != MailSecretLookup::State::found;
  }
  if (is_protected_password(old.value)) return !unprotect_password(dir_, old.value).has_value();
  return false;
}

std::expected<std::string, std::string> PasswordSaver::protect(std::string_view account_id,
                                                               std::string_view password) {
  // The k-th account of an id takes over the k-th stored value of that id.
  const StoredPassword* old = nullptr;
  for (std::size_t i = 0; i < previous_.size(); ++i) {
    if (!taken_[i] && previous_[i].account_id == account_id) {
      taken_[i] = true;
      old = &previous_[i];
      break;
    }
  }
  auto written = [&](std::string value) -> std::expected<std::string, std::string> {
    written_.push_back(value);
    return value;
  };
  if (password.empty()) {
    if (old != nullptr && !old->value.empty() && (was_withheld(old->value) || unreadable_now(*old))) {
      return written(old->value);
    }
    return written({});
  }
  if (keyring()) {
    const std::string folder = dir_.string();
    if (old != nullptr && is_keyring_reference(old->value)) {
      // Only this folder's own item is reused; a copied folder's reference
      // gets an item of its own, so its saves never change the original's.
      auto found = lookup_mail_secret(reference_id(old->value), folder);
      if (found && found->state == MailSecretLookup::State::found && found->secret == password) {
        return written(old->value);
      }
    }
    // A changed password is a new item: the old one goes only in finish(),
    // once the file that no longer needs it is written.
    const std::string ref = util::uuid_v4();
    auto stored = store_mail_secret(ref, account_id, folder, password);
    if (stored) {
      created_.push_back(ref);
      return written(std::string(kKeyringPrefix) + ref);
    }
    logger::warn(fmt::format("[服务器] 账户 {} 的密码无法存入系统密钥环，改用密钥文件加密保存: {}", account_id,
                             stored.error()));
    keyring_ = false;  // the rest of this save goes to the key file without asking again
  }
  if (keyring_locked_) {
    logger::info(fmt::format("[服务器] 系统密钥环已锁定，账户 {} 的密码暂用密钥文件加密保存，解锁后的下次保存移入系统密钥环: {}",
                             account_id, key_path(dir_).string()));
  } else {
    note_key_file(dir_);
  }
  auto sealed = protect_password(dir_, password);
  if (!sealed) return std::unexpected(sealed.error());
  return written(std::move(*sealed));
}

void PasswordSaver::abandon() {
  for (const std::string& ref : created_) (void)clear_mail_secret(ref, dir_.string());
  created_.clear();
}

void PasswordSaver::finish() {
  std::set<std::string_view> kept;
  for (const std::string& v : written_) {
    if (is_keyring_reference(v)) kept.insert(reference_id(v));
  }
  const std::string folder = dir_.string();
  for (const StoredPassword& old : previous_) {
    if (!is_keyring_reference(old.value) || kept.contains(reference_id(old.value))) continue;
    if (!keyring()) break;
    // The folder limits the removal to this folder's own item.
    if (auto cleared = clear_mail_secret(reference_id(old.value), folder); !cleared) {
      logger::warn(fmt::format("[服务器] 账户 {} 的旧密码未能从系统密钥环删除: {}", old.account_id, cleared.error()));
    }
  }
  // Once every password lives in the Secret Service the key file protects
  // nothing but copies of old files, and beside them it would open them.
  if (!keyring_decided_ || !keyring_) return;
  if (std::any_of(written_.begin(), written_.end(), [](const std::string& v) { return is_protected_password(v); })) {
    return;
  }
  const auto path = key_path(dir_);
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec) && !std::filesystem::exists(path, ec)) return;
  if (::unlink(path.c_str()) == 0) {
    logger::info(fmt::format("[服务器] 邮箱密码已全部存入系统密钥环，已删除密钥文件 {}", path.string()));
  } else if (errno != ENOENT) {
    logger::warn(fmt::format("[服务器] 密钥文件 {} 未能删除: {}", path.string(), os_error_text(errno)));
  }
}

}  // namespace kvr::lib
